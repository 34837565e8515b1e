#!/usr/bin/env bash
# Paced lines: a file transfer between two rsxfer processes over a socat pty pair whose ends
# are both paced at 19200 baud 8N1, as data bytes per second over the line's raw byte rate
# (the protocol's limit is 128 data bytes per 135 line bytes: a 134-byte frame and its ACK),
# and the qsample1 dialogue with the built-in unit on a paced line at 1200 and 19200 baud,
# its wall time beside the bytes on the wire divided by the byte rate.
# Usage: bench/paced.sh [KiB] (default 256).
set -euo pipefail
cd "$(dirname "$0")/.."

kib=${1:-256}
# socat: this script installs nothing, it says what is missing.
for program in socat; do
  command -v "$program" >/dev/null ||
    { echo "$0: missing: $program (install it, e.g. with ./setup.sh --test)" >&2; exit 1; }
done

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DRS_BENCH=OFF >/dev/null
cmake --build build-release --target rsxfer qsample1 >/dev/null
rsxfer=build-release/tools/rsxfer
qsample1=build-release/app/qsample1

work=$(mktemp -d /tmp/paced-bench-XXXXXX)
socat_pid=
cleanup() {
  [[ -n $socat_pid ]] && kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.4f\", $1 }"; }

# 19200 baud is what both families' divisors give exactly (PC-9801: 2.4576 MHz / 16 / 8;
# IBM type: 115200 / 6); a byte of 8N1 is 10 bits.
baud=19200
byte_rate=$(calc "$baud / 10")
limit=$(calc "128 / 135")

head -c $((kib << 10)) /dev/urandom >"$work/source"
bytes=$(stat -c %s "$work/source")
socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" &
socat_pid=$!
for _ in $(seq 500); do
  [[ -e $work/a && -e $work/b ]] && break
  sleep 0.01
done
RS232C_LINE="[paced]$work/b" timeout 600 "$rsxfer" recv -B$baud -T5 "$work/out" >/dev/null &
receiver=$!
until compgen -G "$work/out.rsxfer-*" >/dev/null; do sleep 0.005; done
start=$(now)
RS232C_LINE="[paced]$work/a" timeout 600 "$rsxfer" send -B$baud -T5 "$work/source" >/dev/null &
sender=$!
wait "$receiver"
seconds=$(calc "$(now) - $start")
wait "$sender"
cmp "$work/source" "$work/out"
data_rate=$(calc "$bytes / $seconds")
efficiency=$(calc "$data_rate / $byte_rate")
echo "paced transfer: $bytes bytes at $baud baud in $seconds s: $data_rate data bytes/s over" \
  "$byte_rate raw bytes/s = $efficiency (limit $limit, target $(calc "0.9 * $limit")," \
  "$(calc "$efficiency / $limit") of the limit)"

# The dialogue: every byte both ways is a line of the trace.
for b in 1200 19200; do
  rm -f "$work/trace"
  start=$(now)
  RS232C_LINE='[paced]sim' RS232C_TRACE="$work/trace" "$qsample1" -B$b </dev/null >/dev/null
  seconds=$(calc "$(now) - $start")
  wire=$(grep -cE ' (TX|RX) [0-9A-F]{2} ' "$work/trace")
  echo "qsample1 dialogue at $b baud: $seconds s wall; $wire bytes on the wire /" \
    "$(calc "$b / 10") bytes/s = $(calc "$wire * 10 / $b") s (both ways; they overlap)"
done
