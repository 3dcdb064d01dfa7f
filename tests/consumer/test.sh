#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The library as applications get it: installed into a sysroot (DESTDIR), found
# with find_package(trelvo) and with pkg-config, natively and for ARM (run under
# qemu-arm), built from source with add_subdirectory, and as Debian packages,
# the amd64 pair installed into this machine with dpkg and removed again.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

if [ -z "${TRELVO_CONSUMER_NS:-}" ]; then
    scripts/deps.sh cmake g++ g++-arm-linux-gnueabi binutils-arm-linux-gnueabi qemu-user \
        pkg-config dpkg-dev gzip man-db groff-base mandoc util-linux systemd
    # The consumers write their records to /tmp: the whole test gets a private,
    # empty /tmp so that nothing lands in the real one.
    exec tests/lib/private-tmp.sh env TRELVO_CONSUMER_NS=1 "$root/tests/consumer/test.sh"
fi

checks=consumer-test
# shellcheck source=tests/lib/checks.sh
. tests/lib/checks.sh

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
    if [ "$env" = arm ] && [ -n "$libdir" ]; then
        path=$("${qemu[@]}" -E LD_LIBRARY_PATH="$libdir" "$program") || fail "$program exited $?"
    elif [ "$env" = arm ]; then
        path=$("${qemu[@]}" "$program") || fail "$program exited $?"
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

# The C program must need libtrelvo.so by its soname and nothing but libc
# (glibc's libc.so.6, or musl's libc.so).
check_needed() {
    local readelf=$1 program=$2 needed
    needed=$("$readelf" -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort | tr '\n' ' ')
    [ "$needed" = "libc.so.6 libtrelvo.so " ] || [ "$needed" = "libc.so libtrelvo.so " ] ||
        fail "$program needs: $needed"
}

# What a sysroot install must hold, relative to the sysroot (files and links);
# the build type names one file of the CMake package.
man_links=(trelvo_init trelvo_filesize trelvo_enable trelvo_call)
expect_tree() {
    local libdir=$1 config=${2:-release}
    printf '%s\n' usr/include/trelvo.h "usr/$libdir/libtrelvo.so" \
        "usr/$libdir/cmake/trelvo/trelvoConfig.cmake" \
        "usr/$libdir/cmake/trelvo/trelvoConfigVersion.cmake" \
        "usr/$libdir/cmake/trelvo/trelvoTargets-$config.cmake" \
        "usr/$libdir/cmake/trelvo/trelvoTargets.cmake" \
        "usr/$libdir/pkgconfig/trelvo.pc" usr/share/man/man3/trelvo.3.gz \
        "${man_links[@]/%/.3.gz}" | sed 's|^trelvo_|usr/share/man/man3/trelvo_|' | sort
}

# Builds the library as it was before its functions had a version node (the
# same sources, all exported names unversioned) into DIR/libtrelvo.so.
build_unversioned() {
    local cxx=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    echo '{ global: trelvo_*; local: *; };' >"$dir/unversioned.map"
    "$cxx" "$@" -std=c++20 -O2 -fPIC -shared -fno-exceptions -fno-rtti -fvisibility=hidden \
        -I"$root/include" "$root"/src/*.cpp \
        -Wl,-soname,libtrelvo.so -Wl,--version-script="$dir/unversioned.map" -static-libgcc \
        -o "$dir/libtrelvo.so"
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
        flags=("${arm_flags[@]}") libdir=lib/arm-linux-gnueabi
    fi
    echo "=== $env: install into $sysroot"
    rm -rf "$stage"
    cmake -S "$root" -B "$stage/build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX=/usr -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_EXAMPLES=OFF >/dev/null
    # A packager's plain configure: warnings stay warnings.
    ! grep -q -- '-Werror' "$stage/build/CMakeFiles/trelvo.dir/flags.make" ||
        fail "$env: a plain configure builds with -Werror"
    cmake --build "$stage/build" -j "$(nproc)" >/dev/null
    DESTDIR=$sysroot cmake --install "$stage/build" >/dev/null
    diff <(expect_install "$libdir") <(cd "$sysroot" && find . ! -type d -printf '%P\n' | sort) ||
        fail "$env: installed files differ from the expected tree"
    for name in "${man_links[@]}"; do
        [ "$(readlink "$sysroot/usr/share/man/man3/$name.3.gz")" = trelvo.3.gz ] ||
            fail "$env: $name.3.gz is no link to trelvo.3.gz"
    done
    soname=$("$readelf" -d "$sysroot/usr/$libdir/libtrelvo.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = libtrelvo.so ] || fail "$env: SONAME '$soname'"
    grep -qx 'prefix=/usr' "$sysroot/usr/$libdir/pkgconfig/trelvo.pc" ||
        fail "$env: trelvo.pc of the DESTDIR install: $(grep ^prefix= "$sysroot/usr/$libdir/pkgconfig/trelvo.pc")"
    ok "$env: cmake --install with DESTDIR gives the expected tree (libdir $libdir, prefix=/usr in trelvo.pc), SONAME libtrelvo.so"

    # find_package(trelvo): the prefix of a native sysroot is searched directly;
    # a cross build is given the sysroot as its find root, as with other
    # toolchain files (the toolchain's own root is added to it, not put in
    # its place).  The programs run from their build tree with no
    # LD_LIBRARY_PATH: their RUNPATH must lead to the sysroot's library.
    build=$root/build/consumer-$env-cmake
    rm -rf "$build"
    if [ "$env" = arm ]; then
        where=(-DCMAKE_FIND_ROOT_PATH="$sysroot")
    else
        where=(-DCMAKE_PREFIX_PATH="$sysroot/usr")
    fi
    cmake -S "$consumer_src" -B "$build" "${toolchain[@]}" "${where[@]}" >"$build.log" 2>&1 ||
        { cat "$build.log"; fail "$env: find_package consumer did not configure"; }
    grep -q "trelvo 1\\.[0-9.]* from $sysroot/usr/$libdir/cmake/trelvo" "$build.log" ||
        fail "$env: find_package found another trelvo: $(grep 'trelvo' "$build.log")"
    cmake --build "$build" >/dev/null || fail "$env: find_package consumer did not build"
    check_needed "$readelf" "$build/consumer_c"
    run_consumer "$env" "" "$build/consumer_c" consumer-c "hello from C 42"
    run_consumer "$env" "" "$build/consumer_cxx" consumer-cxx "hello from C\\+\\+ 42"
    ok "$env: find_package(trelvo) consumers in C and C++ build and write their record, found through their RUNPATH"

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

    # The same build installed elsewhere: trelvo.pc names where the files went.
    reloc=$stage/opt/x
    cmake --install "$stage/build" --prefix "$reloc" >/dev/null
    build=$root/build/consumer-$env-reloc
    rm -rf "$build" && mkdir -p "$build"
    pc=$(PKG_CONFIG_LIBDIR=$reloc/$libdir/pkgconfig pkg-config --cflags --libs trelvo)
    [[ $pc == *"-I$reloc/include"* && $pc == *"-L$reloc/$libdir"* ]] || fail "$env: relocated pkg-config gives '$pc'"
    # shellcheck disable=SC2086
    "$cc" "${flags[@]}" -Wall -Wextra -Werror "$consumer_src/consumer.c" $pc -o "$build/consumer_c"
    run_consumer "$env" "$reloc/$libdir" "$build/consumer_c" consumer-c "hello from C 42"
    ok "$env: cmake --install --prefix <elsewhere>: its trelvo.pc builds a consumer that runs"

    # A program linked against the library from before the version node loads
    # today's: its unversioned references bind to TRELVO_1.0.
    old=$root/build/consumer-$env-unversioned
    rm -rf "$old"
    build_unversioned "$cxx" "$old/lib" "${flags[@]}"
    "$cc" "${flags[@]}" "$consumer_src/consumer.c" -I"$root/include" -L"$old/lib" -ltrelvo -o "$old/consumer_c"
    if "$readelf" -V "$old/consumer_c" | grep -q TRELVO_ ||
        ! "$readelf" --dyn-syms -W "$sysroot/usr/$libdir/libtrelvo.so" | grep -q 'trelvo_call@@TRELVO_1.0'; then
        fail "$env: the old consumer is not unversioned or the library not versioned"
    fi
    run_consumer "$env" "$sysroot/usr/$libdir" "$old/consumer_c" consumer-c "hello from C 42"
    ok "$env: a program linked against the unversioned library runs with the versioned one"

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

# --- The README's ARM sysroot steps, pasted as they stand: its first three
# shell blocks of "Build for ARM" (the build and install, pkg-config, qemu)
# with app.c a consumer program.  The README sets SYSROOT itself.
# readme_block HEADING N: the Nth ```sh block of the README's section HEADING
# (to its next heading), its apt-get lines as scripts/deps.sh, which installs
# only what is missing.
readme_block() {
    awk -v h="$1" -v n="$2" '$0 == h {in_s = 1; next}
        in_s && /^#/ {exit}
        in_s && /^```sh$/ {k++; if (k == n) {on = 1; next}}
        on && /^```$/ {exit}
        on {print}' "$root/README.md" | sed "s|^apt-get install |'$root/scripts/deps.sh' |"
}
arm_section="### Build for ARM, install into a sysroot, link"
echo "=== README: build for ARM, install into a sysroot, link, run under qemu"
app=$root/build/consumer-readme
rm -rf "$app" "$root/build/sysroot" && mkdir -p "$app"
cp "$consumer_src/consumer.c" "$app/app.c"
steps=$app/steps.sh
{
    echo 'set -euo pipefail'
    echo "exec 3>&1 >'$app/steps.log'"  # the build's output aside, the programs' kept
    readme_block "$arm_section" 1
    echo "cd '$app'"
    readme_block "$arm_section" 2
    echo 'exec >&3'
    readme_block "$arm_section" 3
} >"$steps"
[ "$(grep -c . "$steps")" -gt 10 ] || fail "README: the sysroot blocks were not found: $(cat "$steps")"
out=$(cd "$root" && bash "$steps" 2>"$app/steps.err") || { cat "$app/steps.err"; fail "README's ARM sysroot steps failed"; }
diff <(expect_install lib/arm-linux-gnueabi) <(cd "$root/build/sysroot" && find . ! -type d -printf '%P\n' | sort) ||
    fail "README: the sysroot holds other files than it lists"
listed=$(awk '/^installs, under `\$SYSROOT`/ {on = 1; next}
    on && /^```$/ {if (++k == 2) exit; next}
    on && k == 1 {print $1}' "$root/README.md")
[ "$(wc -l <<<"$listed")" -ge 7 ] || fail "README: no list of the installed files"
for f in $listed; do
    [ -e "$root/build/sysroot/$f" ] || fail "README lists $f, which the install does not make"
done
[[ $out =~ ^/tmp/trelvo_pid[0-9]+_tid[0-9]+\.2\.txt$'\n'[0-9-]+\ [0-9:.]+\ [0-9]+/[0-9]+\ consumer-c:\ hello\ from\ C\ 42$ ]] ||
    fail "README's qemu commands printed: $out"
rm -f /tmp/trelvo_pid*
ok "README: the ARM sysroot steps, pasted, install what it lists, and the app and trelvo-cat run under qemu-arm"

# --- The README's builds without the tests and its install into /usr/local,
# pasted as they stand, then trelvo(3)'s example built and run as the page
# says, with no LD_LIBRARY_PATH; in a mount namespace that hides GoogleTest
# and python3 and lays overlays over /usr/local and /etc (the install runs
# ldconfig), so this machine keeps neither the install nor the cache.
echo "=== README: native build without the tests, install into /usr/local, trelvo(3)'s example"
app=$root/build/consumer-readme-native
rm -rf "$app" && mkdir -p "$app"
# trelvo(3)'s EXAMPLES: the program (its first .EX block) and the command
# that builds it (the second), unescaped.
awk '/^\.SH EXAMPLES/ {on = 1; next} on && /^\.SH/ {exit}
    on && /^\.EX/ {k++; ex = 1; next} on && /^\.EE/ {ex = 0; next}
    ex && k == 1 {print > "/dev/stdout"} ex && k == 2 {print > "/dev/stderr"}' docs/trelvo.3 \
    >"$app/demo.c" 2>"$app/man-command"
sed -i 's/\\-/-/g' "$app/demo.c" "$app/man-command"
grep -q 'trelvo_call' "$app/demo.c" && grep -q '^cc demo.c .*pkg-config.* && ./demo$' "$app/man-command" ||
    fail "trelvo(3): no example program and command to build and run it: $(cat "$app/man-command")"
steps=$app/steps.sh
{
    echo 'set -euo pipefail'
    echo "exec 3>&1 >'$app/steps.log'"
    readme_block "## Reading the logs" 1
    readme_block "## Building" 2
    echo "cd '$app'"
    cat "$app/man-command"
    echo 'exec >&3'
    echo 'trelvo-cat'
} >"$steps"
grep -q 'cmake --install build/native-no-tests' "$steps" || fail "README: no install block found: $(cat "$steps")"
# The PATH of a fresh Debian machine: no python3 of a user's own (pyenv).
# shellcheck disable=SC2016  # expanded by the inner shell
out=$(env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin unshare -m bash -c '
    set -euo pipefail
    work=$1 steps=$2
    mount --make-rprivate /
    for dir in /usr/src/googletest /usr/include/gtest /usr/include/gmock \
        /usr/lib/x86_64-linux-gnu/cmake/GTest; do
        [ ! -d "$dir" ] || mount -t tmpfs tmpfs "$dir"
    done
    for file in /usr/lib/x86_64-linux-gnu/libgtest* /usr/lib/x86_64-linux-gnu/libgmock* /usr/bin/python3*; do
        [ ! -e "$file" ] || mount --bind /dev/null "$(readlink -f "$file")"
    done
    for dir in /usr/local /etc; do
        layer=$work/overlay${dir//\//-}
        mkdir -p "$layer/upper" "$layer/work"
        mount -t overlay overlay -o "lowerdir=$dir,upperdir=$layer/upper,workdir=$layer/work" "$dir"
    done
    # The hiding works: python3 does not run, and a build with the tests
    # does not configure for want of GoogleTest.
    ! python3 -c 0 2>/dev/null || { echo "python3 still runs" >&2; exit 1; }
    if cmake -S . -B "$work/with-tests" -DTRELVO_BUILD_TESTS=ON >"$work/with-tests.log" 2>&1 ||
        ! grep -q "/usr/src/googletest" "$work/with-tests.log"; then
        echo "a build with the tests configures without GoogleTest:" >&2
        cat "$work/with-tests.log" >&2
        exit 1
    fi
    rm -rf "$work/with-tests"
    bash "$steps"
    ldconfig -p | grep -q "libtrelvo.so .*=> /usr/local/lib/libtrelvo.so$" ||
        { echo "ldconfig does not know /usr/local/lib/libtrelvo.so" >&2; exit 1; }
    ' hidden "$app" "$steps" 2>"$app/steps.err") ||
    { cat "$app/steps.err" "$app/steps.log"; fail "README's native build and install, or trelvo(3)'s example, failed"; }
[[ $out =~ ^[0-9]{10}\.[0-9]{6}\ pid:[0-9]+\ tid:[0-9]+\ boot:\ stage\ 2\ done$ ]] ||
    fail "trelvo-cat after trelvo(3)'s example printed: $out"
rm -f /tmp/trelvo_pid*
ok "README: the builds without the tests work with GoogleTest and python3 hidden; after its install into /usr/local, trelvo(3)'s example builds with pkg-config and runs"

# --- add_subdirectory: the build-tree alias trelvo::trelvo, no find_package,
# and the parent's build type left as the parent set it (here: none).
build=$root/build/consumer-subdir
rm -rf "$build"
cmake -S "$consumer_src" -B "$build" -DTRELVO_SOURCE_DIR="$root" >/dev/null
grep -qx 'CMAKE_BUILD_TYPE:STRING=' "$build/CMakeCache.txt" ||
    fail "add_subdirectory(trelvo) changed the parent's $(grep '^CMAKE_BUILD_TYPE:' "$build/CMakeCache.txt")"
cmake --build "$build" -j "$(nproc)" >/dev/null
run_consumer native "" "$build/consumer_c" consumer-c "hello from C 42"
run_consumer native "" "$build/consumer_cxx" consumer-cxx "hello from C\\+\\+ 42"
ok "add_subdirectory consumers build and write their record; the parent's build type stays empty"

# --- The man page renders without warnings.
man_err=$(MANWIDTH=80 man --warnings -l docs/trelvo.3 2>&1 >"$root/build/consumer-man.txt") ||
    fail "man -l docs/trelvo.3 failed: $man_err"
[ -z "$man_err" ] || fail "man -l docs/trelvo.3 warns: $man_err"
for section in NAME SYNOPSIS DESCRIPTION "RETURN VALUE" DIAGNOSTICS; do
    grep -q "^$section" "$root/build/consumer-man.txt" || fail "man page has no $section section"
done
ok "man page trelvo(3) renders without warnings"
for page in docs/*.[1-8]; do
    lint=$(mandoc -Tlint "$page" 2>&1) || fail "mandoc -Tlint $page: $lint"
    [ -z "$lint" ] || fail "mandoc -Tlint $page: $lint"
done
ok "mandoc -Tlint is clean on $(echo docs/*.[1-8])"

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
    # Each package: its files, its copyright and changelog; the library's the
    # lintian overrides as well.
    doc() { printf '%s\n' "usr/share/doc/$1/changelog.gz" "usr/share/doc/$1/copyright"; }
    diff <(printf '%s\n' "usr/lib/$multiarch/libtrelvo.so" usr/share/lintian/overrides/libtrelvo |
        cat - <(doc libtrelvo) | sort) \
        <(dpkg-deb -c "${lib[0]}" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}' | sort) ||
        fail "$arch: libtrelvo holds other files than expected"
    diff <(expect_tree "lib/$multiarch" none | grep -v 'libtrelvo\.so$' | cat - <(doc libtrelvo-dev) | sort) \
        <(dpkg-deb -c "${dev[0]}" | awk '$1 !~ /^d/ {sub("^\\./", "", $6); print $6}' | sort) ||
        fail "$arch: libtrelvo-dev holds other files than expected"
    for deb in "${lib[0]}" "${dev[0]}"; do
        [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$deb: not Multi-Arch: same"
    done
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
# dpkg on this machine, waiting while another dpkg or apt holds its lock.
dpkg_waiting() {
    local out tries=60
    while ! out=$(dpkg "$@" 2>&1); do
        if ! grep -q 'lock' <<<"$out" || [ $((tries -= 1)) -eq 0 ]; then
            echo "$out" >&2
            return 1
        fi
        sleep 5
    done
}
# trelvo-collector's postinst makes its user, which the package keeps at
# purge: removed here if the test made it.
had_collector_user=$(getent passwd trelvo-collector || true)
remove_collector_user() {
    [ -n "$had_collector_user" ] || ! getent passwd trelvo-collector >/dev/null || userdel trelvo-collector
}
remove_packages() {
    dpkg_waiting -P trelvo-tools trelvo-collector || true
    dpkg_waiting -r libtrelvo-dev libtrelvo || true
    remove_collector_user || true
}
trap remove_packages EXIT
dpkg_waiting -i build/packages/libtrelvo_"${version}"_amd64.deb build/packages/libtrelvo-dev_"${version}"_amd64.deb
# trelvo-tools: its service unit as systemd reads it where the package put
# it (the program and man page it names must be there), not enabled, its
# settings a conffile.  (No systemd runs here to start it.)
dpkg_waiting -i build/packages/trelvo-tools_"${version}"_amd64.deb
verify=$(systemd-analyze verify trelvo-forward.service 2>&1) && [ -z "$verify" ] ||
    fail "systemd-analyze verify trelvo-forward.service: $verify"
[ ! -e /etc/systemd/system/multi-user.target.wants/trelvo-forward.service ] ||
    fail "installing trelvo-tools enabled trelvo-forward.service"
dpkg-query --showformat='${Conffiles}' -W trelvo-tools | grep -q '^ /etc/default/trelvo-forward ' ||
    fail "/etc/default/trelvo-forward is no conffile of trelvo-tools"
exposure=$(systemd-analyze security --offline=yes /lib/systemd/system/trelvo-forward.service 2>&1 |
    sed -n 's/.*Overall exposure level for trelvo-forward.service: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level"
ok "amd64: trelvo-tools installs trelvo-forward.service, clean under systemd-analyze verify, not enabled (exposure $exposure), /etc/default/trelvo-forward a conffile"
# The files a device copies from the packages, where trelvo-cat(1) says
# they are (the collector's side is a package of its own).
dpkg_waiting -i build/packages/trelvo-collector_"${version}"_all.deb
[ "$(getent passwd trelvo-collector | cut -d: -f6,7)" = /nonexistent:/usr/sbin/nologin ] ||
    fail "installing trelvo-collector made no system user trelvo-collector: $(getent passwd trelvo-collector)"
named=$(grep -o '/usr/share/trelvo/[^ ]*' docs/trelvo-cat.1 | sed 's/[,.)]*$//; s/\\-/-/g' | sort -u)
[ "$(wc -l <<<"$named")" -ge 3 ] || fail "trelvo-cat(1) names too few installed files: $named"
for f in $named; do
    [ -e "$f" ] || fail "trelvo-cat(1) names $f, which the packages do not install"
done
for f in contrib/rsyslog/*; do
    [ -f "/usr/share/trelvo/rsyslog/${f##*/}" ] || [ -f "/lib/systemd/system/${f##*/}" ] ||
        fail "trelvo-collector does not install $f"
done
[ -x /usr/share/trelvo/init/trelvo-forward ] || fail "/usr/share/trelvo/init/trelvo-forward is not executable"
ok "trelvo-tools and trelvo-collector install every file of contrib/rsyslog, the init script and the lnav format; trelvo-cat(1) names them: ${named//$'\n'/ }"
# The state the forwarder leaves: the installed script writes it where
# the service does, dpkg -r keeps it, dpkg -P takes it along.
svc=$root/build/consumer-service
rm -rf "$svc" && mkdir -p "$svc"
settings=$svc/forward.default
printf '%s\n' "TRELVO_COLLECTOR=tcp://127.0.0.1:9" >"$settings"
printf '%s\n' "1797959621.208483 pid:42 tid:42 svc: record" >/tmp/trelvo_pid42_tid42.2.txt
[ ! -e /var/lib/trelvo ] || fail "/var/lib/trelvo is there before the test made it"
TRELVO_FORWARD_DEFAULTS=$settings /usr/share/trelvo/init/trelvo-forward >"$svc/forward.out" &
forwarder=$!
for _ in $(seq 100); do
    [ -s /var/lib/trelvo/forward.state ] && break
    sleep 0.05
done
kill -TERM "$forwarder"
wait "$forwarder" || true
rm -f /tmp/trelvo_pid42_tid42.2.txt
[ -s /var/lib/trelvo/forward.state ] || fail "the installed script wrote no state: $(cat "$svc/forward.out")"
dpkg_waiting -r trelvo-tools
[ -s /var/lib/trelvo/forward.state ] && [ -e /etc/default/trelvo-forward ] ||
    fail "dpkg -r trelvo-tools removed its state or settings"
dpkg_waiting -P trelvo-tools trelvo-collector
remove_collector_user
[ ! -e /lib/systemd/system/trelvo-forward.service ] && [ ! -e /etc/default/trelvo-forward ] ||
    fail "dpkg -P trelvo-tools left its unit or settings"
[ ! -e /var/lib/trelvo ] || fail "dpkg -P trelvo-tools left $(find /var/lib/trelvo)"
[ ! -e /usr/share/trelvo ] || fail "dpkg -P left $(find /usr/share/trelvo)"
ok "dpkg -r trelvo-tools keeps the forwarder's state and settings, dpkg -P removes them (/var/lib/trelvo, /etc/default/trelvo-forward)"
ldconfig -p | grep -Eq 'libtrelvo\.so \(.*\) => (/usr)?/lib/x86_64-linux-gnu/libtrelvo\.so$' ||
    fail "ldconfig does not know the installed libtrelvo.so"
[ "$(man -w trelvo)" = /usr/share/man/man3/trelvo.3.gz ] || fail "man does not find trelvo(3)"
# The installed header says the package's version.
header_version=$(printf '#include <trelvo.h>\nTRELVO_VERSION TRELVO_VERSION_MAJOR TRELVO_VERSION_MINOR TRELVO_VERSION_PATCH\n' |
    gcc -E -P -x c - | tail -1)
upstream=${version%%-*}
[ "$header_version" = "\"$upstream\" ${upstream//./ }" ] ||
    fail "the installed trelvo.h says $header_version, the package is $version"
MANWIDTH=80 man trelvo >"$root/build/consumer-man-trelvo.txt" 2>/dev/null
for name in "${man_links[@]}"; do
    MANWIDTH=80 man "$name" 2>/dev/null | cmp -s - "$root/build/consumer-man-trelvo.txt" ||
        fail "man $name does not show trelvo(3)"
done
build=$root/build/consumer-system
rm -rf "$build" && mkdir -p "$build"
pc=$(env -u PKG_CONFIG_PATH -u PKG_CONFIG_LIBDIR -u PKG_CONFIG_SYSROOT_DIR pkg-config --cflags --libs trelvo)
# shellcheck disable=SC2086
gcc -Wall -Wextra -Werror "$consumer_src/consumer.c" $pc -o "$build/consumer_c"
run_consumer native "" "$build/consumer_c" consumer-c "hello from C 42"
# An application package built against the installed library gets a dependency on it.
mkdir -p "$build/debian"
printf '%s\n' "Source: consumer" "" "Package: consumer" "Architecture: any" >"$build/debian/control"
shlibdeps=$(cd "$build" && dpkg-shlibdeps -O consumer_c 2>"$build/shlibdeps.err") ||
    fail "dpkg-shlibdeps: $(cat "$build/shlibdeps.err")"
# With a shlibs.local (debhelper's packages may have one) it also reads the
# shlibs files, and warns as the README says, with the same dependency.
# (The other warning is this test's: the program is not in a package tree.)
warning="dpkg-shlibdeps: warning: can't extract name and version from library name 'libtrelvo.so'"
! grep -qF "$warning" "$build/shlibdeps.err" || fail "dpkg-shlibdeps warns with the symbols file alone"
touch "$build/debian/shlibs.local"
local_deps=$(cd "$build" && dpkg-shlibdeps -O consumer_c 2>"$build/shlibdeps.err") ||
    fail "dpkg-shlibdeps with shlibs.local: $(cat "$build/shlibdeps.err")"
rm "$build/debian/shlibs.local"
[ "$local_deps" = "$shlibdeps" ] && grep -qxF "$warning" "$build/shlibdeps.err" ||
    fail "dpkg-shlibdeps with shlibs.local gives '$local_deps', says: $(cat "$build/shlibdeps.err")"
tr -s "\n " "  " <README.md | grep -qF "${warning#dpkg-shlibdeps: warning: }" ||
    fail "README: the warning of dpkg-shlibdeps is not named"
[[ $shlibdeps == *"libtrelvo (>= 1.0.0)"* ]] || fail "dpkg-shlibdeps gives '$shlibdeps'"
ok "dpkg-shlibdeps on a program linked against the installed library: ${shlibdeps#shlibs:Depends=}"
cmake -S "$consumer_src" -B "$build/cmake" >"$build/cmake.log" 2>&1 || { cat "$build/cmake.log"; fail "system find_package"; }
grep -q "from /usr/lib/x86_64-linux-gnu/cmake/trelvo" "$build/cmake.log" || fail "find_package found another trelvo"
cmake --build "$build/cmake" --target consumer_c >/dev/null
run_consumer native "" "$build/cmake/consumer_c" consumer-c "hello from C 42"
dpkg_waiting -r libtrelvo-dev libtrelvo
trap - EXIT
for pkg in libtrelvo libtrelvo-dev; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status != *"ok installed"* ]] || fail "$pkg is still installed"
done
for file in /usr/include/trelvo.h /usr/lib/x86_64-linux-gnu/libtrelvo.so; do
    [ ! -e "$file" ] || fail "dpkg -r left $file"
done
ok "amd64: dpkg -i, man trelvo_call and the others show trelvo(3), C consumer built with pkg-config and find_package against the system copy runs, dpkg -r"

leftover=$(find /tmp -mindepth 1 -maxdepth 1 -name 'trelvo_*' -print -quit)
[ -z "$leftover" ] || fail "log files left in /tmp: $leftover"
checks_done
