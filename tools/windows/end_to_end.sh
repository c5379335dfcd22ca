#!/usr/bin/env bash
# The Windows program from outside, under Wine, as a user gets it: the installer is installed
# silently on two "computers" (two Wine prefixes); on the workshop PC hygrowart.exe --headless
# receives a simulated ESPHome proxy with Noise (hygrowart-proxy-sim.exe) and forwards to the
# central over HTTP and through a shared folder; on the central an e-mail export is imported with
# hygrowart-cli.exe; then both are uninstalled silently, one of them while it runs. Loopback only.
#   tools/windows/end_to_end.sh        (after tools/windows/build.sh, which it runs when needed)
set -euo pipefail
source_tree=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/windows/common.sh
source "$source_tree/tools/windows/common.sh"

version=$(sed -n 's/^project(Hygrowart VERSION \([0-9.]*\).*/\1/p' "$source_tree/CMakeLists.txt")
installer=$build_root/hygrowart-$version-setup.exe
[ -e "$installer" ] || "$source_tree/tools/windows/build.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/hygrowart-windows-e2e.XXXXXX")
background=()
finish() {
    local pid
    for pid in "${background[@]}"; do kill "$pid" 2>/dev/null || true; done
    for computer in zentrale werkstatt; do WINEPREFIX=$work/$computer wineserver -k 2>/dev/null || true; done
    if [ "${KEEP:-0}" = 1 ]; then echo "Bleibt zum Nachsehen: $work"; else rm -rf "$work"; fi
}
trap finish EXIT

failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok     $what"
    else
        echo "FEHLER $what"
        failures=$((failures + 1))
    fi
}
# Waits up to $1 seconds until the command succeeds.
wait_for() {
    local seconds=$1
    shift
    local deadline=$(($(date +%s) + seconds))
    until "$@"; do
        [ "$(date +%s)" -ge $deadline ] && return 1
        sleep 1
    done
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# One Windows computer per Wine prefix; the programs run offscreen and never look for updates.
on() {
    local computer=$1
    shift
    WINEPREFIX=$work/$computer WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEPATH= \
        QT_QPA_PLATFORM=offscreen HYGROWART_UPDATE_URL=http://127.0.0.1:9/version.json wine "$@"
}
user_folder() { echo "$work/$1/drive_c/users/$(id -un)"; }
program_folder() { echo "$(user_folder "$1")/AppData/Local/Programs/Hygrowart"; }
data_folder() { echo "$(user_folder "$1")/AppData/Local/BrackwaldSoftware/Hygrowart"; }
program() { echo 'C:\users\'"$(id -un)"'\AppData\Local\Programs\Hygrowart\'"$1"; }
# At least $3 journal lines of $1 contain the text $2.
journal_has() {
    local file count
    file="$(data_folder "$1")/readings.jsonl"
    count=$( (grep -cF -- "$2" "$file" 2>/dev/null || true) | head -1)
    [ "${count:-0}" -ge "$3" ]
}
ended() { ! kill -0 "$1" 2>/dev/null; }
uninstall_entry_exists() {
    on zentrale reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Hygrowart' >/dev/null 2>&1
}
installed_version_answers() { on zentrale "$(program hygrowart.exe)" --version | grep -q "Hygrowart $version"; }
batch_taken() {
    tr -d ' \n' <"$(data_folder zentrale)/folder-exchange-state.json" 2>/dev/null | grep -q '"processed_batch_ids":\["'
}
batch_in_share() { find "$share" -type f -name '*.json' | grep -q .; }
no_key_in_logs() { ! grep -rqF -- "$key" "$(data_folder werkstatt)/hygrowart.log" "$work/werkstatt.log"; }

echo "Wine-Präfixe in $work"
for computer in zentrale werkstatt; do
    on $computer wineboot --init >/dev/null 2>&1 &
done
wait

# ---- Installation ---------------------------------------------------------------------------
for computer in zentrale werkstatt; do
    on $computer "$installer" /S
    check "$computer: installiert nach %LOCALAPPDATA%\\Programs\\Hygrowart" test -x "$(program_folder $computer)/hygrowart.exe"
done
start_menu="$(user_folder zentrale)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Hygrowart.lnk"
check "Startmenü-Eintrag" test -e "$start_menu"
check "Eintrag unter Apps" uninstall_entry_exists
check "Programmordner vollständig: --version ohne die DLL-Ordner des Baus" installed_version_answers

# ---- Settings: the workshop PC hears the proxy and forwards; the central receives -------------
central_port=$(free_port)
proxy_port=$(free_port)
token=e2e-$(date +%s)-$RANDOM
key=$(python3 -c 'import base64, os; print(base64.b64encode(os.urandom(32)).decode())')
share="$work/freigabe"
mkdir -p "$share" "$(data_folder zentrale)" "$(data_folder werkstatt)"
share_windows=$(windows_path "$share")
cat >"$(data_folder zentrale)/settings.json" <<JSON
{"peer_receiver_enabled": true, "peer_receiver_bind": "127.0.0.1", "peer_receiver_port": $central_port,
 "peer_token": "$token", "folder_exchange_path": "${share_windows//\\/\\\\}", "folder_import_enabled": true,
 "folder_import_interval_minutes": 1}
JSON
cat >"$(data_folder werkstatt)/settings.json" <<JSON
{"scan_interval_seconds": 10, "esphome_proxy_enabled": true, "esphome_proxy_host": "127.0.0.1",
 "esphome_proxy_port": $proxy_port, "esphome_proxy_noise_psk": "$key",
 "peer_sender_enabled": true, "peer_central_url": "http://127.0.0.1:$central_port", "peer_token": "$token",
 "folder_exchange_path": "${share_windows//\\/\\\\}", "folder_export_enabled": true}
JSON

# The simulator is test equipment: it runs from the build's program folder, not the installed one.
on werkstatt "$(windows_path "$stage/hygrowart-proxy-sim.exe")" --port "$proxy_port" --noise-psk "$key" --interval 1 \
    >"$work/proxy.log" 2>&1 &
background+=($!)
on zentrale "$(program hygrowart.exe)" --headless >"$work/zentrale.log" 2>&1 &
central_pid=$!
background+=($central_pid)
on werkstatt "$(program hygrowart.exe)" --headless >"$work/werkstatt.log" 2>&1 &
workshop_pid=$!
background+=($workshop_pid)

check "Werkstatt: Proxy-Messwerte mit Noise im Journal" wait_for 120 journal_has werkstatt '"source":"esphome_proxy"' 3
check "Zentrale: die Messwerte der Werkstatt kommen über HTTP an" wait_for 120 journal_has zentrale '"source":"peer_pc"' 3
check "Schlüssel steht in keinem Protokoll" no_key_in_logs

# The workshop's last export on quitting writes a batch to the share; the central takes it.
on werkstatt "$(program hygrowart.exe)" --quit >/dev/null
check "Werkstatt endet nach --quit" wait_for 20 ended $workshop_pid
check "Stapel in der Freigabe" wait_for 30 batch_in_share
check "Zentrale übernimmt den Stapel aus der Freigabe" wait_for 150 batch_taken
on zentrale "$(program hygrowart.exe)" --quit >/dev/null
check "Zentrale endet nach --quit" wait_for 20 ended $central_pid

# ---- hygrowart-cli.exe import-email on the central ------------------------------------------
export_file="$work/Keller_export_1.csv"
{
    echo "Zeitstempel;Temperatur_Celsius;Relative_Luftfeuchtigkeit"
    for minute in $(seq 0 59); do printf '2024-08-01 10:%02d:00;21,%d;45\n' "$minute" $((minute % 10)); done
} >"$export_file"
on zentrale "$(program hygrowart-cli.exe)" import-email "$(windows_path "$export_file")" >"$work/import.json" 2>"$work/import.err" || true
check "import-email übernimmt 60 Minuten" grep -q '60' "$work/import.json"
on zentrale "$(program hygrowart-cli.exe)" devices >"$work/devices.json" 2>/dev/null || true
check "hygrowart-cli devices nennt das importierte Gerät" grep -q 'Keller' "$work/devices.json"

# ---- Uninstallation: once while the program runs, once after it ended -------------------------
on werkstatt "$(program hygrowart.exe)" --headless >>"$work/werkstatt.log" 2>&1 &
workshop_pid=$!
background+=($workshop_pid)
wait_for 30 grep -q . "$(data_folder werkstatt)/hygrowart.log"
sleep 3
for computer in werkstatt zentrale; do
    # The uninstaller copies itself away and returns at once; it is done when the folder is gone.
    on $computer "$(program uninstall.exe)" /S
    check "$computer: Programmordner entfernt" wait_for 60 test ! -e "$(program_folder $computer)"
    check "$computer: Datenordner bleibt" test -s "$(data_folder $computer)/readings.jsonl"
done
check "Werkstatt: die laufende Instanz wurde beendet" ended $workshop_pid
check "Startmenü-Eintrag entfernt" test ! -e "$start_menu"
check "Eintrag unter Apps entfernt" eval '! uninstall_entry_exists'


if [ $failures -ne 0 ]; then
    echo "$failures Prüfungen fehlgeschlagen (KEEP=1 behält $work)"
    exit 1
fi
echo "Alle Prüfungen bestanden"
