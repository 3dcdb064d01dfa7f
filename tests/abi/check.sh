#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what the built library shows the dynamic loader: its name, what it
# needs, what it exports, and, for the ARM target, the CPU and the time ABI;
# for the compat build (arm-compat), that no C library version newer than
# GLIBC_2.4 is needed.
# For a build against musl (native-musl, arm-musl) the C library is musl's
# libc.so, with no symbol versions.
# usage: abi-check.sh LIBRARY native|arm|arm-compat|native-musl|arm-musl READELF NM OBJDUMP
set -euo pipefail
lib=$1 arch=$2 readelf=${3:-readelf} nm=${4:-nm}
fail=0
check() { # description, command...
    local what=$1; shift
    if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fail=1; fi
}
dyn=$("$readelf" -d "$lib")
check "SONAME is libtrelvo.so" grep -q 'Library soname: \[libtrelvo.so\]' <<<"$dyn"
needed=$(grep NEEDED <<<"$dyn" | sed 's/.*\[\(.*\)\]/\1/' | tr '\n' ' ')
if [ "$arch" = arm-compat ]; then
    # Before glibc 2.34 pthread_testcancel is libpthread's.
    check "NEEDED is libpthread.so.0 and libc.so.6 (is: $needed)" test "$needed" = "libpthread.so.0 libc.so.6 "
    check "a SysV hash table, the only one glibc before 2.5 reads" grep -q '(HASH)' <<<"$dyn"
elif [[ $arch = *-musl ]]; then
    check "NEEDED is only musl's libc.so (is: $needed)" test "$needed" = "libc.so "
else
    check "NEEDED is only libc.so.6 (is: $needed)" test "$needed" = "libc.so.6 "
fi
check "no text relocations" bash -c '! grep -q TEXTREL <<<"$0"' "$dyn"
exported=$("$nm" -D --defined-only "$lib" | awk '$2 != "A" {sub("@.*", "", $3); print $3}' | sort | tr '\n' ' ')
check "exports only the four functions (are: $exported)" \
    test "$exported" = "trelvo_call trelvo_enable trelvo_filesize trelvo_init "
versioned=$("$nm" -D --defined-only --with-symbol-versions "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
# (TRELVO_1.0 itself is the absolute symbol that stands for the version definition.)
check "the four functions carry the default version TRELVO_1.0" test "$versioned" = \
    "TRELVO_1.0 trelvo_call@@TRELVO_1.0 trelvo_enable@@TRELVO_1.0 trelvo_filesize@@TRELVO_1.0 trelvo_init@@TRELVO_1.0 "
if [ "$arch" = arm-compat ]; then
    # The versions the library needs, from the version needs section.
    needs=$("$readelf" -V "$lib" | sed -n 's/.*Name: \(GLIBC_[0-9.]*\).*/\1/p' | sort -u | tr '\n' ' ')
    check "needs no version newer than GLIBC_2.4 (needs: $needs)" test "$needs" = "GLIBC_2.4 "
    check "needs no GCC_ version (libgcc is linked statically)" \
        bash -c '! "$0" -V "$1" | grep -q "Name: GCC_"' "$readelf" "$lib"
fi
if [ "$arch" = arm ] || [ "$arch" = arm-compat ] || [ "$arch" = arm-musl ]; then
    attrs=$("$readelf" -A "$lib")
    check "ARMv6 code" grep -q 'Tag_CPU_arch: v6$' <<<"$attrs"
    check "soft-float calling convention" bash -c '! grep -q "Tag_ABI_VFP_args: VFP" <<<"$0"' "$attrs"
    check "EABI 5 and position-independent" bash -c \
        '"$0" -h "$1" | grep -q "Version5 EABI" && "$0" -h "$1" | grep -q "DYN"' "$readelf" "$lib"
    imports=$("$nm" -D --undefined-only "$lib")
    # The size is queried with the fstat64 system call itself; a 32-bit stat
    # from the C library would fail on a file past 2 GiB.
    check "no stat with a 32-bit size" bash -c '! grep -qwE "fstat|__fxstat" <<<"$0"' "$imports"
    if [ "$arch" = arm-compat ]; then
        check "32-bit time of glibc 2.4" bash -c \
            '! grep -Eq "__gettimeofday64|_time64" <<<"$0"' "$imports"
    elif [ "$arch" = arm-musl ]; then
        # musl 1.2 has a 64-bit time_t on every target, under names of its own.
        check "64-bit time of musl (__gettimeofday_time64)" grep -q '__gettimeofday_time64' <<<"$imports"
    elif ! grep -q '__gettimeofday64' <<<"$imports"; then
        echo "note: built with a 32-bit time_t (TRELVO_TIME64=OFF)"
    fi
fi
exit $fail
