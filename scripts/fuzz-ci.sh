#!/usr/bin/env bash
# The fuzzing step of CI: tests the scripts' own library (fuzz/tests/fuzz-lib-test.sh), builds
# the fuzz targets (clang-19, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# runs each one for a short fixed time on its seed corpus, two at a time: about two and a half
# minutes besides the build. Any crash, sanitizer report, leak or broken property fails the run,
# and so does a target that could not run at all; each target's line says why it failed, the
# offending input and the log are kept under the printed folder, and the last line says how many
# targets failed.
#
#   scripts/fuzz-ci.sh            every target, FUZZ_CI_SECONDS (10) each
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/fuzz-lib.sh

library=passed
bash fuzz/tests/fuzz-lib-test.sh || library=FAILED

seconds=${FUZZ_CI_SECONDS:-10}
export FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
fuzz_build "$FUZZ_BUILD"

work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-fuzz-ci-XXXXXX")
mapfile -t targets < <(fuzz_targets)
echo "== fuzzing ${#targets[@]} targets for ${seconds} s each, two at a time (logs in $work)"
if fuzz_run_all "$seconds" 2 "$work/corpus" "$work/out" "${targets[@]}"; then
  rm -rf "$work"
else
  for target in "${FUZZ_FAILED[@]}"; do
    log=$work/out/$target.log
    echo "---- $log" >&2
    if grep -qE "$FUZZ_REPORT" "$log"; then
      grep -E -A12 "$FUZZ_REPORT" "$log" | head -n 40 >&2 || true
    else
      tail -n 20 "$log" >&2 || true
    fi
  done
fi
if [ "${#FUZZ_FAILED[@]}" -eq 0 ] && [ "$library" = passed ]; then
  echo "== fuzzing: 0 of ${#targets[@]} targets failed; the library test passed"
  exit 0
fi
where=
if [ "${#FUZZ_FAILED[@]}" -gt 0 ]; then where=" (logs and inputs in $work/out)"; fi
echo "== fuzzing FAILED: ${#FUZZ_FAILED[@]} of ${#targets[@]} targets failed$where; the library test $library" >&2
exit 1
