# Debian armhf (32-bit ARMv7 with hardware floating point), with the cross
# toolchain of crossbuild-essential-armhf.
set(TUNNEL_CROSS_TRIPLET arm-linux-gnueabihf)
set(TUNNEL_CROSS_PROCESSOR armv7l)
set(TUNNEL_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian.cmake)
