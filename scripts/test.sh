#!/usr/bin/env bash
# Builds velnorclient and runs the whole test suite twice: once as released,
# once under AddressSanitizer and UndefinedBehaviorSanitizer. Warnings are
# errors in both builds. Ends with one line per build and a line for the
# whole run; exits non-zero when a build or a test failed.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/check-checkout.sh || exit 1
bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
summary=()
passed_total=0
failed_total=0
status=0
for variant in release sanitize; do
  dir=build/$variant
  sanitize=OFF
  [ "$variant" = sanitize ] && sanitize=ON
  echo "== $variant build"
  if ! cmake -S . -B "$dir" -DBUILD_TESTING=ON -DVELNOR_WERROR=ON \
      -DVELNOR_SANITIZE="$sanitize" \
      >/dev/null || ! cmake --build "$dir" -j"$jobs"; then
    summary+=("$variant: build failed")
    status=1
    continue
  fi
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 120) | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  # ctest's own summary: "NN% tests passed, F tests failed out of T".
  failed='' total=''
  read -r failed total < <(sed -n \
    's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' \
    "$log" | tail -n 1)
  rm -f "$log"
  if [ -z "$total" ]; then
    summary+=("$variant: no test summary from ctest")
    status=1
    continue
  fi
  passed=$((total - failed))
  summary+=("$variant: $passed passed, $failed failed")
  passed_total=$((passed_total + passed))
  failed_total=$((failed_total + failed))
done

echo
printf '%s\n' "${summary[@]}"
echo "$passed_total passed, $failed_total failed"
exit "$status"
