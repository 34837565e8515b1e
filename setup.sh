#!/usr/bin/env bash
# Installs from Debian's packages what this project needs and the machine lacks, and nothing
# else: ./setup.sh for building and running the programs, ./setup.sh --test also for every test
# (the sanitizer and fuzz builds' compiler, and the third-party peers the process tests run).
# Works as root or through sudo; on a machine that has it all it installs nothing.
set -euo pipefail

build=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev)
# The peers: pySerial's RFC 2217 server and client, socat's ptys, lrzsz as the transfer yardstick,
# ser2net, tio and picocom beside rsterm, tshark and sigrok-cli that read the captures, umockdev
# that records and replays a device, tmux that drives a terminal, mandoc that lints the manual
# pages. The sanitizers' runtime follows: the one of the clang installed.
test=(clang tmux socat python3-serial lrzsz ser2net tio picocom tshark sigrok-cli umockdev mandoc)

case "${1:-}" in
  "") wanted=("${build[@]}") ;;
  --test) wanted=("${build[@]}" "${test[@]}") ;;
  *) echo "usage: ./setup.sh [--test]" >&2; exit 2 ;;
esac

# Installs those of the packages given that are not installed yet.
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0

  echo "setup.sh: installing ${missing[*]}" >&2
  local as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "setup.sh: need root or sudo to install ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  # tshark asks whether non-root users may capture; the answer is no, and it must not ask.
  echo "wireshark-common wireshark-common/install-setuid boolean false" | "${as_root[@]}" debconf-set-selections
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

install_missing "${wanted[@]}"
if [[ ${1:-} == --test ]]; then
  install_missing "libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
fi
