#!/usr/bin/env bash
# Builds and runs the whole test suite: once as a release build, then once
# under AddressSanitizer and UndefinedBehaviorSanitizer; warnings are errors
# in both builds.
# --fast skips the sanitizer pass.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTUNNEL_WERROR=ON
(cd build && ctest -j2 --output-on-failure --timeout 600)

if [[ "${1:-}" != "--fast" ]]; then
  scripts/setup.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTUNNEL_SANITIZE=ON -DTUNNEL_WERROR=ON
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest -j2 --output-on-failure --timeout 900)
fi
