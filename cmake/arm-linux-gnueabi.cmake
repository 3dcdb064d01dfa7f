# SPDX-License-Identifier: MIT
# 32-bit ARM Linux, glibc, ARMv6, EABI soft-float, with Debian's cross compilers.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TRELVO_ARM_TRIPLE arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${TRELVO_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TRELVO_ARM_TRIPLE}-g++)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm -mfloat-abi=soft")

# Appended, so that a -DCMAKE_FIND_ROOT_PATH=<sysroot> of the caller is searched too.
if(NOT "/usr/${TRELVO_ARM_TRIPLE}" IN_LIST CMAKE_FIND_ROOT_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TRELVO_ARM_TRIPLE})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under user-mode emulation of the device's CPU.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176 -L /usr/${TRELVO_ARM_TRIPLE})
