#!/usr/bin/env bash
# Builds the Debian packages tunnel and tunneld with CPack, then checks them
# with lintian: for this machine's architecture into build-deb/packages/, for
# another one (cross-compiled, see scripts/cross-setup.sh) into
# build-deb-ARCH/packages/.
#
#   scripts/package.sh [--arch ARCH] [VERSION]
#       ARCH: amd64, arm64, armhf, or all for the three (default: this
#       machine's); VERSION: default the project's
#
# The binaries are built with Debian's hardening flags of the architecture
# (dpkg-buildflags) and stripped; Depends: comes from dpkg-shlibdeps, which
# reads the target's libraries. The client's package carries its manual page
# and its bash, zsh and fish completions. `tunnel --version` prints VERSION.
# scripts/try-deb.sh installs the result in a fresh bookworm chroot.
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arches=("$native")
if [[ ${1:-} == --arch ]]; then
  case ${2:-} in
    all) arches=(amd64 arm64 armhf) ;;
    amd64 | arm64 | armhf) arches=("$2") ;;
    *) echo "package: --arch amd64, arm64, armhf or all" >&2; exit 2 ;;
  esac
  shift 2
fi

version=${1:-$(sed -n 's/^project(tunnel VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)}
[[ $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || { echo "package: bad version '$version'" >&2; exit 2; }

scripts/setup.sh --deps-only
# CPack finds the executables for dpkg-shlibdeps with file(1).
scripts/install-packages.sh dpkg-dev file lintian

# The packages' dates come from the commit, so one commit gives the same files.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all

debs=()
for arch in "${arches[@]}"; do
  echo "== $arch"
  # dpkg-buildflags and dpkg-shlibdeps read the target from DEB_HOST_ARCH.
  export DEB_HOST_ARCH=$arch
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
  export CXXFLAGS LDFLAGS
  # The prefix of the packages: install rules that differ by prefix (the zsh
  # completion) take the distribution's places.
  args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DTUNNEL_BUILD_VERSION="$version"
        -DTUNNEL_DEBIAN_DOCS=ON)
  if [[ $arch == "$native" ]]; then
    dir=build-deb
    cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
  else
    dir=build-deb-$arch
    scripts/cross-setup.sh "$arch" "$dir" "${args[@]}"
  fi
  ninja -C "$dir" tunnel tunneld docs
  rm -rf "$dir/packages"
  (cd "$dir" && cpack -G DEB >/dev/null)
  for deb in "$dir"/packages/*.deb; do
    echo "== $deb"
    dpkg-deb --field "$deb" Package Version Architecture Depends Installed-Size
    debs+=("$deb")
  done
done
unset DEB_HOST_ARCH

# Errors fail the script; warnings are printed.
echo "== lintian"
lintian --fail-on error --display-info "${debs[@]}"
echo "== sizes (package, installed)"
for deb in "${debs[@]}"; do
  printf '%-34s %5d KiB  %5d KiB\n' "${deb##*/}" $(($(stat -c %s "$deb") / 1024)) \
    "$(dpkg-deb --field "$deb" Installed-Size)"
done
echo "package: OK"
