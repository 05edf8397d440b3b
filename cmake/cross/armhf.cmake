# Debian armhf (32-bit ARMv7 with hardware floating point), with the cross
# toolchain of crossbuild-essential-armhf.
set(TUNNEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(TUNNEL_CROSS_PROCESSOR armv7l)
set(TUNNEL_CROSS_QEMU qemu-arm-static)
set(TUNNEL_CROSS_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
# GCC notes that the passing of some arguments changed in GCC 7.1 on ARM; the
# whole program and its C++ library are built by one compiler.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
