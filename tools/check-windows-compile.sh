#!/usr/bin/env bash
# Compiles the Windows-only sources with the MinGW cross compiler, so code that can only run on
# Windows still cannot rot unseen on Linux. Needs only the Windows SDK and the C++ library: the
# platform layer (including the socket calls of the peer receiver) and the program's resource
# file with its icon. Sources that need Qt or other libraries for Windows are not compiled here.
set -euo pipefail
cd "$(dirname "$0")/.."
# The POSIX-thread variant, as the program's build uses: std::thread, std::mutex and the condition
# variables exist only there.
compiler=x86_64-w64-mingw32-g++-posix
command -v "$compiler" >/dev/null || compiler=x86_64-w64-mingw32-g++
resource_compiler=x86_64-w64-mingw32-windres
for tool in "$compiler" "$resource_compiler"; do
    command -v "$tool" >/dev/null || { echo "$tool fehlt (tools/setup.sh installiert ihn)"; exit 1; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
sources=(src/platform/windows/*.cpp)
mkdir -p "$out/src/platform/windows"
# One compiler per core: each source stands alone.
printf '%s\0' "${sources[@]}" | xargs -0 -P "$(nproc)" -I{} \
    "$compiler" -std=c++20 -Wall -Wextra -Wpedantic -Werror -Isrc -c {} -o "$out/{}.o"
echo "${#sources[@]} Windows sources compile"

# The resource file as the Windows build compiles it, with assets/ on the include path; every
# image of the .ico must arrive in it.
"$resource_compiler" -I assets -O coff packaging/windows/hygrowart.rc -o "$out/hygrowart.res.o"
images=$(od -An -tu2 -j4 -N2 assets/hygrowart.ico | tr -d ' ')
compiled=$("$resource_compiler" -J coff -O rc -i "$out/hygrowart.res.o" | grep -c 'RT_ICON')
if [ "$compiled" -ne "$images" ]; then
    echo "packaging/windows/hygrowart.rc: $compiled of $images icon images compiled"
    exit 1
fi
echo "packaging/windows/hygrowart.rc compiles with the $images images of assets/hygrowart.ico"
