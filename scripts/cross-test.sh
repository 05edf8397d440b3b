#!/usr/bin/env bash
# Cross-compiles the unit tests for another Debian architecture (arm64 or
# armhf, see scripts/cross-setup.sh) into build-cross-ARCH and runs them with
# CTest under qemu's user mode, as root. Each test executable, and each
# tunnel executable the command-line tests start, runs as
# "qemu-<cpu>-static -L /usr/<triplet> ...": started directly, so that it
# needs no binfmt_misc registration, with the cross toolchain's loader and
# the target's libraries. The end-to-end tests and tests/dist run on this
# machine's architecture only (scripts/test.sh).
#
#   scripts/cross-test.sh ARCH [CTEST_ARGS...]
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: scripts/cross-test.sh ARCH [CTEST_ARGS...]}
shift
dir=build-cross-$arch
scripts/cross-setup.sh "$arch" "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C "$dir"
# Emulated, the tests run several times slower than natively.
(cd "$dir" && ctest -j2 --output-on-failure --timeout 1200 "$@")
