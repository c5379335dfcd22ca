#!/usr/bin/env bash
# Runs the test suite of the Windows build under Wine:
#   tools/windows/test.sh [CTEST ARGUMENTS…]      e.g. tools/windows/test.sh -R test_database
# Builds the test programs first (tools/windows/build.sh --tests, reusing its cache), then runs
# ctest, which starts every test program through the build's Wine runner. Wine takes the local
# time zone from the machine's /etc/localtime, not from TZ, so as root the run happens in a
# mount namespace of its own in which Europe/Berlin lies over /etc/localtime; the machine's
# zone stays untouched. Qt draws offscreen; Xvfb gives Wine a display for what it opens itself.
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/windows/common.sh
source "$source_tree/tools/windows/common.sh"
jobs=${JOBS:-4}

if [ -z "${HYGROWART_WINDOWS_IN_ZONE:-}" ]; then
    "$source_tree/tools/windows/build.sh" --tests --no-installer
    berlin=/usr/share/zoneinfo/Europe/Berlin
    if [ "$(id -u)" -ne 0 ]; then
        echo "tools/windows/test.sh braucht root (oder sudo) für die Zeitzone Europe/Berlin unter Wine" >&2
        exec sudo --preserve-env HYGROWART_WINDOWS_CACHE="$cache" HYGROWART_WINDOWS_BUILD="$build_root" "$0" "$@"
    fi
    # A wine server started outside would outlive the namespace; end it so the tests start theirs.
    WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
    exec unshare --mount --propagation private env HYGROWART_WINDOWS_IN_ZONE=1 bash -c \
        'mount --bind "$1" "$(readlink -f /etc/localtime)" && shift && exec "$@"' \
        zone "$berlin" "$0" "$@"
fi

export TZ=Europe/Berlin QT_QPA_PLATFORM=offscreen
export WINEPREFIX=$wine_prefix
cd "$build_root/program"
status=0
xvfb-run --auto-servernum --server-args='-screen 0 1280x1024x24' \
    ctest --output-on-failure --timeout 60 -j "$jobs" "$@" || status=$?
WINEPREFIX=$wine_prefix wineserver -k 2>/dev/null || true
exit $status
