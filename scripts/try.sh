#!/usr/bin/env bash
# Builds velnorclient and runs it against the stand-in Velnor service on this
# machine, so you can watch it work without an account. Extra arguments go to
# velnorclient in place of the demo ones. Ctrl+C stops both; the script then
# ends with velnorclient's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-checkout.sh
bash scripts/install-deps.sh

dir=build/release
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target velnorclient velnor-standin

# The stand-in's port file lives in a directory of its own, removed on the
# way out. The stand-in may already be gone (Ctrl+C reaches it too).
standin=""
tmp=$(mktemp -d)
cleanup() {
  if [ -n "$standin" ]; then kill "$standin" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

"$dir/velnor-standin" --port 0 --port-file "$tmp/port" --address 203.0.113.7 \
  > >(sed -u 's/^/[stand-in] /') &
standin=$!
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done
port=$(cat "$tmp/port")

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(-u demo -p demokey -d demo.velnor.com)
# The banner shows the domain key as xxxxx, as velnorclient's own messages do:
# the word after -p or --p, and the value in -p=KEY or --p=KEY.
shown=() prev=""
for a in "${args[@]}"; do
  if [[ $prev == -p || $prev == --p ]]; then shown+=(xxxxx)
  elif [[ $a == -p=* || $a == --p=* ]]; then shown+=("${a%%=*}=xxxxx")
  else shown+=("$a"); fi
  prev=$a
done
echo "velnorclient ${shown[*]}   (through the stand-in on 127.0.0.1:$port; Ctrl+C to stop)"
status=0
HTTP_PROXY="http://127.0.0.1:$port" NO_PROXY= no_proxy= \
  "$dir/velnorclient" "${args[@]}" || status=$?
exit "$status"
