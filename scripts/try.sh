#!/usr/bin/env bash
# Builds velnorclient and runs it against the stand-in Velnor service on this
# machine, so you can watch it work without an account. Extra arguments go to
# velnorclient in place of the demo ones. Ctrl+C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

dir=build/release
cmake -S . -B "$dir" >/dev/null
cmake --build "$dir" -j"$(nproc)" --target velnorclient velnor-standin

port_file=$(mktemp)
rm -f "$port_file"
"$dir/velnor-standin" --port 0 --port-file "$port_file" --address 203.0.113.7 \
  > >(sed -u 's/^/[stand-in] /') &
standin=$!
trap 'kill $standin 2>/dev/null; rm -f "$port_file"' EXIT
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.05; done
port=$(cat "$port_file")

args=("$@")
[ ${#args[@]} -eq 0 ] && args=(-u demo -p demokey -d demo.velnor.com)
echo "velnorclient ${args[*]}   (through the stand-in on 127.0.0.1:$port; Ctrl+C to stop)"
HTTP_PROXY="http://127.0.0.1:$port" NO_PROXY= no_proxy= \
  "$dir/velnorclient" "${args[@]}" || true
