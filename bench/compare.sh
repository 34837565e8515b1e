#!/usr/bin/env bash
# Each row beside its anchor in the same run, the two interleaved, three times: min / median /
# max of each and the ratio of the medians, with the target the row is held to.
#
#   stream    rsterm's CPU receiving 960 B/s in single bytes on a pty, beside tio (<= 2);
#             its screen thrown away, and (stream_tty) shown on a terminal
#   transfer  4 MiB over a socat pty pair, rsxfer beside lrzsz sx -X / rx -X: the time
#             (<= 1.0) and the CPU of each side (<= 3)
#   syscalls  system calls per 128-byte block of a 1 MiB rsxfer transfer, sender and
#             receiver (strace -c; <= 24 each, no anchor)
#   burst     a 1 MiB burst shown, rsterm beside picocom, MB/s (>= 0.5)
#   echo      an echo over a pty after a 5 ms quiet gap and back to back, p50, the emulated
#             PC beside a loop blocked in read(), the two taking turns in one run (<= 1.2;
#             <= 1.1)
#   qsample1  a whole qsample1 run beside /bin/true, wall time (<= 1.5)
#
# A row is a function row_NAME; ROWS lists them in order (a row of another part is added
# beside these). It installs nothing: it says what is missing and stops.
# Usage: bench/compare.sh [ROW...] (default: all).
set -euo pipefail
cd "$(dirname "$0")/.."

ROWS=(stream stream_tty transfer syscalls burst echo qsample1)
RUNS=3

missing=()
for program in cmake ninja python3 socat tio picocom sx rx strace; do
  command -v "$program" >/dev/null || missing+=("$program")
done
if ((${#missing[@]} > 0)); then
  echo "compare.sh: missing: ${missing[*]} (install them, e.g. with ./setup.sh --test)" >&2
  exit 1
fi

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRS_BENCH=ON >/dev/null
cmake --build "$build" --target rsterm rsxfer qsample1 bench_rs232c bench_programs >/dev/null
rsterm=$build/tools/rsterm
rsxfer=$build/tools/rsxfer

work=$(mktemp -d /tmp/compare-bench-XXXXXX)
socat_pid=
cleanup() {
  [[ -n $socat_pid ]] && kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
# "min / median / max" of the numbers given.
spread() {
  printf '%s\n' "$@" | sort -g |
    awk '{ v[NR] = $1 } END { printf "%.3f / %.3f / %.3f", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# One line of the table: what, unit, the row's figures, the anchor's, the target.
line() {
  local what=$1 unit=$2 target=$3
  local -n figures=$4 anchors=$5
  printf '| %-34s | %-8s | %-27s | %-27s | %6s | %-7s |\n' "$what" "$unit" \
    "$(spread "${figures[@]}")" "$(spread "${anchors[@]}")" \
    "$(calc "$(median "${figures[@]}") / $(median "${anchors[@]}")")" "$target"
}
# A line with no anchor.
alone() {
  local what=$1 unit=$2 target=$3
  local -n figures=$4
  printf '| %-34s | %-8s | %-27s | %-27s | %6s | %-7s |\n' "$what" "$unit" \
    "$(spread "${figures[@]}")" "-" "-" "$target"
}

# shellcheck source=bench/pty_pair.sh
. bench/pty_pair.sh
now() { date +%s.%N; }
# CPU seconds of a finished command, from GNU time's file.
cpu_of() { awk '{ print $1 + $2 }' "$1"; }
timed() {
  local out=$1
  shift
  python3 -c 'import os, subprocess, sys
p = subprocess.Popen(sys.argv[2:])
_, status, u = os.wait4(p.pid, 0)
open(sys.argv[1], "w").write(f"{u.ru_utime} {u.ru_stime}\n")
sys.exit(os.waitstatus_to_exitcode(status))' "$out" "$@"
}

# rsterm beside tio on the stream, with stream_cpu.py's further words ($2...) for both.
stream_row() {
  local what=$1 ours=() theirs=()
  shift
  for _ in $(seq $RUNS); do
    ours+=("$(python3 bench/stream_cpu.py 960 10 "$@" "$rsterm" --line '{line}')")
    theirs+=("$(python3 bench/stream_cpu.py 960 10 "$@" tio '{line}')")
  done
  line "$what" "% core" "<= 2" ours theirs
}
row_stream() { stream_row "stream 960 B/s, rsterm / tio"; }
row_stream_tty() { stream_row "  shown on a terminal" --screen-tty; }

# One rsxfer transfer of $work/source; sets xfer_s, send_cpu, recv_cpu.
rsxfer_once() {
  pty_pair
  rm -f "$work/rsxfer.out"
  RS232C_LINE=$work/b timed "$work/recv.cpu" "$rsxfer" recv -T5 "$work/rsxfer.out" >/dev/null &
  local receiver=$!
  until compgen -G "$work/rsxfer.out.rsxfer-*" >/dev/null; do sleep 0.005; done
  local start
  start=$(now)
  RS232C_LINE=$work/a timed "$work/send.cpu" "$rsxfer" send -T5 "$work/source" >/dev/null
  wait "$receiver"
  xfer_s=$(calc "$(now) - $start")
  end_pair
  cmp -s "$work/source" "$work/rsxfer.out" ||
    { echo "compare.sh: rsxfer's file differs" >&2; exit 1; }
  send_cpu=$(cpu_of "$work/send.cpu")
  recv_cpu=$(cpu_of "$work/recv.cpu")
}

# The same with lrzsz: rx opens with NAK, so sx waits first; timed to rx's end (its last ACK,
# of EOT, is at times lost as it exits, and sx would then repeat its EOT for a minute).
lrzsz_once() {
  pty_pair
  rm -f "$work/rx.out"
  timed "$work/send.cpu" sx -X "$work/source" <"$work/a" >"$work/a" 2>/dev/null &
  local sender=$!
  sleep 0.2
  local start
  start=$(now)
  (cd "$work" && timed "$work/recv.cpu" rx -X rx.out <b >b 2>/dev/null)
  xfer_s=$(calc "$(now) - $start")
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
  end_pair
  cmp -s -n "$(stat -c %s "$work/source")" "$work/source" "$work/rx.out" ||
    { echo "compare.sh: lrzsz's file differs" >&2; exit 1; }
  send_cpu=$(cpu_of "$work/send.cpu")
  recv_cpu=$(cpu_of "$work/recv.cpu")
}

row_transfer() {
  head -c $((4 << 20)) /dev/urandom >"$work/source"
  local ours=() theirs=() ours_send=() theirs_send=() ours_recv=() theirs_recv=()
  for _ in $(seq $RUNS); do
    rsxfer_once
    ours+=("$xfer_s") ours_send+=("$send_cpu") ours_recv+=("$recv_cpu")
    lrzsz_once
    theirs+=("$xfer_s") theirs_send+=("$send_cpu") theirs_recv+=("$recv_cpu")
  done
  line "4 MiB transfer, rsxfer / lrzsz" "s" "<= 1.0" ours theirs
  line "  CPU of the sender" "s" "<= 3" ours_send theirs_send
  line "  CPU of the receiver" "s" "<= 3" ours_recv theirs_recv
}

row_syscalls() {
  head -c $((1 << 20)) /dev/urandom >"$work/source"
  local blocks=$(((1 << 20) / 128)) sender=() receiver=()
  for _ in $(seq $RUNS); do
    pty_pair
    rm -f "$work/rsxfer.out"
    RS232C_LINE=$work/b strace -f -c -o "$work/recv.st" "$rsxfer" recv -T5 "$work/rsxfer.out" \
      >/dev/null 2>&1 &
    local receiver_pid=$!
    until compgen -G "$work/rsxfer.out.rsxfer-*" >/dev/null; do sleep 0.005; done
    RS232C_LINE=$work/a strace -f -c -o "$work/send.st" "$rsxfer" send -T5 "$work/source" \
      >/dev/null 2>&1
    wait "$receiver_pid"
    end_pair
    sender+=("$(awk -v b=$blocks '$NF == "total" { print $4 / b }' "$work/send.st")")
    receiver+=("$(awk -v b=$blocks '$NF == "total" { print $4 / b }' "$work/recv.st")")
  done
  alone "system calls per block, sender" "calls" "<= 24" sender
  alone "system calls per block, receiver" "calls" "<= 24" receiver
}

row_burst() {
  local ours=() theirs=()
  for _ in $(seq $RUNS); do
    ours+=("$(python3 bench/burst_rate.py $((1 << 20)) "$rsterm" -B19200 --line '{line}')")
    theirs+=("$(python3 bench/burst_rate.py $((1 << 20)) picocom -q -b 19200 '{line}')")
  done
  line "1 MiB burst shown, rsterm / picocom" "MB/s" ">= 0.5" ours theirs
}

# Fields of the first result of one of BENCH's cases, from one run, on one line:
# bench_json BENCH FILTER FIELD...
bench_json() {
  local bench=$1 filter=$2
  shift 2
  "$build/bench/$bench" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null |
    python3 -c 'import json, sys
result = json.load(sys.stdin)["benchmarks"][0]
print(*(result[field] for field in sys.argv[1:]))' "$@"
}
# Mean wall milliseconds of one of the whole-process benchmarks.
wall_ms() { bench_json bench_programs "$1" real_time; }

# The two echoes take turns inside one run (the reaction benchmark's side-by-side case), so
# each pair of medians is taken under the same conditions of the host.
row_echo() {
  local gap=() gap_read=() next=() next_read=() ours theirs
  for _ in $(seq $RUNS); do
    read -r ours theirs < <(bench_json bench_rs232c 'BM_ReactionSideBySide/gap_us:5000/' \
                              p50_us p50_read_us)
    gap+=("$ours")
    gap_read+=("$theirs")
    read -r ours theirs < <(bench_json bench_rs232c 'BM_ReactionSideBySide/gap_us:0/' \
                              p50_us p50_read_us)
    next+=("$ours")
    next_read+=("$theirs")
  done
  line "echo after 5 ms, emulated / read()" "us p50" "<= 1.2" gap gap_read
  line "echo back to back" "us p50" "<= 1.1" next next_read
}

row_qsample1() {
  local ours=() theirs=()
  for _ in $(seq $RUNS); do
    ours+=("$(wall_ms BM_Qsample1WholeRun)")
    theirs+=("$(wall_ms BM_BinTrue)")
  done
  line "qsample1 run / /bin/true" "ms" "<= 1.5" ours theirs
}

printf '| %-34s | %-8s | %-27s | %-27s | %6s | %-7s |\n' "row" "unit" \
  "this project min/med/max" "anchor min/med/max" "ratio" "target"
printf '|%s|%s|%s|%s|%s|%s|\n' "------------------------------------" "----------" \
  "-----------------------------" "-----------------------------" "--------" "---------"
selected=("$@")
((${#selected[@]} > 0)) || selected=("${ROWS[@]}")
for row in "${selected[@]}"; do
  "row_$row"
done
