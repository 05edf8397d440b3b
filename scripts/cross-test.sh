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
# One case cannot pass emulated: qemu's user mode runs vfork as fork, so
# posix_spawn cannot report that xdg-open failed to start.
echo "cross-test: not run under qemu: AccountCommands.DashboardOpensABrowser (posix_spawn's exec failure)"
(cd "$dir" && ctest -j2 --output-on-failure --timeout 1200 -E '^AccountCommands\.DashboardOpensABrowser$' "$@")
