#!/usr/bin/env bash
# Builds velnorclient and runs the whole test suite twice: once as released,
# once under AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are
# errors in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for variant in release sanitize; do
  dir=build/$variant
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  echo "== $variant build"
  cmake -S . -B "$dir" -DBUILD_TESTING=ON -DVELNOR_WERROR=ON \
    -DVELNOR_SANITIZE="$sanitize" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 120)
done
