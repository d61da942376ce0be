# Cross build for the device: 32-bit ARMv7 hard-float (arm-linux-gnueabihf),
# against Debian's multiarch armhf libraries in /usr/lib/arm-linux-gnueabihf
# (scripts/install-deps installs them). Test programs run under qemu-arm.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# The armhf -dev packages that cannot be installed beside their amd64 flavour
# (libmariadb-dev, libetpan-dev) are unpacked here by scripts/install-deps; its
# headers come before the amd64 ones in /usr/include, and its .so names point
# at the installed armhf runtime libraries.
set(TQ_ARMHF_DEV_DIR /var/cache/trellquind/armhf-dev
    CACHE PATH "Folder with the unpacked armhf -dev packages")
set(ENV{PKG_CONFIG_LIBDIR}
    "${TQ_ARMHF_DEV_DIR}/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${TQ_ARMHF_DEV_DIR}/usr/include)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${TQ_ARMHF_DEV_DIR}/usr/include)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${TQ_ARMHF_DEV_DIR}/usr/lib/arm-linux-gnueabihf")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-L${TQ_ARMHF_DEV_DIR}/usr/lib/arm-linux-gnueabihf")

# 64-bit time_t and off_t in our code, so dates after January 2038 work.
# Debian 12's armhf libraries keep the 32-bit time_t (TQ_LIBRARY_TIME_BITS):
# no time_t, timespec, timeval or struct tm of ours may be handed to one of
# them (glibc itself switches with _TIME_BITS); the calls that must are
# compiled apart, see daemon/connectors/imap. -Wno-psabi silences the notes
# about a parameter passing change of GCC 7.1, which concerns no interface of
# ours.
set(CMAKE_C_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(TQ_LIBRARY_TIME_BITS 32 CACHE STRING "Width of time_t in the armhf libraries")

# Test programs run through the emulator (never through binfmt_misc). "-L /"
# lets the target's ld.so resolve libraries through the multiarch folders; the
# cross prefix's own ld.so (-L /usr/arm-linux-gnueabihf) loads a libc of
# another version and crashes.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)
