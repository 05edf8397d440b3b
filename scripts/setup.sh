#!/usr/bin/env bash
# Installs the Debian packages that are missing, then configures and builds.
#
#   scripts/setup.sh [DIR [CMAKE_ARGS...]]   everything the build and the tests need;
#                                            builds all targets into DIR (default build/)
#   scripts/setup.sh --deps-only             the same packages, no build
#   scripts/setup.sh --demo [DIR [ARGS...]]  only what building and running tunnel and
#                                            tunneld needs; builds only those two
set -euo pipefail
cd "$(dirname "$0")/.."

# Compiling tunnel and tunneld (GoogleTest too: configuring declares the tests).
build_pkgs=(build-essential cmake ninja-build git pkg-config
            libasio-dev libssl-dev libcurl4-openssl-dev libyaml-cpp-dev nlohmann-json3-dev libfmt-dev
            libgtest-dev libgmock-dev googletest)
# What the demo runs besides them: the web app and the request through the tunnel.
demo_pkgs=(python3 curl)
# The tests (groff renders the man pages, bash-completion drives the completion;
# tinyproxy and microsocks are the proxies the client dials through, nginx reads
# its PROXY protocol headers; chromium and its driver open the inspector's page).
test_pkgs=(clang python3 python3-pytest openssl curl openssh-server openssh-client systemd iproute2 procps
           bash-completion groff-base tinyproxy microsocks nginx-light chromium chromium-driver)
# The zsh and fish completions are driven in those shells.
test_pkgs+=(zsh fish)

mode=all
case ${1:-} in
  --deps-only) mode=deps; shift ;;
  --demo) mode=demo; shift ;;
esac

pkgs=("${build_pkgs[@]}" "${demo_pkgs[@]}")
[[ $mode == demo ]] || pkgs+=("${test_pkgs[@]}")
# Their services (sshd, nginx, tinyproxy, cron, ...) are neither started nor
# enabled: the tests start private instances of what they need, on loopback.
scripts/install-packages.sh "${pkgs[@]}"

[[ $mode == deps ]] && exit 0

dir=${1:-build}
shift || true
cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
if [[ $mode == demo ]]; then
  ninja -C "$dir" tunnel tunneld
else
  ninja -C "$dir"
fi
