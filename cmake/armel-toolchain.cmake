# Cross build for the cameras' processor class: 32-bit ARM (ARMv5TE), no FPU,
# soft-float EABI ("armel"), with Debian's gcc-arm-linux-gnueabi. `char` is unsigned
# on this ABI, `long` and pointers are 32 bits, and every float or double operation
# becomes a call into libgcc's soft-float helpers (__aeabi_f*, __aeabi_d*).
# Programs run on the build machine under qemu-arm (qemu-user), which CTest and
# gtest_discover_tests use through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SONIVALE_ARMEL_TRIPLET arm-linux-gnueabi)
set(SONIVALE_ARMEL_SYSROOT /usr/${SONIVALE_ARMEL_TRIPLET})

set(CMAKE_C_COMPILER ${SONIVALE_ARMEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SONIVALE_ARMEL_TRIPLET}-g++)
set(CMAKE_OBJDUMP ${SONIVALE_ARMEL_TRIPLET}-objdump CACHE FILEPATH "objdump of the target")
set(CMAKE_SIZE ${SONIVALE_ARMEL_TRIPLET}-size CACHE FILEPATH "size of the target")

# Stated explicitly although they are the compiler's defaults: the checks in this tree
# (soft-float reachability, byte-identical output) are only meaningful for this ABI.
set(CMAKE_C_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv5te -marm -mfloat-abi=soft")

# Libraries and headers of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH ${SONIVALE_ARMEL_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# qemu-arm finds the target's dynamic loader and libraries below -L.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${SONIVALE_ARMEL_SYSROOT})
