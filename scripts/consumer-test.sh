#!/usr/bin/env bash
# The library as applications get it: installed into a sysroot (DESTDIR), found
# with find_package(trelvo) and with pkg-config, natively and for ARM (run under
# qemu-arm), built from source with add_subdirectory, and as Debian packages,
# the amd64 pair installed into this machine with dpkg and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ -z "${TRELVO_CONSUMER_NS:-}" ]; then
    scripts/deps.sh cmake g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user \
        pkg-config dpkg-dev gzip man-db groff-base util-linux
    # The consumers write their records to /tmp: the whole test gets a private,
    # empty /tmp so that nothing lands in the real one.
    exec scripts/private-tmp.sh env TRELVO_CONSUMER_NS=1 "$root/scripts/consumer-test.sh"
fi

passed=0
fail() {
    echo "consumer-test: FAIL: $*" >&2
    exit 1
}
ok() {
    passed=$((passed + 1))
    echo "ok: $*"
}

arm_flags=(-march=armv6 -marm -mfloat-abi=soft)
arm_toolchain=$root/cmake/arm-linux-gnueabi.cmake
qemu=(qemu-arm -cpu arm1176 -L /usr/arm-linux-gnueabi)
consumer_src=$root/tests/consumer

# Runs a consumer program with libtrelvo.so taken from libdir (and its
# environment: "native" or "arm") and checks the one record it wrote.
# The program prints the path of its file; the record must carry the same
# process and thread ids and the tag and message the program passed.
run_consumer() {
    local env=$1 libdir=$2 program=$3 tag=$4 message=$5 path
    if [ "$env" = arm ]; then
        path=$("${qemu[@]}" -E LD_LIBRARY_PATH="$libdir" "$program") || fail "$program exited $?"
    elif [ -n "$libdir" ]; then
        path=$(LD_LIBRARY_PATH=$libdir "$program") || fail "$program exited $?"
    else
        path=$("$program") || fail "$program exited $?"
    fi
    [[ $path =~ ^/tmp/trelvo_pid([0-9]+)_tid([0-9]+)\.2\.txt$ ]] || fail "$program printed '$path'"
    local pid=${BASH_REMATCH[1]} tid=${BASH_REMATCH[2]}
    [ -f "$path" ] || fail "$program: no file $path"
    local record="^[0-9]{10}\\.[0-9]{6} pid:$pid tid:$tid $tag: $message\$"
    if [ "$(wc -l <"$path")" -ne 1 ] || ! grep -Eq "$record" "$path"; then
        fail "$program: $path holds '$(cat "$path")', not one record matching $record"
    fi
    rm -f "$path"
}

# The C program must need libtrelvo.so by its soname and nothing but libc.
check_needed() {
    local readelf=$1 program=$2 needed
    needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    [ "$needed" = "libc.so.6 libtrelvo.so " ] || fail "$program needs: $needed"
}

# What a sysroot install must hold, relative to the sysroot.
expect_tree() {
    local libdir=$1
    printf '%s\n' usr/include/trelvo.h "usr/$libdir/libtrelvo.so" \
        "usr/$libdir/cmake/trelvo/trelvoConfig.cmake" \
        "usr/$libdir/cmake/trelvo/trelvoConfigVersion.cmake" \
        "usr/$libdir/cmake/trelvo/trelvoTargets-release.cmake" \
        "usr/$libdir/cmake/trelvo/trelvoTargets.cmake" \
        "usr/$libdir/pkgconfig/trelvo.pc" usr/share/man/man3/trelvo.3.gz | sort
}
# A whole install holds the reader as well.
expect_install() {
    { expect_tree "$1"; printf '%s\n' usr/bin/trelvo-cat usr/share/man/man1/trelvo-cat.1.gz; } | sort
}

# --- Sysroot installs: prefix /usr, staged with DESTDIR, as Buildroot and Yocto do.
for env in native arm; do
    stage=$root/build/stage-$env
    sysroot=$stage/root
    toolchain=()
    cc=gcc cxx=g++ readelf=readelf flags=() libdir=lib/$(gcc -print-multiarch)
    if [ "$env" = arm ]; then
        toolchain=(-DCMAKE_TOOLCHAIN_FILE="$arm_toolchain")
        cc=arm-linux-gnueabi-gcc cxx=arm-linux-gnueabi-g++ readelf=arm-linux-gnueabi-readelf
        flags=("${arm_flags[@]}") libdir=lib
    fi
    echo "=== $env: install into $sysroot"
    rm -rf "$stage"
    cmake -S "$root" -B "$stage/build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$stage/build" -j "$(nproc)" >/dev/null
    DESTDIR=$sysroot cmake --install "$stage/build" >/dev/null
    diff <(expect_install "$libdir") <(cd "$sysroot" && find . -type f -printf '%P\n' | sort) ||
        fail "$env: installed files differ from the expected tree"
    soname=$("$readelf" -d "$sysroot/usr/$libdir/libtrelvo.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libtrelvo.so ] || fail "$env: SONAME '$soname'"
    ok "$env: cmake --install with DESTDIR gives the expected tree, SONAME libtrelvo.so"

    # find_package(trelvo): the prefix of a native sysroot is searched directly;
    # a cross build searches below CMAKE_STAGING_PREFIX (the toolchain's find
    # root keeps it out of CMAKE_PREFIX_PATH).
    build=$root/build/consumer-$env-cmake
    rm -rf "$build"
    if [ "$env" = arm ]; then
        where=(-DCMAKE_STAGING_PREFIX="$sysroot/usr")
    else
        where=(-DCMAKE_PREFIX_PATH="$sysroot/usr")
    fi
    cmake -S "$consumer_src" -B "$build" "${toolchain[@]}" "${where[@]}" >"$build.log" 2>&1 ||
        { cat "$build.log"; fail "$env: find_package consumer did not configure"; }
    grep -q "trelvo 1\\.[0-9.]* from $sysroot/usr/$libdir/cmake/trelvo" "$build.log" ||
        fail "$env: find_package found another trelvo: $(grep 'trelvo' "$build.log")"
    cmake --build "$build" >/dev/null || fail "$env: find_package consumer did not build"
    check_needed "$readelf" "$build/consumer_c"
    run_consumer "$env" "$sysroot/usr/$libdir" "$build/consumer_c" consumer-c "hello from C 42"
    run_consumer "$env" "$sysroot/usr/$libdir" "$build/consumer_cxx" consumer-cxx "hello from C\\+\\+ 42"
    ok "$env: find_package(trelvo) consumers in C and C++ build and write their record"

    # pkg-config, the way a Makefile or a cross build system calls it.
    build=$root/build/consumer-$env-pc
    rm -rf "$build" && mkdir -p "$build"
    pc=$(PKG_CONFIG_SYSROOT_DIR=$sysroot PKG_CONFIG_LIBDIR=$sysroot/usr/$libdir/pkgconfig \
        pkg-config --cflags --libs trelvo)
    [[ $pc == *"-I$sysroot/usr/include"* && $pc == *"-L$sysroot/usr/$libdir"* && $pc == *-ltrelvo* ]] ||
        fail "$env: pkg-config gives '$pc'"
    # shellcheck disable=SC2086  # the flags are words
    "$cc" "${flags[@]}" -Wall -Wextra -Wpedantic -Werror "$consumer_src/consumer.c" $pc -o "$build/consumer_c"
    # shellcheck disable=SC2086
    "$cxx" "${flags[@]}" -Wall -Wextra -Wpedantic -Werror "$consumer_src/consumer.cpp" $pc -o "$build/consumer_cxx"
    check_needed "$readelf" "$build/consumer_c"
    run_consumer "$env" "$sysroot/usr/$libdir" "$build/consumer_c" consumer-c "hello from C 42"
    run_consumer "$env" "$sysroot/usr/$libdir" "$build/consumer_cxx" consumer-cxx "hello from C\\+\\+ 42"
    ok "$env: pkg-config consumers in C and C++ build and write their record"

    # The header under strict warnings in each language standard a caller may
    # use, and the format attribute doing its work.
    inc=-I$sysroot/usr/include
    for std in c99 c11 c17; do
        "$cc" "${flags[@]}" -std="$std" -Wall -Wextra -Wpedantic -Werror -fsyntax-only "$inc" \
            "$consumer_src/consumer.c" || fail "$env: header does not compile cleanly as $std"
    done
    for std in c++11 c++17 c++20; do
        "$cxx" "${flags[@]}" -std="$std" -Wall -Wextra -Wpedantic -Werror -fsyntax-only "$inc" \
            "$consumer_src/consumer.cpp" || fail "$env: header does not compile cleanly as $std"
    done
    for lang in c c++; do
        warnings=$("$cc" "${flags[@]}" -x "$lang" -Wall -fsyntax-only "$inc" \
            "$consumer_src/wrong_format.c" 2>&1) || fail "$env: wrong_format.c failed as $lang: $warnings"
        grep -q '\[-Wformat' <<<"$warnings" ||
            fail "$env: a wrong format argument drew no -Wformat warning as $lang"
    done
    ok "$env: header clean under -Wall -Wextra -Wpedantic -Werror (C99-C17, C++11-C++20); wrong format warns"
done

# --- add_subdirectory: the build-tree alias trelvo::trelvo.
build=$root/build/consumer-subdir
rm -rf "$build"
cmake -S "$consumer_src" -B "$build" -DTRELVO_SOURCE_DIR="$root" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
run_consumer native "" "$build/consumer_c" consumer-c "hello from C 42"
run_consumer native "" "$build/consumer_cxx" consumer-cxx "hello from C\\+\\+ 42"
ok "add_subdirectory consumers build and write their record"

# --- The man page renders without warnings.
man_err=$(MANWIDTH=80 man --warnings -l docs/trelvo.3 2>&1 >"$root/build/consumer-man.txt") ||
    fail "man -l docs/trelvo.3 failed: $man_err"
[ -z "$man_err" ] || fail "man -l docs/trelvo.3 warns: $man_err"
for section in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" DIAGNOSTICS; do
    grep -q "^$section" "$root/build/consumer-man.txt" || fail "man page has no $section section"
done
ok "man page trelvo(3) renders without warnings"

# --- Debian packages.
echo "=== packages"
scripts/package.sh >/dev/null
version=
for arch in amd64 armel; do
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    lib=(build/packages/libtrelvo_*_"$arch".deb)
    dev=(build/packages/libtrelvo-dev_*_"$arch".deb)
    if [ ${#lib[@]} -ne 1 ] || [ ! -f "${lib[0]}" ] || [ ${#dev[@]} -ne 1 ] || [ ! -f "${dev[0]}" ]; then
        fail "$arch: expected one libtrelvo and one libtrelvo-dev package, have: $(ls build/packages)"
    fi
    v=$(dpkg-deb -f "${lib[0]}" Version)
    [ -z "$version" ] || [ "$v" = "$version" ] || fail "$arch: version $v, amd64 has $version"
    version=$v
    for deb in "${lib[0]}" "${dev[0]}"; do
        [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$deb: wrong architecture"
        [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$deb: wrong version"
    done
    libc=$(dpkg-deb -f "${lib[0]}" Depends)
    [[ $libc =~ ^libc6(\ \(\>=\ [0-9.]+\))?$ ]] || fail "$arch: libtrelvo depends on '$libc'"
    depends=$(dpkg-deb -f "${dev[0]}" Depends)
    [ "$depends" = "libtrelvo (= $version)" ] || fail "$arch: libtrelvo-dev depends on '$depends'"
    [ "$(dpkg-deb -c "${lib[0]}" | awk '$1 !~ /^d/ {print $6}')" = "./usr/lib/$multiarch/libtrelvo.so" ] ||
        fail "$arch: libtrelvo holds more than the library"
    diff <(expect_tree "lib/$multiarch" | grep -v 'libtrelvo\.so$') \
        <(dpkg-deb -c "${dev[0]}" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}' | sort) ||
        fail "$arch: libtrelvo-dev holds other files than expected"
    unpacked=$root/build/stage-deb-$arch
    rm -rf "$unpacked"
    dpkg-deb -x "${lib[0]}" "$unpacked"
    dpkg-deb -x "${dev[0]}" "$unpacked"
    machine=$(readelf -h "$unpacked/usr/lib/$multiarch/libtrelvo.so" | sed -n 's/ *Machine: *//p')
    case $arch in
    amd64) [[ $machine == *X86-64* ]] ;;
    armel) [[ $machine == ARM ]] ;;
    esac || fail "$arch: the packaged library is for '$machine'"
    ok "$arch: libtrelvo (depends: $libc) and libtrelvo-dev $version are well formed"
done

# The armel pair unpacked is an ARM sysroot: link against it and run under qemu.
unpacked=$root/build/stage-deb-armel
build=$root/build/consumer-deb-armel
rm -rf "$build" && mkdir -p "$build"
pc=$(PKG_CONFIG_SYSROOT_DIR=$unpacked PKG_CONFIG_LIBDIR=$unpacked/usr/lib/arm-linux-gnueabi/pkgconfig \
    pkg-config --cflags --libs trelvo)
# shellcheck disable=SC2086
arm-linux-gnueabi-gcc "${arm_flags[@]}" -Wall -Wextra -Werror "$consumer_src/consumer.c" $pc -o "$build/consumer_c"
run_consumer arm "$unpacked/usr/lib/arm-linux-gnueabi" "$build/consumer_c" consumer-c "hello from C 42"
ok "armel: C consumer linked against the unpacked packages runs under qemu-arm"

# The amd64 pair installed into this machine.  Concurrent runs of this test on
# one machine take turns, so that one does not remove what the other uses.
mkdir -p /run/lock
exec 9>/run/lock/trelvo-consumer-test.lock
flock 9
remove_packages() {
    dpkg -r libtrelvo-dev libtrelvo >/dev/null 2>&1 || true
}
trap remove_packages EXIT
dpkg -i build/packages/libtrelvo_"${version}"_amd64.deb build/packages/libtrelvo-dev_"${version}"_amd64.deb >/dev/null
ldconfig -p | grep -Eq 'libtrelvo\.so \(.*\) => (/usr)?/lib/x86_64-linux-gnu/libtrelvo\.so$' ||
    fail "ldconfig does not know the installed libtrelvo.so"
[ "$(man -w trelvo)" = /usr/share/man/man3/trelvo.3.gz ] || fail "man does not find trelvo(3)"
build=$root/build/consumer-system
rm -rf "$build" && mkdir -p "$build"
pc=$(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR pkg-config --cflags --libs trelvo)
# shellcheck disable=SC2086
gcc -Wall -Wextra -Werror "$consumer_src/consumer.c" $pc -o "$build/consumer_c"
run_consumer native "" "$build/consumer_c" consumer-c "hello from C 42"
cmake -S "$consumer_src" -B "$build/cmake" >"$build/cmake.log" 2>&1 || { cat "$build/cmake.log"; fail "system find_package"; }
grep -q "from /usr/lib/x86_64-linux-gnu/cmake/trelvo" "$build/cmake.log" || fail "find_package found another trelvo"
cmake --build "$build/cmake" --target consumer_c >/dev/null
run_consumer native "" "$build/cmake/consumer_c" consumer-c "hello from C 42"
dpkg -r libtrelvo-dev libtrelvo >/dev/null
trap - EXIT
for pkg in libtrelvo libtrelvo-dev; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status != *"ok installed"* ]] || fail "$pkg is still installed"
done
for file in /usr/include/trelvo.h /usr/lib/x86_64-linux-gnu/libtrelvo.so; do
    [ ! -e "$file" ] || fail "dpkg -r left $file"
done
ok "amd64: dpkg -i, C consumer built with pkg-config and find_package against the system copy runs, dpkg -r"

leftover=$(find /tmp -mindepth 1 -maxdepth 1 -name 'trelvo_*' -print -quit)
[ -z "$leftover" ] || fail "log files left in /tmp: $leftover"
echo "consumer-test: $passed checks passed"
