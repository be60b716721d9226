#!/usr/bin/env bash
# Runs scripts/try.sh as a newcomer would, Ctrl+C included, against the
# programs this build made: the script's own install-deps.sh and cmake calls
# are replaced by ones that do nothing, so nothing is installed or built here.
#
#   try_script_test.sh SOURCE_DIR VELNORCLIENT VELNOR_STANDIN
#
# Each case runs try.sh in a session of its own with TMPDIR pointing at an
# empty directory and checks: its exit status, that the banner shows the
# domain key masked and the key shows nowhere in the output, that TMPDIR is
# left empty, and that no process of the session is left running.
set -euo pipefail
src=$1 client=$2 standin=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/release" "$work/bin"
cp "$src/scripts/try.sh" "$src/scripts/check-checkout.sh" "$tree/scripts/"
touch "$tree/CMakeLists.txt"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/install-deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
chmod +x "$work/bin/cmake"
ln -s "$client" "$tree/build/release/velnorclient"
ln -s "$standin" "$tree/build/release/velnor-standin"

failures=0
fail() {
  echo "FAIL [$name]: $*"
  failures=$((failures + 1))
}

# stat_fields PID: the fields of /proc/PID/stat after the command name (state,
# parent, process group, session, ...) into the array f.
stat_fields() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -ra f <<<"${stat##*) }"
}

# alive SID: the processes of session SID still running, as "PID (name)";
# zombies left to an init that does not reap them do not count.
alive() {
  local d
  for d in /proc/[0-9]*; do
    stat_fields "${d#/proc/}" || continue
    if [ "${f[3]}" = "$1" ] && [ "${f[0]}" != Z ]; then
      echo "${d#/proc/} ($(cat "$d/comm" 2>/dev/null))"
    fi
  done
}

# check NAME INTERRUPT STATUS BANNER ARGS...: runs try.sh with ARGS. With
# INTERRUPT=yes, sends SIGINT to its process group (as Ctrl+C does) once the
# first update has been answered; otherwise waits for it to end by itself.
check() {
  name=$1
  local interrupt=$2 want_status=$3 banner=$4
  shift 4
  local tmpdir=$work/tmpdir-$name out=$work/out-$name
  mkdir "$tmpdir"
  # A shell starts background commands with SIGINT ignored; a terminal's
  # Ctrl+C reaches a script that does not ignore it.
  TMPDIR=$tmpdir PATH="$work/bin:$PATH" \
    setsid env --default-signal=INT bash "$tree/scripts/try.sh" "$@" \
    </dev/null >"$out" 2>&1 &
  local pid=$! failures_before=$failures
  if [ "$interrupt" = yes ]; then
    for _ in $(seq 200); do
      grep -q '更新成功' "$out" && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    grep -q '更新成功' "$out" || fail "no update line within 20 s"
    # setsid made try.sh's shell the leader of a process group of its own.
    if stat_fields "$pid" && [ "${f[2]}" = "$pid" ]; then
      kill -INT -- "-$pid" 2>/dev/null || true
    else
      fail "try.sh does not lead a process group of its own"
      kill -INT "$pid" 2>/dev/null || true
    fi
  fi
  local status=0
  wait "$pid" || status=$?
  [ "$status" = "$want_status" ] || fail "exit status $status, want $want_status"
  grep -qF -- "$banner" "$out" || fail "banner is not: $banner"
  ! grep -q SOMEKEY "$out" || fail "the domain key shows in the output"
  [ -z "$(ls -A "$tmpdir")" ] || fail "left in TMPDIR: $(ls -A "$tmpdir")"
  for _ in $(seq 50); do
    [ -z "$(alive "$pid")" ] && break
    sleep 0.1
  done
  if [ -n "$(alive "$pid")" ]; then
    fail "still running: $(alive "$pid")"
    kill -KILL -- "-$pid" 2>/dev/null || true
  fi
  if [ "$failures" -gt "$failures_before" ]; then
    echo "--- output of [$name]:"
    cat "$out"
  fi
}

# The key in each form the option parser takes.
check dash_p yes 2 "velnorclient -u alice -p xxxxx -d h.example.net " \
  -u alice -p SOMEKEY -d h.example.net
check dash_p_equals yes 2 "velnorclient -u alice -p=xxxxx -d h.example.net " \
  -u alice -p=SOMEKEY -d h.example.net
check double_dash_p yes 2 "velnorclient --p xxxxx -u alice -d h.example.net " \
  --p SOMEKEY -u alice -d h.example.net
check double_dash_p_equals yes 2 "velnorclient -d h.example.net --p=xxxxx -u alice " \
  -d h.example.net --p=SOMEKEY -u alice
# "-p" as the value of -u: the key is the word after the second -p. Every
# word after a -p is masked, so the second -p is masked too.
check dash_p_as_a_value yes 2 "velnorclient -u -p xxxxx xxxxx -d h.example.net " \
  -u -p -p SOMEKEY -d h.example.net
# Without arguments: the demo account, its key masked too.
check demo yes 2 "velnorclient -u demo -p xxxxx -d demo.velnor.com "
# Ends by itself: -h and a missing option both give status 2, and the
# stand-in is stopped all the same.
check help no 2 "velnorclient -h " -h
check missing_host no 2 "velnorclient -u alice -p xxxxx " -u alice -p SOMEKEY

[ "$failures" -eq 0 ] || exit 1
echo "all cases passed"
