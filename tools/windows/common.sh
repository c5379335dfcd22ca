# Folders and the Wine runner shared by tools/windows/build.sh, test.sh and end_to_end.sh.
# Sourced with $source_tree set to the source tree.
cache=${HYGROWART_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/hygrowart-windows}
prefix=$cache/x86_64-w64-mingw32
build_root=${HYGROWART_WINDOWS_BUILD:-$source_tree/build/windows}
stage=$build_root/Hygrowart
wine_runner=$build_root/wine-run.sh
wine_prefix=${WINEPREFIX:-$build_root/wine}

# Z:\… as Wine sees a folder of this machine.
windows_path() { printf 'Z:%s' "$1" | tr / '\\'; }

# The CMAKE_CROSSCOMPILING_EMULATOR of the build: starts a Windows program under Wine with Qt's
# and the libraries' DLLs on its search path, without Wine's Mono and Gecko downloads, and with
# the update check pointed at a closed loopback port.
write_wine_runner() {
    mkdir -p "$build_root"
    local dll_path
    dll_path="$(windows_path "$prefix/bin");$(windows_path /usr/lib/gcc/x86_64-w64-mingw32/12-posix)"
    dll_path="$dll_path;$(windows_path /usr/x86_64-w64-mingw32/lib)"
    cat >"$wine_runner" <<RUNNER
#!/usr/bin/env bash
# Runs a Windows program of this build under Wine (written by tools/windows/build.sh).
export WINEPREFIX=\${WINEPREFIX:-$wine_prefix}
export WINEDLLOVERRIDES=\${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEDEBUG=\${WINEDEBUG:--all}
export WINEPATH='$dll_path'
export HYGROWART_UPDATE_URL=\${HYGROWART_UPDATE_URL:-http://127.0.0.1:9/manifest.json}
exec wine "\$@"
RUNNER
    chmod +x "$wine_runner"
}
