#!/usr/bin/env bash
# Builds Hygrowart for 64-bit Windows on Debian 12 and packs its installer, in one command:
#   tools/windows/build.sh [--tests] [--no-installer]
# 1. installs the MinGW-w64 compiler (POSIX threads), NSIS and Wine from Debian (as root or via sudo);
# 2. builds Qt (qtbase, qtconnectivity) and every library the program links from Debian's own source
#    packages into a cache folder that later runs reuse;
# 3. builds the four executables with cmake/toolchains/mingw-w64-x86_64.cmake (with --tests also the
#    test programs, which tools/windows/test.sh runs under Wine);
# 4. lays out the program folder and makes the NSIS installer hygrowart-VERSION-setup.exe.
# Folders (environment): HYGROWART_WINDOWS_CACHE (sources and libraries, default
# ~/.cache/hygrowart-windows), HYGROWART_WINDOWS_BUILD (default build/windows in the source tree).
# JOBS (default 4) and QT_JOBS (default 6) limit the parallel compilers.
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
build_tests=OFF
make_installer=1
for argument in "$@"; do
    case $argument in
    --tests) build_tests=ON ;;
    --no-installer) make_installer=0 ;;
    -h | --help)
        sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    *)
        echo "Unbekannte Option: $argument (tools/windows/build.sh --help)" >&2
        exit 2
        ;;
    esac
done

# shellcheck source=tools/windows/common.sh
source "$source_tree/tools/windows/common.sh"
jobs=${JOBS:-4}
qt_jobs=${QT_JOBS:-6}
sources=$cache/src
work=$cache/work
stamps=$cache/stamps
logs=$cache/logs
toolchain=$source_tree/cmake/toolchains/mingw-w64-x86_64.cmake
mkdir -p "$sources" "$work" "$stamps" "$logs" "$prefix" "$build_root"

started=$(date +%s)
phase_started=$started
phase() {
    local now
    now=$(date +%s)
    echo "== $1 fertig nach $((now - phase_started)) s"
    phase_started=$now
}

# ---- 1. Tools from Debian ------------------------------------------------------------------------
as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
    qt6-base-dev qt6-base-dev-tools qt6-translations-l10n hyphen-de cmake ninja-build pkg-config
    autoconf automake libtool tcl dpkg-dev nsis wine wine64 xvfb xauth)
missing=()
for package in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
# apt-get source needs deb-src entries for the suites the machine already uses.
need_update=0
if ! grep -rqsE '^(Types:.*deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    if [ -e /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
            "${as_root[@]}" tee /etc/apt/sources.list.d/hygrowart-deb-src.sources >/dev/null
    else
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list |
            "${as_root[@]}" tee /etc/apt/sources.list.d/hygrowart-deb-src.list >/dev/null
    fi
    need_update=1
fi
if [ ${#missing[@]} -gt 0 ] || [ $need_update -eq 1 ]; then
    "${as_root[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installiere: ${missing[*]}"
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi
phase "Werkzeuge"

# ---- 2. Debian's source packages ------------------------------------------------------------------
source_packages=(qt6-base qt6-connectivity sqlite3 libsodium openssl brotli cpp-httplib mosquitto simdjson
    nlohmann-json3 hyphen qcustomplot googletest)
for package in "${source_packages[@]}"; do
    if ! compgen -G "$sources/$package-[0-9]*/" >/dev/null; then
        echo "Lade die Quellen von $package"
        (cd "$sources" && apt-get source -qq "$package" >"$logs/source-$package.log" 2>&1) ||
            { cat "$logs/source-$package.log"; exit 1; }
    fi
done
source_of() { compgen -G "$sources/$1-[0-9]*/" | head -1 | sed 's:/$::'; }
phase "Quellen"

# ---- 3. Qt and the libraries for Windows ----------------------------------------------------------
# Each library is built once into $prefix; its stamp names the recipe's revision, so a changed
# recipe here builds that library again on the next run.
cross_cmake() {
    cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHYGROWART_WINDOWS_PREFIX="$prefix" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}
cmake_build_install() { cmake --build "$1" --parallel "${2:-$jobs}" && cmake --install "$1"; }
library() {
    local name=$1 revision=$2
    shift 2
    [ -e "$stamps/$name-$revision" ] && return 0
    echo "Baue $name für Windows (Protokoll: $logs/$name.log)"
    local library_started
    library_started=$(date +%s)
    # A subshell of its own, so that set -e stops the recipe at its first failing command.
    local status=0
    set +e
    (
        set -e
        "$@"
    ) >"$logs/$name.log" 2>&1
    status=$?
    set -e
    if [ $status -ne 0 ]; then
        tail -40 "$logs/$name.log"
        echo "$name: Bau fehlgeschlagen" >&2
        exit 1
    fi
    rm -f "$stamps/$name"-*
    touch "$stamps/$name-$revision"
    echo "   $name: $(($(date +%s) - library_started)) s"
}
export HYGROWART_WINDOWS_PREFIX=$prefix
export PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig PKG_CONFIG_PATH=
host=x86_64-w64-mingw32

build_qtbase() {
    # Debian's tarball lacks 3rdparty/wintab (so no tablet events); without OpenGL Qt 6.4 also
    # needs dynamicgl switched off. TLS comes from Windows (Schannel), the rest of Qt's
    # third-party code is built in.
    rm -rf "$work/qtbase"
    cross_cmake -S "$(source_of qt6-base)" -B "$work/qtbase" \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_openssl=OFF -DFEATURE_schannel=ON \
        -DFEATURE_tabletevent=OFF -DFEATURE_icu=OFF -DFEATURE_zstd=OFF \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_jpeg=OFF -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_freetype=OFF \
        -DFEATURE_system_doubleconversion=OFF -DFEATURE_opengl=OFF -DFEATURE_dynamicgl=OFF -DFEATURE_vulkan=OFF
    cmake_build_install "$work/qtbase" "$qt_jobs"
    rm -rf "$work/qtbase"
}
build_qtconnectivity() {
    # MinGW-w64 10 has no WinRT Bluetooth headers: QtBluetooth gets its dummy backend.
    rm -rf "$work/qtconnectivity"
    "$prefix/bin/qt-cmake" -S "$(source_of qt6-connectivity)" -B "$work/qtconnectivity" -G Ninja \
        -DCMAKE_INSTALL_PREFIX="$prefix" -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF
    cmake_build_install "$work/qtconnectivity" "$qt_jobs"
    rm -rf "$work/qtconnectivity"
}
build_sqlite() {
    # Debian's configure picks the Unix file layer when cross-compiling: only the amalgamation is
    # generated, then compiled as a DLL with the compile-time options of debian/rules.
    rm -rf "$work/sqlite" && mkdir -p "$work/sqlite" && cd "$work/sqlite"
    "$(source_of sqlite3)/configure" --host=$host --disable-tcl --disable-readline
    make -j"$jobs" BEXE= CROSS_BUILDING=yes sqlite3.c sqlite3.h
    $host-gcc-posix -O2 -fno-strict-aliasing -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
        -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS -DSQLITE_ENABLE_FTS4 -DSQLITE_ENABLE_FTS5 \
        -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_OMIT_LOOKASIDE=1 \
        -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 \
        -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 -DSQLITE_THREADSAFE=1 \
        "-DSQLITE_API=__declspec(dllexport)" -shared sqlite3.c -o sqlite3.dll -Wl,--out-implib,libsqlite3.dll.a
    mkdir -p "$prefix/bin" "$prefix/lib" "$prefix/include"
    cp sqlite3.dll "$prefix/bin/"
    cp libsqlite3.dll.a "$prefix/lib/"
    cp sqlite3.h "$(source_of sqlite3)/src/sqlite3ext.h" "$prefix/include/"
    cd / && rm -rf "$work/sqlite"
}
build_libsodium() {
    # Debian's tree carries no generated configure.
    rm -rf "$work/sodium" && cp -a "$(source_of libsodium)" "$work/sodium" && cd "$work/sodium"
    autoreconf -fi
    ./configure --host=$host --prefix="$prefix" --disable-static CC=$host-gcc-posix
    make -j"$jobs" && make install
    cd / && rm -rf "$work/sodium"
}
build_openssl() {
    rm -rf "$work/openssl" && cp -a "$(source_of openssl)" "$work/openssl" && cd "$work/openssl"
    ./Configure mingw64 shared no-tests --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib
    make -j"$jobs" && make install_sw
    cd / && rm -rf "$work/openssl"
}
build_brotli() {
    rm -rf "$work/brotli"
    cross_cmake -S "$(source_of brotli)" -B "$work/brotli" -DBROTLI_DISABLE_TESTS=ON
    cmake_build_install "$work/brotli"
    rm -rf "$work/brotli"
}
build_cpp_httplib() {
    # A compiled DLL as Debian's libcpp-httplib, with TLS and both compressions. Debian also
    # defines CPPHTTPLIB_USE_POLL, which 0.11.4's split build cannot compile for Windows.
    rm -rf "$work/httplib"
    cross_cmake -S "$(source_of cpp-httplib)" -B "$work/httplib" -DHTTPLIB_COMPILE=ON -DBUILD_SHARED_LIBS=ON \
        -DHTTPLIB_REQUIRE_OPENSSL=ON -DHTTPLIB_REQUIRE_ZLIB=ON -DHTTPLIB_REQUIRE_BROTLI=ON -DOPENSSL_ROOT_DIR="$prefix"
    cmake_build_install "$work/httplib"
    local version
    version=$(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$prefix/include/httplib.h")
    # The pkg-config file Debian ships and the program's build asks for.
    cat >"$prefix/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$prefix
includedir=\${prefix}/include
libdir=\${prefix}/lib

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: ${version:-0.11.4}
Requires.private: openssl, zlib, libbrotlicommon, libbrotlidec, libbrotlienc
Libs: -L\${libdir} -lhttplib -lws2_32 -lcrypt32 -lcryptui
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT
PC
    rm -rf "$work/httplib"
}
build_mosquitto() {
    # Its CMake expects pthreads-win32 under C:\pthreads; MinGW brings winpthreads. The broker and
    # mosquitto_passwd are built too: the MQTT tests start a broker on loopback.
    rm -rf "$work/mosquitto-src" "$work/mosquitto"
    cp -a "$(source_of mosquitto)" "$work/mosquitto-src"
    sed -i -E 's@set \(PTHREAD_LIBRARIES C:[^)]*\)@set (PTHREAD_LIBRARIES pthread)@;
        s@set \(PTHREAD_INCLUDE_DIR C:[^)]*\)@set (PTHREAD_INCLUDE_DIR "")@' "$work/mosquitto-src/CMakeLists.txt"
    cross_cmake -S "$work/mosquitto-src" -B "$work/mosquitto" -DWITH_BROKER=ON -DWITH_APPS=ON -DWITH_PLUGINS=OFF \
        -DWITH_CLIENTS=OFF -DDOCUMENTATION=OFF -DWITH_CJSON=OFF -DWITH_TLS=ON -DOPENSSL_ROOT_DIR="$prefix" \
        -DWITH_WEBSOCKETS=OFF -DWITH_SRV=OFF
    cmake_build_install "$work/mosquitto"
    cp "$work/mosquitto/lib/libmosquitto.dll.a" "$prefix/lib/" # its CMake does not install it
    # Beside the DLLs, where the tests find the broker on the program search path.
    cp "$prefix/sbin/mosquitto.exe" "$prefix/bin/"
    rm -rf "$work/mosquitto-src" "$work/mosquitto"
}
build_simdjson() {
    rm -rf "$work/simdjson"
    cross_cmake -S "$(source_of simdjson)" -B "$work/simdjson" -DBUILD_SHARED_LIBS=ON -DSIMDJSON_DEVELOPER_MODE=OFF
    cmake_build_install "$work/simdjson"
    rm -rf "$work/simdjson"
}
build_nlohmann_json() {
    rm -rf "$work/json"
    cross_cmake -S "$(source_of nlohmann-json3)" -B "$work/json" -DJSON_BuildTests=OFF
    cmake --install "$work/json"
    rm -rf "$work/json"
}
build_hyphen() {
    # libtool makes a static library only; that is all the program needs.
    rm -rf "$work/hyphen" && cp -a "$(source_of hyphen)" "$work/hyphen" && cd "$work/hyphen"
    ./configure --host=$host --prefix="$prefix" CC=$host-gcc-posix
    make -j"$jobs" libhyphen.la && make install-libLTLIBRARIES install-includeHEADERS
    cd / && rm -rf "$work/hyphen"
}
build_googletest() {
    rm -rf "$work/gtest"
    cross_cmake -S "$(source_of googletest)" -B "$work/gtest"
    cmake_build_install "$work/gtest"
    rm -rf "$work/gtest"
}
build_qcustomplot() {
    rm -rf "$work/qcustomplot"
    cross_cmake -S "$(source_of qcustomplot)" -B "$work/qcustomplot" -DUSE_QT_VERSION=6 -DBUILD_SHARED_LIBS=ON \
        -DCMAKE_PREFIX_PATH="$prefix"
    cmake_build_install "$work/qcustomplot"
    rm -rf "$work/qcustomplot"
}

library qtbase 1 build_qtbase
library qtconnectivity 1 build_qtconnectivity
library sqlite 1 build_sqlite
library libsodium 1 build_libsodium
library openssl 1 build_openssl
library brotli 1 build_brotli
library cpp-httplib 1 build_cpp_httplib
library mosquitto 2 build_mosquitto
library simdjson 1 build_simdjson
library nlohmann-json 1 build_nlohmann_json
library hyphen 1 build_hyphen
library googletest 1 build_googletest
library qcustomplot 1 build_qcustomplot
phase "Bibliotheken"

# ---- 4. Hygrowart --------------------------------------------------------------------------------
write_wine_runner
# The test programs are listed under Wine while they are built; a fresh Wine prefix takes a while.
if [ "$build_tests" = ON ] && [ ! -e "$wine_prefix/system.reg" ]; then
    "$wine_runner" wineboot --init >"$logs/wineboot.log" 2>&1 || true
fi
program_build=$build_root/program
# RelWithDebInfo (-O2) as the project's presets: GCC 12's -O3 raises false -Wrestrict and
# -Warray-bounds errors in libstdc++ under -Werror.
cmake -S "$source_tree" -B "$program_build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DHYGROWART_WINDOWS_PREFIX="$prefix" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_PREFIX_PATH="$prefix" \
    -DOPENSSL_ROOT_DIR="$prefix" -DHYGROWART_BUILD_TESTS="$build_tests" -DHYGROWART_BUILD_BENCHMARKS=OFF \
    -DHYGROWART_STAGE=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="$wine_runner" \
    -DHYGROWART_HYPHENATION_PATTERNS=/usr/share/hyphen/hyph_de_DE.dic \
    -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_BINDIR=. >"$logs/hygrowart-configure.log" ||
    { cat "$logs/hygrowart-configure.log"; exit 1; }
# Qt's German texts also where the test programs' Qt looks (its prefix), not only beside the program.
mkdir -p "$prefix/translations"
cp /usr/share/qt6/translations/qtbase_de.qm /usr/share/qt6/translations/qtconnectivity_de.qm "$prefix/translations/"
cmake --build "$program_build" --parallel "$jobs"
"$source_tree/tools/check-thread-locals.sh" $host-nm "$program_build"
phase "Hygrowart"

# ---- 5. The program folder -----------------------------------------------------------------------
rm -rf "$stage"
cmake --install "$program_build" --strip >/dev/null
for plugins in platforms styles tls imageformats; do
    mkdir -p "$stage/$plugins"
    cp "$prefix/plugins/$plugins/"*.dll "$stage/$plugins/"
done
rm -f "$stage/platforms/qdirect2d.dll" "$stage/platforms/qoffscreen.dll" "$stage/platforms/qminimal.dll"
# Every DLL the executables and plug-ins import, until nothing new comes (windeployqt is part of
# qttools, which is not built here).
dll_folders=("$prefix/bin" /usr/lib/gcc/$host/12-posix /usr/$host/lib)
copy_imported_dlls() {
    local added=1 dll folder
    while [ $added -eq 1 ]; do
        added=0
        for dll in $(find "$stage" -iname '*.exe' -o -iname '*.dll' | xargs $host-objdump -p |
            awk '/DLL Name:/ {print $3}' | sort -u); do
            [ -e "$stage/$dll" ] && continue
            for folder in "${dll_folders[@]}"; do
                if [ -e "$folder/$dll" ]; then
                    cp "$folder/$dll" "$stage/"
                    added=1
                    break
                fi
            done
        done
    done
}
copy_imported_dlls
# Qt finds its plug-ins beside the program; the German texts of Qt's own dialogs lie in
# translations\, where the program looks first.
printf '[Paths]\nPrefix = .\nPlugins = .\nTranslations = translations\n' >"$stage/qt.conf"
mkdir -p "$stage/translations"
cp /usr/share/qt6/translations/qtbase_de.qm /usr/share/qt6/translations/qtconnectivity_de.qm "$stage/translations/"
cp "$source_tree/assets/hygrowart.ico" "$stage/assets/"
find "$stage" -iname '*.dll' -exec $host-strip --strip-unneeded {} +
phase "Programmordner"

# ---- 6. The installer ----------------------------------------------------------------------------
if [ $make_installer -eq 1 ]; then
    version=$(sed -n 's/^project(Hygrowart VERSION \([0-9.]*\).*/\1/p' "$source_tree/CMakeLists.txt")
    installer=$build_root/hygrowart-$version-setup.exe
    makensis -V2 -INPUTCHARSET UTF8 -DSTAGE="$stage" -DVERSION="$version" -DOUTFILE="$installer" \
        -DICON="$source_tree/assets/hygrowart.ico" "$source_tree/packaging/windows/hygrowart.nsi"
    phase "Installationsprogramm"
    echo "Installationsprogramm: $installer ($(du -h "$installer" | cut -f1))"
fi
echo "Programmordner: $stage ($(du -sh "$stage" | cut -f1)); Zwischenspeicher: $cache ($(du -sh "$cache" | cut -f1))"
echo "Gesamtzeit: $(($(date +%s) - started)) s"
