# Debian arm64 (64-bit ARM), with the cross toolchain of crossbuild-essential-arm64.
set(TUNNEL_CROSS_TRIPLET aarch64-linux-gnu)
set(TUNNEL_CROSS_PROCESSOR aarch64)
set(TUNNEL_CROSS_QEMU qemu-aarch64-static)
set(TUNNEL_CROSS_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
