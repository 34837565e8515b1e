#!/usr/bin/env bash
# rstrace's resident memory over a large text trace: the timeline, --decode, --summary and
# each -o form read the trace an event at a time, so the peak stays flat whatever its size.
# And unitsim --replay of the same trace: from the file, read again as it plays (the peak once
# it serves); through a FIFO, held up to its bound (64 MiB) and refused as soon as it passes.
# The trace is made up of the library's dialogue repeated (a command, its echo and answer,
# a prompt), both directions, as a session would write it.
# Usage: bench/trace_memory.sh [MiB] (default 300). Needs GNU time (/usr/bin/time).
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-300}
if [[ ! -x /usr/bin/time ]]; then
  echo "trace_memory: needs GNU time (/usr/bin/time; Debian package 'time')" >&2
  exit 1
fi
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DRS_BENCH=OFF >/dev/null
cmake --build build-release --target rstrace unitsim >/dev/null
rstrace=build-release/tools/rstrace
unitsim=build-release/unitsim/unitsim

work=$(mktemp -d /tmp/trace-memory-XXXXXX)
trap 'rm -rf "$work"' EXIT
trace=$work/big.trace
awk -v limit=$((mib * 1024 * 1024)) '
# One byte a millisecond in direction `dir`, each hex byte of `bytes` a line.
function bytes_at(dir, bytes,   n, b, i, line) {
  n = split(bytes, b, " ")
  for (i = 1; i <= n; i++) {
    us += 1000
    line = sprintf("%02d:%02d:%02d.%06d %s %s  .", int(us / 3600e6) % 24, int(us / 60e6) % 60,
                   int(us / 1e6) % 60, us % 1000000, dir, b[i])
    print line; size += length(line) + 1
  }
}
BEGIN {
  print "# line sim"; print "# date 2026-12-24 +0000"
  us = 0; size = 0
  while (size < limit) {
    bytes_at("TX", "47 53 20 30 0D")
    bytes_at("RX", "47 53 20 30 0D 0A 31 32 0D 0A 21 3E")
    us += 20000
  }
}' >"$trace"
echo "trace: $(stat -c %s "$trace") bytes"

peak() {  # the command's peak resident set, in KiB
  /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>"$work/err" || true
  tail -n 1 "$work/rss"
}
printf '%-22s %10s\n' form 'peak KiB'
printf '%-22s %10s\n' timeline "$(peak "$rstrace" "$trace")"
printf '%-22s %10s\n' --decode "$(peak "$rstrace" --decode "$trace")"
printf '%-22s %10s\n' --summary "$(peak "$rstrace" --summary "$trace")"
for form in pcapng vcd script; do
  printf '%-22s %10s\n' "-o .$form" "$(peak "$rstrace" -o "$work/out.$form" "$trace")"
  rm -f "$work/out.$form"
done
"$unitsim" --replay "$trace" pty 2>"$work/serving" &
unitsim_pid=$!
for _ in $(seq 600); do grep -q serving "$work/serving" && break; sleep 0.1; done
printf '%-22s %10s  %s\n' "unitsim --replay FILE" \
  "$(awk '/VmHWM/ { print $2 }' /proc/$unitsim_pid/status)" "$(head -n 1 "$work/serving")"
kill $unitsim_pid
wait $unitsim_pid 2>/dev/null || true
mkfifo "$work/fifo"
cat "$trace" >"$work/fifo" 2>/dev/null &
printf '%-22s %10s  %s\n' "unitsim --replay FIFO" "$(peak "$unitsim" --replay "$work/fifo" pty)" \
  "$(head -n 1 "$work/err")"
wait || true
