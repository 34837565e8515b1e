#!/usr/bin/env bash
# The installed package as a user meets it, one case per call: package_test.sh CASE BUILD
# SOURCE WORK. `install` installs BUILD into WORK/prefix (the fixture of the others); the
# build cases build the examples on it (with CMake or pkg-config, shared or static) and run
# them against the built-in unit, a pty, RFC 2217 and a cable; `headers` compiles each public
# header alone as C and C++ and runs the DOS names; `deb` compares the Debian package with the
# install; `man` lints the library's pages. Status 77 is a skip: a peer is not installed (with
# CI set, that fails instead).
set -euo pipefail

case_name=$1 build=$2 source=$3 work=$4
prefix=$work/prefix
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
unset RS232C_LINE RS232C_TRACE RS232C_CLOCK_SCALE RS232C_CONSOLE

fail() { echo "FAIL: $*" >&2; exit 1; }
require() {  # PROGRAM PACKAGE
  command -v "$1" >/dev/null && return 0
  [[ -n ${CI:-} ]] && fail "Debian package $2 is needed: run ./setup.sh --test"
  echo "SKIPPED: Debian package $2 is not installed: ./setup.sh --test"
  exit 77
}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/rs232c-package.XXXXXX")
pids=()
served=
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

# Starts `unitsim ARGS...` in the background; `served` is then what it serves: a pty's path
# or the port it listens on.
start_unitsim() {
  local log=$scratch/unitsim.$RANDOM
  "$prefix/bin/unitsim" "$@" >/dev/null 2>"$log" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q 'serving\|listening' "$log"; then
      served=$(sed -n 's/.*serving \(.*\)/\1/p; s/.*listening on .*:\([0-9]*\)$/\1/p' "$log")
      return
    fi
    sleep 0.05
  done
  fail "unitsim $* did not start: $(cat "$log")"
}

expect_output() {  # TEXT FILE
  grep -qF -- "$1" "$2" || fail "'$1' not in the output: $(cat "$2")"
}

# The examples in DIR against every line they are meant for. LIBRARY: shared or static.
run_examples() {
  local dir=$1 library=$2 out=$scratch/out err=$scratch/err
  local libraries
  libraries=$(ldd "$dir/unit_results")
  if [[ $library == shared ]]; then
    [[ $libraries == *"librs232c.so.2 => "* ]] || fail "not linked to librs232c.so.2"
  else
    [[ $libraries != *librs232c* ]] || fail "linked to the shared library"
  fi

  timeout 30 "$dir/unit_results" >"$out"
  expect_output "result 1: 120 340 87" "$out"
  expect_output "result 3: 300 45 92" "$out"

  local status=0
  RS232C_LINE=/nonexistent/tty timeout 30 "$dir/unit_results" >"$out" 2>"$err" || status=$?
  [[ $status == 1 ]] || fail "a line that cannot be opened ended with status $status"
  [[ $(cat "$err") == "unit_results: line '/nonexistent/tty': cannot open: No such file or directory" ]] ||
    fail "the message of a line that cannot be opened: $(cat "$err")"

  start_unitsim pty
  RS232C_LINE=$served timeout 30 "$dir/unit_results" >"$out"
  expect_output "result 2: 95 210 64" "$out"

  timeout 30 "$dir/dos_uart" >"$out"
  expect_output "120 340 87!>E" "$out"
  start_unitsim pty
  RS232C_LINE=$served timeout 30 "$dir/dos_uart" >"$out"
  expect_output "120 340 87!>E" "$out"
  start_unitsim listen:0 --rfc2217
  RS232C_LINE=rfc2217:127.0.0.1:$served timeout 30 "$dir/dos_uart" >"$out"
  expect_output "120 340 87!>E" "$out"

  require socat socat
  head -c 5000 /dev/urandom >"$scratch/file.bin"
  socat "pty,raw,echo=0,link=$scratch/a" "pty,raw,echo=0,link=$scratch/b" &
  pids+=($!)
  for _ in $(seq 100); do [[ -e $scratch/b ]] && break; sleep 0.05; done
  RS232C_LINE=$scratch/b timeout 60 "$prefix/bin/rsxfer" recv -B19200 "$scratch/copy.bin" >/dev/null &
  local receiver=$!
  # The sender's ENQ goes out once: the receiver must hold its line first (it drops what came
  # before its open).
  local target descriptors
  target=$(readlink -f "$scratch/b")
  for _ in $(seq 200); do
    descriptors=$(for pid in $(pgrep -P "$receiver"); do ls -l "/proc/$pid/fd"; done 2>/dev/null)
    [[ $descriptors == *"-> $target"* ]] && break
    sleep 0.05
  done
  sleep 0.2
  RS232C_LINE=$scratch/a timeout 60 "$dir/send_file" "$scratch/file.bin" 2>"$err" ||
    fail "send_file: $(cat "$err")"
  wait "$receiver" || fail "rsxfer recv failed"
  cmp "$scratch/file.bin" "$scratch/copy.bin" || fail "the file arrived changed"
  expect_output "sent 5000 of 5000 bytes (100 %)" "$err"

  RS232C_LINE=cable:$scratch/cable:A timeout 60 "$dir/link_station" 1 1 >"$out" &
  local station=$!
  for _ in $(seq 100); do grep -q waiting "$out" && break; sleep 0.05; done
  RS232C_LINE=cable:$scratch/cable:B timeout 30 "$prefix/bin/rslink" --station 2 send --to 1 \
    --text hello 2>/dev/null || fail "rslink send to the station failed"
  RS232C_LINE=cable:$scratch/cable:B timeout 40 "$prefix/bin/rslink" --station 2 recv \
    --timeout 30 --out "$scratch" >/dev/null 2>&1 || fail "no answer from the station"
  wait "$station" || fail "link_station failed: $(cat "$out")"
  expect_output "from 2: hello" "$out"
  [[ $(cat "$scratch/1.data") == "got 5 bytes" ]] || fail "the answer: $(cat "$scratch/1.data")"
}

build_with_pkg_config() {  # DIR FLAGS...
  local dir=$1
  shift
  mkdir -p "$dir"
  for example in unit_results send_file link_station; do
    cc -Wall -Wextra -Werror -o "$dir/$example" "$source/examples/$example.c" "$@"
  done
}

case $case_name in
  install)
    rm -rf "$work"
    mkdir -p "$work"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    programs=$(cd "$prefix/bin" && echo *)
    [[ $programs == "qsample1 rslink rsterm rstrace rsxfer unitsim" ]] ||
      fail "bin holds $programs, not the six programs"
    for file in lib/librs232c.a lib/librs232c.so.2 include/rs232c/serial.h include/rs232c/comm.h \
      include/rs232c/transfer.h include/rs232c/link.h include/rs232c/platform.h \
      include/rs232c/dos.h include/rs232c/conio.h lib/pkgconfig/rs232c.pc \
      lib/cmake/rs232c/rs232cConfig.cmake share/man/man3/rs232c.3 share/man/man7/rs232c.7; do
      [[ -e $prefix/$file ]] || fail "$file not installed"
    done
    [[ $(readlink "$prefix/lib/librs232c.so") == librs232c.so.2 ]] || fail "librs232c.so is no link"
    [[ $(objdump -p "$prefix/lib/librs232c.so.2") =~ SONAME\ +librs232c\.so\.2$'\n' ]] ||
      fail "the soname is not librs232c.so.2"
    # The shared library exports what the headers declare, and nothing of the machine.
    for header in "$prefix"/include/rs232c/{serial,comm,transfer,link,platform}.h; do
      grep -v '^static' "$header" | sed -n 's/^[a-zA-Z][a-zA-Z0-9_ ]*[ *]\([a-z_0-9]*\)(.*/\1/p'
      sed -n 's/^extern [^"(]*[ *]\([a-z_0-9]*\)\(\[.*\]\)\{0,1\};$/\1/p' "$header"
    done | grep . | sort >"$scratch/declared"
    nm -D --defined-only "$prefix/lib/librs232c.so.2" | awk '{ print $3 }' | sed 's/@.*//' |
      grep -vx 'RS232C_2' | sort >"$scratch/exported"
    diff "$scratch/declared" "$scratch/exported" || fail "exported and declared names differ"
    if (cd "$prefix" && find .) | grep -Ei 'test|bench|fuzz|gtest|gmock'; then
      fail "tests, benchmarks or fuzz targets installed"
    fi
    ;;
  cmake_shared | cmake_static)
    static=OFF
    [[ $case_name == cmake_static ]] && static=ON
    cmake -S "$source/examples" -B "$scratch/build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
      -DRS232C_USE_STATIC_LIBS=$static -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" >/dev/null
    cmake --build "$scratch/build" >/dev/null
    run_examples "$scratch/build" "${case_name#cmake_}"
    ;;
  pkg_config_shared)
    # shellcheck disable=SC2046
    build_with_pkg_config "$scratch/bin" $(pkg-config --cflags --libs rs232c)
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror -o "$scratch/bin/dos_uart" "$source/examples/dos_uart.c" \
      $(pkg-config --cflags --libs rs232c-dos)
    export LD_LIBRARY_PATH=$prefix/lib
    run_examples "$scratch/bin" shared
    ;;
  pkg_config_static)
    # A prefix with the archive alone: --static must name all that it needs.
    cp -a "$prefix" "$scratch/prefix"
    rm "$scratch/prefix"/lib/librs232c.so*
    export PKG_CONFIG_PATH=$scratch/prefix/lib/pkgconfig
    # shellcheck disable=SC2046
    build_with_pkg_config "$scratch/bin" $(pkg-config --cflags --libs --static rs232c)
    # shellcheck disable=SC2046
    cc -Wall -Wextra -Werror -o "$scratch/bin/dos_uart" "$source/examples/dos_uart.c" \
      $(pkg-config --cflags --libs --static rs232c-dos)
    run_examples "$scratch/bin" static
    ;;
  headers)
    for header in serial comm transfer link platform dos conio; do
      echo "#include <rs232c/$header.h>" >"$scratch/$header.c"
      cp "$scratch/$header.c" "$scratch/$header.cpp"
      for standard in c99 c11 c17; do
        cc -std=$standard -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" \
          -c "$scratch/$header.c" -o /dev/null || fail "rs232c/$header.h as $standard"
      done
      for standard in c++11 c++17 c++20; do
        c++ -std=$standard -pedantic-errors -Wall -Wextra -Werror -I"$prefix/include" \
          -c "$scratch/$header.cpp" -o /dev/null || fail "rs232c/$header.h as $standard"
      done
    done
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Wextra -Werror -o "$scratch/dos_names" "$source/tests/package/dos_names.c" \
      $(pkg-config --cflags --libs rs232c-dos)
    # shellcheck disable=SC2046
    c++ -x c++ -Wall -Wextra -Werror -o "$scratch/dos_names_cxx" \
      "$source/tests/package/dos_names.c" $(pkg-config --cflags --libs rs232c-dos)
    LD_LIBRARY_PATH=$prefix/lib RS232C_CLOCK_SCALE=100 timeout 30 "$scratch/dos_names" </dev/null
    LD_LIBRARY_PATH=$prefix/lib RS232C_CLOCK_SCALE=100 timeout 30 "$scratch/dos_names_cxx" </dev/null
    ;;
  deb)
    require dpkg-deb dpkg
    (cd "$build" && cpack -G DEB -B "$scratch/deb" >/dev/null)
    deb=$(ls "$scratch"/deb/*.deb)
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort >"$scratch/deb.list"
    (cd "$prefix" && find . ! -type d | sed 's|^\./||' | sort) >"$scratch/install.list"
    diff "$scratch/install.list" "$scratch/deb.list" || fail "the package and the install differ"
    ;;
  man)
    require mandoc mandoc
    for page in "$prefix/share/man/man3/rs232c.3" "$prefix/share/man/man7/rs232c.7"; do
      lint=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc: $lint"
      [[ -z $lint ]] || fail "mandoc: $lint"
      warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
      [[ -z $warnings ]] || fail "man: $warnings"
    done
    # Every function the headers declare has its entry.
    grep -E '^\.(B|BR|TQ) ' "$prefix/share/man/man3/rs232c.3" | tr -d '"' | tr ' ' '\n' \
      >"$scratch/entries"
    for name in $(sed -n 's/^[a-zA-Z][a-zA-Z0-9_ ]*[ *]\([a-z_0-9]*\)(.*/\1/p' \
      "$prefix"/include/rs232c/{serial,comm,transfer,link,platform}.h | sort -u); do
      grep -qx "$name" "$scratch/entries" || fail "rs232c(3) has no entry for $name"
    done
    for setting in RS232C_LINE RS232C_TRACE RS232C_CLOCK_SCALE RS232C_CONSOLE; do
      grep -q "^\.B $setting\$" "$prefix/share/man/man7/rs232c.7" || fail "rs232c(7) lacks $setting"
    done
    ;;
  *) fail "unknown case $case_name" ;;
esac
