#!/usr/bin/env bash
# Builds velnorclient and runs the whole test suite twice: once as released,
# once under AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are
# errors in both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
# A checkout this user cannot reach by its full path or write to would end in
# a puzzling CMake error ("source directory does not exist").
if [ ! -r "$PWD/CMakeLists.txt" ] || { [ ! -w . ] && [ ! -w build ]; }; then
  echo "$(id -un) cannot build in $PWD (it must be readable by that path, and" \
    "writable): clone or copy the source into a directory of your own." >&2
  exit 1
fi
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
