# A fresh raw socat pty pair linked at $work/a and $work/b, for the benchmark scripts that
# source this file (they set `work` and end the pair with end_pair).
pty_pair() {
  rm -f "$work/a" "$work/b"
  socat pty,raw,echo=0,link="$work/a" pty,raw,echo=0,link="$work/b" &
  socat_pid=$!
  for _ in $(seq 500); do
    [[ -e $work/a && -e $work/b ]] && return
    sleep 0.01
  done
  echo "$(basename "$0"): socat made no pty pair" >&2
  exit 1
}

end_pair() {
  kill "$socat_pid" 2>/dev/null || true
  wait "$socat_pid" 2>/dev/null || true
  socat_pid=
}
