# SPDX-License-Identifier: MIT
# This machine's CPU with musl instead of glibc: Debian's musl-gcc
# (musl-tools, musl-dev), the gcc driver with musl's headers, start files
# and libc in place of glibc's.  It compiles the C++ sources too: the gcc
# driver links no C++ library.  The library needs nothing of the C++
# library; only C programs are built against musl here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER musl-gcc)
# CMake's compiler checks compile only: nothing built against musl links the
# C++ library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# Programs find musl's loader (/lib/ld-musl-x86_64.so.1) and run directly.
