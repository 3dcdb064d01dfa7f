#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks what the built library shows the dynamic loader: its name, what it
# needs, what it exports, and, for the ARM target, the CPU and the time ABI.
# usage: abi-check.sh LIBRARY native|arm READELF NM OBJDUMP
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
check "NEEDED is only libc.so.6 (is: $needed)" test "$needed" = "libc.so.6 "
check "no text relocations" bash -c '! grep -q TEXTREL <<<"$0"' "$dyn"
exported=$("$nm" -D --defined-only "$lib" | awk '{print $3}' | sort | tr '\n' ' ')
check "exports only the four functions (are: $exported)" \
    test "$exported" = "trelvo_call trelvo_enable trelvo_filesize trelvo_init "
if [ "$arch" = arm ]; then
    attrs=$("$readelf" -A "$lib")
    check "ARMv6 code" grep -q 'Tag_CPU_arch: v6$' <<<"$attrs"
    check "soft-float calling convention" bash -c '! grep -q "Tag_ABI_VFP_args: VFP" <<<"$0"' "$attrs"
    check "EABI 5 and position-independent" bash -c \
        '"$0" -h "$1" | grep -q "Version5 EABI" && "$0" -h "$1" | grep -q "DYN"' "$readelf" "$lib"
    imports=$("$nm" -D --undefined-only "$lib")
    if grep -q '__gettimeofday64' <<<"$imports"; then
        check "64-bit stat as well as 64-bit time" grep -q '__fstat64_time64' <<<"$imports"
    else
        echo "note: built with a 32-bit time_t (TRELVO_TIME64=OFF)"
    fi
fi
exit $fail
