# SPDX-License-Identifier: MIT
# This machine's CPU with musl instead of glibc: Debian's gcc with the option file
# of musl-gcc (musl-tools, musl-dev), which give musl's headers, start files
# and libc in place of glibc's.  The library needs nothing of the C++
# library; only C programs are built against musl here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TRELVO_MUSL_GCC_FILE /usr/lib/x86_64-linux-musl/musl-gcc.specs)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-specs=${TRELVO_MUSL_GCC_FILE}")
# g++ links the glibc-made libstdc++ into a program: CMake's compiler checks
# compile only.  Nothing built against musl links the C++ library.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_CXX_FLAGS_INIT "-specs=${TRELVO_MUSL_GCC_FILE}")
# Programs find musl's loader (/lib/ld-musl-x86_64.so.1) and run directly.
