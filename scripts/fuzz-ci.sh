#!/usr/bin/env bash
# The fuzzing step of CI: builds the fuzz targets (clang-19, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a short fixed time on its seed corpus,
# two at a time: about two and a half minutes besides the build. Any crash, sanitizer report,
# leak or broken property fails the run; the offending input and the log are kept under the
# printed folder.
#
#   scripts/fuzz-ci.sh            every target, FUZZ_CI_SECONDS (10) each
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/fuzz-lib.sh

seconds=${FUZZ_CI_SECONDS:-10}
export FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
fuzz_build "$FUZZ_BUILD"

work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-fuzz-ci-XXXXXX")
fuzz_own "$work"

mapfile -t targets < <(fuzz_targets)
echo "== fuzzing ${#targets[@]} targets for ${seconds} s each, two at a time (logs in $work)"
if fuzz_run_all "$seconds" 2 "$work/corpus" "$work/out" "${targets[@]}"; then
  rm -rf "$work"
  echo "== fuzzing: nothing found"
  exit 0
fi
echo "== fuzzing FAILED: logs and inputs in $work/out" >&2
for log in "$work"/out/*.log; do
  if grep -qE '^== property broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log"; then
    echo "---- $log" >&2
    grep -E -A12 '^== property broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" | head -40 >&2
  fi
done
exit 1
