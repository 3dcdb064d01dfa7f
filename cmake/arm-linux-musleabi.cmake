# SPDX-License-Identifier: MIT
# 32-bit ARM Linux with musl, ARMv6, EABI soft-float: Debian's cross gcc for
# arm-linux-gnueabi through the wrapper of Debian's musl-dev:armel
# (arm-linux-musleabi-gcc), unpacked into TRELVO_MUSL_ARM_ROOT by
# scripts/musl-armel.sh, which points it into that root.  The gcc driver
# compiles the C++ sources too: it links no C++ library.  The library needs nothing of the C++
# library; only C programs are built against musl here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

if(NOT TRELVO_MUSL_ARM_ROOT)
  set(TRELVO_MUSL_ARM_ROOT "$ENV{TRELVO_MUSL_ARM_ROOT}")
endif()
set(trelvo_musl_gcc "${TRELVO_MUSL_ARM_ROOT}/usr/bin/arm-linux-musleabi-gcc")
if(NOT EXISTS "${TRELVO_MUSL_ARM_ROOT}/.unpacked")
  message(FATAL_ERROR "TRELVO_MUSL_ARM_ROOT (${TRELVO_MUSL_ARM_ROOT}) holds no musl for armel: "
    "unpack musl for armel there with scripts/musl-armel.sh DIR (DIR/root is the root)")
endif()
# Seen again in CMake's try_compile projects.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRELVO_MUSL_ARM_ROOT)

set(CMAKE_C_COMPILER ${trelvo_musl_gcc})
set(CMAKE_CXX_COMPILER ${trelvo_musl_gcc})
set(trelvo_musl_flags "-march=armv6 -marm -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${trelvo_musl_flags}")
# CMake's compiler checks compile only: nothing built against musl links the
# C++ library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "${trelvo_musl_flags}")

set(CMAKE_FIND_ROOT_PATH ${TRELVO_MUSL_ARM_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation of the device's CPU; the root gives
# them musl's loader at /lib/ld-musl-arm.so.1.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176 -L ${TRELVO_MUSL_ARM_ROOT})
