#!/usr/bin/env bash
# The message link on the cable between two processes, each pair of families (PC-9801, IBM
# type, mixed), beside its floor (the same hand-offs on shared memory alone), three runs each,
# interleaved: min / median / max in kB/s and the ratio of each median to the floor's; then
# the PC-9801 pair with both stations on one core (taskset), where each end's handler waits
# must give the core to the other end's process.
# Usage: bench/cable.sh [runs] (default 3).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
# An optimised build of its own, so the test build is left as it is.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release --target bench_rs232c >/dev/null
bench=build-release/bench/bench_rs232c

rows=("CableHandOffFloor" "CableMessageThroughput/machine:1/mixed:0"
      "CableMessageThroughput/machine:2/mixed:0" "CableMessageThroughput/machine:1/mixed:1")
names=("floor (shared memory)" "PC-9801 to PC-9801" "IBM type to IBM type" "PC-9801 to IBM type")
declare -A figures
for ((run = 0; run < runs; ++run)); do
  for row in "${rows[@]}"; do
    rate=$("$bench" --benchmark_filter="^BM_${row}/real_time\$|^BM_${row}\$" \
             --benchmark_format=csv 2>/dev/null |
           awk -F, 'NR > 1 && $1 ~ /BM_/ { printf "%.1f", $6 / 1000 }')
    figures[$row]+="${rate:-0} "
  done
done

floor_median=
printf '%-24s %10s %10s %10s %8s   (kB/s, %d runs)\n' what min median max ratio "$runs"
for i in "${!rows[@]}"; do
  read -r min median max < <(tr ' ' '\n' <<<"${figures[${rows[$i]}]}" | grep . | sort -g |
                              awk '{ v[NR] = $1 } END { print v[1], v[int((NR + 1) / 2)], v[NR] }')
  [[ -z $floor_median ]] && floor_median=$median
  ratio=$(awk -v m="$median" -v f="$floor_median" 'BEGIN { printf "%.2f", (f > 0 ? m / f : 0) }')
  printf '%-24s %10s %10s %10s %8s\n' "${names[$i]}" "$min" "$median" "$max" "$ratio"
done

core=$(taskset -pc $$ | sed 's/.*: *//; s/[-,].*//')
rate=$(taskset -c "$core" "$bench" --benchmark_filter='^BM_CableMessageThroughput/machine:1/mixed:0/real_time$' \
         --benchmark_format=csv 2>/dev/null | awk -F, 'NR > 1 && $1 ~ /BM_/ { printf "%.1f", $6 / 1000 }')
printf '%-24s %10s   (kB/s, one run on core %s)\n' "PC-9801 pair, one core" "${rate:-0}" "$core"
