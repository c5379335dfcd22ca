#!/usr/bin/env bash
# The real program (offscreen, its data in a temporary folder) importing from a share that holds
# BATCHES empty batches of one exporter and a 500 MB file (sparse: it takes no disk):
#  1. the time from the start until the main thread has taken every batch (the processed-state
#     file, which the exchange worker saves once per pass, then lists them all), then the quit;
#  2. a share with 200 batches and the same file: the quit 0.3 s after the start, while the first
#     pass runs, and the program's peak resident memory until then.
#
#   bench/bench_folder_program.sh [BUILD] [BATCHES]     (default build/release, 20,000)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
batches=${2:-20000}
program="$PWD/$build/bin/hygrowart"
[ -x "$program" ] || { echo "$program fehlt (cmake --build --preset release)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A data folder, a share with `count` empty batches and the large file; prints the folder.
prepare() {
    local folder="$work/$1" count=$2
    mkdir -p "$folder/daten" "$folder/runtime" "$folder/share/Nebenrechner-11111111-4b7"
    chmod 700 "$folder/runtime"
    python3 - "$folder" "$count" <<'PY'
import json, os, sys
folder, count = sys.argv[1], int(sys.argv[2])
json.dump({"folder_exchange_path": folder + "/share", "folder_import_enabled": True, "scan_interval_seconds": 600},
          open(folder + "/daten/settings.json", "w"))
node = folder + "/share/Nebenrechner-11111111-4b7"
for index in range(count):
    with open("%s/20261201T%06d+0100-%08d.json" % (node, index % 240000, index), "w") as batch:
        batch.write(json.dumps({"protocol": "govee-folder-exchange-v1", "batch_id": "leer-%d" % index,
                                "computer_name": "Nebenrechner", "rows": []}) + "\n")
with open(node + "/20261201T000000+0100-riesig.json", "w") as large:
    large.write("{")
os.truncate(node + "/20261201T000000+0100-riesig.json", 500 * 1024 * 1024)
PY
    echo "$folder"
}

# Runs the program on a prepared folder in the background; sets `pid`.
launch() {
    local folder=$1
    QT_QPA_PLATFORM=offscreen HYGROWART_DATA_DIR="$folder/daten" LOCALAPPDATA="$folder/lokal" \
        XDG_CONFIG_HOME="$folder/config" XDG_DATA_HOME="$folder/xdg" XDG_RUNTIME_DIR="$folder/runtime" \
        HYGROWART_UPDATE_URL=http://127.0.0.1:1/version.json DBUS_SESSION_BUS_ADDRESS= TZ=Europe/Berlin \
        "$program" >"$folder/ausgabe.log" 2>&1 &
    pid=$!
}

quit_and_time() {
    local folder=$1 started ended
    started=$(date +%s.%N)
    QT_QPA_PLATFORM=offscreen HYGROWART_DATA_DIR="$folder/daten" LOCALAPPDATA="$folder/lokal" \
        XDG_CONFIG_HOME="$folder/config" XDG_RUNTIME_DIR="$folder/runtime" "$program" --quit >/dev/null 2>&1 || true
    while kill -0 "$pid" 2>/dev/null; do sleep 0.01; done
    ended=$(date +%s.%N)
    wait "$pid" || true
    echo "$ended - $started" | bc
}

processed() {
    python3 -c "import json,sys; print(len(json.load(open(sys.argv[1]))['processed_batch_ids']))" \
        "$1/daten/folder-exchange-state.json" 2>/dev/null || echo 0
}

folder=$(prepare many "$batches")
started=$(date +%s.%N)
launch "$folder"
deadline=$(($(date +%s) + 600))
while [ "$(processed "$folder")" -lt "$batches" ] && [ "$(date +%s)" -lt "$deadline" ]; do sleep 0.05; done
taken=$(echo "$(date +%s.%N) - $started" | bc)
printf '%-58s %s s\n' "start until all $batches batches are taken" "$taken"
printf '%-58s %s s\n' "then the quit" "$(quit_and_time "$folder")"

folder=$(prepare few 200)
launch "$folder"
for _ in $(seq 1 100); do grep -q "App gestartet" "$folder/daten/hygrowart.log" 2>/dev/null && break; sleep 0.1; done
sleep 0.3
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
printf '%-58s %s s\n' "quit during the first pass, 500 MB file in the share" "$(quit_and_time "$folder")"
printf '%-58s %s MiB\n' "peak resident memory until then" "$((peak / 1024))"
