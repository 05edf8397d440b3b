#!/usr/bin/env bash
# Installs what cross-compiling for another Debian architecture needs, then
# configures DIR for it (as root): Debian's cross toolchain
# (crossbuild-essential-ARCH), the architecture's -dev packages beside the
# native ones (dpkg --add-architecture ARCH, multiarch) and qemu-user-static
# to run what is built. Used by scripts/package.sh --arch and
# scripts/cross-test.sh.
#
#   scripts/cross-setup.sh ARCH DIR [CMAKE_ARGS...]     # ARCH: arm64 or armhf
#
# libyaml-cpp-dev cannot stand beside the native one (it is not Multi-Arch:
# same), so its package is unpacked into DIR/yaml-cpp instead of installed;
# the client links its static library, so no yaml-cpp package is needed at
# run time either.
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:?usage: scripts/cross-setup.sh ARCH DIR [CMAKE_ARGS...]}
dir=${2:?usage: scripts/cross-setup.sh ARCH DIR [CMAKE_ARGS...]}
shift 2
[[ -f cmake/cross/$arch.cmake ]] || { echo "cross-setup: no toolchain for $arch (arm64, armhf)" >&2; exit 2; }

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "cross-setup: dpkg --add-architecture $arch"
  dpkg --add-architecture "$arch"
fi
dev=(libssl-dev libcurl4-openssl-dev libfmt-dev libgtest-dev libgmock-dev)
scripts/install-packages.sh crossbuild-essential-"$arch" qemu-user-static dpkg-dev \
  libasio-dev nlohmann-json3-dev cmake ninja-build git "${dev[@]/%/:$arch}"

mkdir -p "$dir"
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
if [[ ! -f $dir/yaml-cpp/usr/lib/$triplet/libyaml-cpp.a ]]; then
  rm -rf "$dir/yaml-cpp" "$dir/yaml-cpp.debs"
  mkdir -p "$dir/yaml-cpp.debs"
  # The runtime package too: the -dev package's CMake files name its library.
  runtime=$(apt-cache show "libyaml-cpp-dev:$arch" | sed -n 's/^Depends:.*\(libyaml-cpp[0-9.]*\) .*/\1/p' | head -n1)
  (cd "$dir/yaml-cpp.debs" && apt-get download -qq "libyaml-cpp-dev:$arch" "$runtime:$arch" 2>/dev/null)
  for deb in "$dir"/yaml-cpp.debs/*.deb; do
    dpkg-deb -x "$deb" "$dir/yaml-cpp"
  done
  rm -rf "$dir/yaml-cpp.debs"
fi

cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross/$arch.cmake" \
  -DCMAKE_PREFIX_PATH="$(realpath "$dir")/yaml-cpp/usr" "$@" >/dev/null
