#!/usr/bin/env bash
# Throughput of a file transfer between two processes over a socat pty pair: rsxfer (on the
# emulated PC, 128-byte blocks) beside lrzsz's XMODEM (sx -X / rx -X, 128-byte blocks) over the
# same kind of line in the same run. Usage: bench/transfer.sh [MiB] (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."

mib=${1:-4}
# socat and lrzsz: this script installs nothing, it says what is missing.
for program in socat sx rx; do
  command -v "$program" >/dev/null ||
    { echo "$0: missing: $program (install it, e.g. with ./setup.sh --test)" >&2; exit 1; }
done

# An optimised build of its own, so the test build is left as it is.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DRS_BENCH=OFF >/dev/null
cmake --build build-release --target rsxfer >/dev/null
rsxfer=build-release/tools/rsxfer

work=$(mktemp -d /tmp/rsxfer-bench-XXXXXX)
socat_pid=
cleanup() {
  [[ -n $socat_pid ]] && kill "$socat_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

head -c $((mib << 20)) /dev/urandom >"$work/source"
bytes=$(stat -c %s "$work/source")

# shellcheck source=bench/pty_pair.sh
. bench/pty_pair.sh

now() { date +%s.%N; }
# Arithmetic on fractions, with awk: `calc "a / b"`.
calc() { awk "BEGIN { printf \"%.6f\", $1 }"; }

# rsxfer: the receiver first; it has opened the line once its temporary file exists. Both
# runs are timed from the sender's start to the receiver's end.
pty_pair
rm -f "$work/rsxfer.out"
RS232C_LINE=$work/b timeout 300 "$rsxfer" recv -T5 "$work/rsxfer.out" >/dev/null &
receiver=$!
until compgen -G "$work/rsxfer.out.rsxfer-*" >/dev/null; do sleep 0.005; done
start=$(now)
RS232C_LINE=$work/a timeout 300 "$rsxfer" send -T5 "$work/source" >/dev/null &
sender=$!
wait "$receiver"
rsxfer_s=$(calc "$(now) - $start")
wait "$sender"
end_pair
cmp "$work/source" "$work/rsxfer.out"

# lrzsz XMODEM: the receiver opens with NAK, so the sender waits first; a NAK sent before the
# sender has its end open can be lost, and rx only repeats it after ten seconds. rx writes
# only below its working folder and pads the last block, so only the file's length is
# compared. The run is timed to rx's end: rx's last ACK (of EOT) is at times lost as it
# exits, and sx would then repeat its EOT for a minute.
pty_pair
rm -f "$work/rx.out"
timeout 300 sx -X "$work/source" <"$work/a" >"$work/a" 2>"$work/sx.err" &
sender=$!
sleep 0.2
start=$(now)
(cd "$work" && exec timeout 300 rx -X rx.out <b >b 2>rx.err) ||
  { echo "rx failed:"; tail -c 300 "$work/rx.err"; echo; exit 1; }
lrzsz_s=$(calc "$(now) - $start")
sleep 1
kill "$sender" 2>/dev/null || true
wait "$sender" 2>/dev/null || true
end_pair
cmp -n "$bytes" "$work/source" "$work/rx.out"

rate() { calc "$bytes / $1 / 1000000"; }
rsxfer_rate=$(rate "$rsxfer_s")
lrzsz_rate=$(rate "$lrzsz_s")
printf '\n%s MiB (%s bytes) of random data over a socat pty pair\n\n' "$mib" "$bytes"
printf '| %-28s | %8s | %8s |\n' "transfer" "seconds" "MB/s"
printf '|%s|%s|%s|\n' "------------------------------" "----------" "----------"
printf '| %-28s | %8.2f | %8.3f |\n' "rsxfer send / rsxfer recv" "$rsxfer_s" "$rsxfer_rate"
printf '| %-28s | %8.2f | %8.3f |\n' "lrzsz sx -X / rx -X" "$lrzsz_s" "$lrzsz_rate"
printf '\nrsxfer / lrzsz: %.2f\n' "$(calc "$rsxfer_rate / $lrzsz_rate")"
