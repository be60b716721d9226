#!/usr/bin/env bash
# Prints the program's figures, measured on this machine against
# velnor-standin on 127.0.0.1 (nothing leaves the machine):
#   - loop_bench: cost of a polling cycle, and memory and descriptors after
#     100 and after 10,000 cycles;
#   - velnorclient itself: time from start to its first update request, its
#     peak memory then, and its exit status on SIGINT (which should be 2).
#
#   bash bench/run.sh [BUILD_DIR]     (default build/release, configured if needed)
set -euo pipefail

cd "$(dirname "$0")/.."
dir="${1:-build/release}"
cycles=10000

[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target velnorclient velnor-standin loop_bench >/dev/null

tmp="$(mktemp -d)"
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts a stand-in with the given extra flags, its output in $2; sets
# standin_pid and standin_port.
start_standin() {
  local name="$1" out="$2"; shift 2
  "$dir/velnor-standin" --port 0 --port-file "$tmp/$name.port" "$@" >"$out" &
  standin_pid=$!
  pids+=("$standin_pid")
  local waited=0
  until [[ -s "$tmp/$name.port" ]]; do
    if ! alive "$standin_pid" || (( waited > 500 )); then
      echo "run.sh: velnor-standin did not start" >&2
      exit 1
    fi
    sleep 0.01
    waited=$((waited + 1))
  done
  standin_port="$(<"$tmp/$name.port")"
}

# True while process $1 runs (a child that ended but was not waited for yet
# counts as ended).
alive() {
  local _pid _comm state
  read -r _pid _comm state _ <"/proc/$1/stat" 2>/dev/null || return 1
  [[ "$state" != Z ]]
}

# Milliseconds since the epoch, without starting a process.
now_ms() {
  local t="$EPOCHREALTIME"
  local frac="${t#*.}"
  echo $(( ${t%.*} * 1000 + 10#${frac:0:3} ))
}

status_kb() {  # status_kb PID FIELD
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null || true
}

# --- The polling loop --------------------------------------------------------
start_standin loop "$tmp/standin-loop.out" --quiet
echo "== loop_bench: $cycles cycles, address unchanged"
"$dir/loop_bench" --proxy "http://127.0.0.1:$standin_port" --cycles "$cycles" \
  | tee "$tmp/loop.txt"
echo
echo "== loop_bench: $cycles cycles, address changing every cycle"
"$dir/loop_bench" --proxy "http://127.0.0.1:$standin_port" --cycles "$cycles" \
  --changing | tee "$tmp/loop-changing.txt"
echo

# --- The program -------------------------------------------------------------
start_standin prog "$tmp/standin-prog.out"
t0="$(now_ms)"
HTTP_PROXY="http://127.0.0.1:$standin_port" http_proxy="" NO_PROXY="" no_proxy="" \
  "$dir/velnorclient" -u bench -p benchkey -d bench.velnor.com -i 1.2.3.4 \
  >"$tmp/client.out" 2>&1 &
client=$!
pids+=("$client")

update_line=""
deadline=$(( t0 + 10000 ))
while :; do
  while IFS= read -r line; do
    if [[ "$line" == *" GET /ddns/update/"* ]]; then
      update_line="$line"
      break
    fi
  done <"$tmp/standin-prog.out"
  [[ -n "$update_line" ]] && break
  if ! alive "$client"; then
    echo "run.sh: velnorclient ended before sending an update:" >&2
    cat "$tmp/client.out" >&2
    exit 1
  fi
  if (( $(now_ms) > deadline )); then
    echo "run.sh: no update request within 10 s" >&2
    exit 1
  fi
done
seen_ms="$(now_ms)"
hwm_kb="$(status_kb "$client" VmHWM)"
rss_kb="$(status_kb "$client" VmRSS)"

# The stand-in's line starts with its local time in milliseconds.
arrived_ms="$(date -d "${update_line:0:23}" +%s%3N)"

sleep 0.2  # let the program log the answer
kill -INT "$client"
set +e
wait "$client"
exit_status=$?
set -e
remaining=()
for pid in "${pids[@]}"; do
  [[ "$pid" == "$client" ]] || remaining+=("$pid")
done
pids=("${remaining[@]}")

key_shown=no
if grep -q benchkey "$tmp/client.out" "$tmp/standin-prog.out"; then
  key_shown=YES
fi

echo "== velnorclient -u bench -p benchkey -d bench.velnor.com -i 1.2.3.4"
echo "stand-in saw:           ${update_line:24}"
echo "program printed:"
sed 's/^/    /' "$tmp/client.out"
echo
printf '%-36s %s\n' "figure" "value"
printf '%-36s %s\n' "cycle cpu, unchanged address" \
  "$(awk '/^cpu per cycle/ { print $4, $5 }' "$tmp/loop.txt")"
printf '%-36s %s\n' "cycle wall, unchanged address" \
  "$(awk '/^wall per cycle/ { print $4, $5 }' "$tmp/loop.txt")"
printf '%-36s %s\n' "cycle cpu, changing address" \
  "$(awk '/^cpu per cycle/ { print $4, $5 }' "$tmp/loop-changing.txt")"
printf '%-36s %s\n' "cycle wall, changing address" \
  "$(awk '/^wall per cycle/ { print $4, $5 }' "$tmp/loop-changing.txt")"
printf '%-36s %s\n' "loop rss, cycle 100 -> $cycles" \
  "$(awk '/^rss at cycle/ { printf "%s%s kB", sep, $5; sep = " -> " }' "$tmp/loop.txt")"
printf '%-36s %s\n' "loop fds, cycle 100 -> $cycles" \
  "$(awk '/^fds at cycle/ { printf "%s%s", sep, $5; sep = " -> " }' "$tmp/loop.txt")"
printf '%-36s %s\n' "start to first update (stand-in)" "$(( arrived_ms - t0 )) ms"
printf '%-36s %s\n' "start to first update (seen here)" "$(( seen_ms - t0 )) ms"
printf '%-36s %s\n' "program peak memory (VmHWM)" "${hwm_kb:-?} kB"
printf '%-36s %s\n' "program resident memory (VmRSS)" "${rss_kb:-?} kB"
printf '%-36s %s\n' "exit status on SIGINT" \
  "$exit_status $([[ $exit_status == 2 ]] && echo '(ok)' || echo '(expected 2)')"
printf '%-36s %s\n' "domain key in any output" "$key_shown"

[[ $exit_status == 2 && $key_shown == no ]]
