# Cross build for the cameras' processor class: 32-bit ARM (ARMv5TE), no FPU,
# soft-float EABI ("armel"), with Debian's gcc-arm-linux-gnueabi. `char` is unsigned
# on this ABI, `long` and pointers are 32 bits, and every float or double operation
# becomes a call into libgcc's soft-float helpers (__aeabi_f*, __aeabi_d*).
# Programs run on the build machine under qemu-arm (qemu-user), which CTest and
# gtest_discover_tests use through CMAKE_CROSSCOMPILING_EMULATOR.
#
# Two roots:
#   the cross toolchain's own (/usr/arm-linux-gnueabi): libc, libstdc++ and libgcc,
#     headers and libraries, as for any program the compiler links;
#   Debian's armel packages of the libraries the programs use (libwebsockets, cJSON,
#     libmosquitto, libsndfile, ...), unpacked by scripts/setup.sh into
#     SONIVALE_ARMEL_ROOT together with the armel libc and everything they load. It
#     is also qemu-arm's -L root: programs run with Debian's armel libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SONIVALE_ARMEL_TRIPLET arm-linux-gnueabi)
set(SONIVALE_ARMEL_SYSROOT /usr/${SONIVALE_ARMEL_TRIPLET})
if(NOT SONIVALE_ARMEL_ROOT)
  set(SONIVALE_ARMEL_ROOT /usr/local/lib/sonivale-armel)
endif()
set(SONIVALE_ARMEL_ROOT ${SONIVALE_ARMEL_ROOT} CACHE PATH
    "Debian's armel libraries, unpacked by scripts/setup.sh (also qemu-arm's -L root)")
# try_compile projects read this file too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SONIVALE_ARMEL_ROOT)
if(NOT EXISTS ${SONIVALE_ARMEL_ROOT}/lib/ld-linux.so.3)
  message(FATAL_ERROR "no armel libraries in ${SONIVALE_ARMEL_ROOT}: run scripts/setup.sh test")
endif()

set(CMAKE_C_COMPILER ${SONIVALE_ARMEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SONIVALE_ARMEL_TRIPLET}-g++)
set(CMAKE_OBJDUMP ${SONIVALE_ARMEL_TRIPLET}-objdump CACHE FILEPATH "objdump of the target")
set(CMAKE_SIZE ${SONIVALE_ARMEL_TRIPLET}-size CACHE FILEPATH "size of the target")

# Stated explicitly although they are the compiler's defaults: the checks in this tree
# (soft-float reachability, byte-identical output) are only meaningful for this ABI.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")
# The root's architecture-specific headers (openssl/opensslconf.h, ...), which a
# native Debian compiler searches by itself; last on every include path.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${SONIVALE_ARMEL_ROOT}/usr/include/${SONIVALE_ARMEL_TRIPLET})
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${SONIVALE_ARMEL_ROOT}/usr/include/${SONIVALE_ARMEL_TRIPLET})
# The libraries' own dependencies (libwebsockets needs libuv, libssl, ...) are found
# by the linker in the root's library directories.
set(armel_libdirs ${SONIVALE_ARMEL_ROOT}/lib/${SONIVALE_ARMEL_TRIPLET}
    ${SONIVALE_ARMEL_ROOT}/usr/lib/${SONIVALE_ARMEL_TRIPLET})
list(JOIN armel_libdirs ":" armel_rpath_link)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${armel_rpath_link}")
endforeach()

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH ${SONIVALE_ARMEL_ROOT} ${SONIVALE_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${SONIVALE_ARMEL_TRIPLET})

# pkg-config reads the root's .pc files only, and prefixes their paths with the root.
# (The root holds no libc headers, so its include directory may come first.)
set(ENV{PKG_CONFIG_LIBDIR}
    "${SONIVALE_ARMEL_ROOT}/usr/lib/${SONIVALE_ARMEL_TRIPLET}/pkgconfig:${SONIVALE_ARMEL_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${SONIVALE_ARMEL_ROOT})
set(ENV{PKG_CONFIG_PATH} "")

# qemu-arm finds the target's dynamic loader and libraries below -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${SONIVALE_ARMEL_ROOT})
