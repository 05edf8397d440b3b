#!/usr/bin/env bash
# Builds the Debian packages tunnel and tunneld with CPack into
# build-deb/packages/, then checks them with lintian.
#
#   scripts/package.sh [VERSION]     # default: the project's version
#
# The binaries are built with Debian's hardening flags (dpkg-buildflags) and
# stripped; Depends: comes from dpkg-shlibdeps. `tunnel --version` prints
# VERSION. scripts/try-deb.sh installs the result in a fresh bookworm chroot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --deps-only
# CPack finds the executables for dpkg-shlibdeps with file(1).
missing=()
for p in dpkg-dev file lintian; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

version=${1:-$(sed -n 's/^project(tunnel VERSION \([^ ]*\).*/\1/p' CMakeLists.txt)}
[[ $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || { echo "package: bad version '$version'" >&2; exit 2; }

# The packages' dates come from the commit, so one commit gives the same files.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
export CXXFLAGS LDFLAGS

dir=build-deb
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTUNNEL_BUILD_VERSION="$version" -DTUNNEL_DEBIAN_DOCS=ON >/dev/null
ninja -C "$dir" tunnel tunneld docs
rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB >/dev/null)

debs=("$dir"/packages/*.deb)
for deb in "${debs[@]}"; do
  echo "== $deb"
  dpkg-deb --field "$deb" Package Version Depends Installed-Size
done
# Errors fail the script; warnings are printed.
echo "== lintian"
lintian --fail-on error --display-info "${debs[@]}"
echo "package: OK"
