# Cross-compiling for another Debian architecture with Debian's cross
# toolchain (crossbuild-essential-<arch>) and that architecture's -dev
# packages installed beside the native ones (multiarch): the libraries are in
# /usr/lib/<triplet>, the compiler is <triplet>-g++. Included by the files
# next to it, which set TUNNEL_CROSS_TRIPLET, TUNNEL_CROSS_PROCESSOR,
# TUNNEL_CROSS_QEMU and TUNNEL_CROSS_DEB_ARCH (the Debian architecture of the
# packages) for scripts/cross-setup.sh.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${TUNNEL_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${TUNNEL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TUNNEL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TUNNEL_CROSS_TRIPLET})

# pkg-config of this machine, reading the target's .pc files (what a
# <triplet>-pkg-config wrapper would do).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TUNNEL_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# Target executables (the tests, and the tunnel executable the command-line
# tests start, also with a PATH of their own) run under qemu's user mode,
# started directly, so that no binfmt_misc registration is needed. The loader and the C and C++ libraries
# come from the cross toolchain's tree, the other libraries from the
# multiarch directory. The loader and libc must be of one glibc build: the
# cross toolchain's loader with the (newer) multiarch libc hangs in
# getaddrinfo.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${TUNNEL_CROSS_QEMU} -L /usr/${TUNNEL_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${TUNNEL_CROSS_TRIPLET}/lib:/usr/lib/${TUNNEL_CROSS_TRIPLET})
