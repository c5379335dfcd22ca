#!/usr/bin/env bash
# Fails when an object file of the build registers a destructor for a thread_local variable.
# MinGW-w64's GCC 12 keeps thread_locals in emulated TLS, which frees a thread's storage before
# those destructors run, so such a variable corrupts the heap whenever its thread ends. Every
# thread_local of the program is therefore trivially destructible; the compiler emits a call to
# __cxa_thread_atexit for any that is not, on Linux and Windows alike.
#   tools/check-thread-locals.sh NM FOLDER_OR_FILE...   (NM: nm, or x86_64-w64-mingw32-nm)
set -euo pipefail
nm_tool=$1
shift
mapfile -d '' objects < <(find "$@" -type f \( -name '*.o' -o -name '*.obj' -o -name '*.a' \) \
    -not -path '*/CMakeFiles/CMakeScratch/*' -print0)
if [ ${#objects[@]} -eq 0 ]; then
    echo "Keine Objektdateien in $*" >&2
    exit 1
fi
offenders=$(printf '%s\0' "${objects[@]}" | xargs -0 "$nm_tool" -A -u 2>/dev/null | grep -w '__cxa_thread_atexit' |
    sed 's/: *U __cxa_thread_atexit$//; s/:  *U .*//' | sort -u || true)
if [ -n "$offenders" ]; then
    echo "thread_local mit Destruktor (auf Windows unsicher) in:"
    echo "$offenders"
    exit 1
fi
echo "${#objects[@]} Objektdateien ohne thread_local mit Destruktor"
