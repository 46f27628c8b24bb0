#!/usr/bin/env bash
# Runs the fuzz targets for longer, by hand. Each target keeps the inputs it found in
# build-fuzz/corpus/<target>, so the next run goes on from there; crash inputs and logs go to
# build-fuzz/findings/. Prints executions, executions per second, coverage and the outcome of
# each target (why it failed, for one that did), and last how many failed. Works from a clone
# in a private folder: as root the targets run as an unprivileged user, in copies of the corpora
# that are copied back.
#
#   scripts/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET...]
#     -t  seconds per target, 1 to 999999 (default 600)
#     -j  targets run at once, 1 to 9999 (default 2; the machine is shared, keep it small)
#     TARGET  names from fuzz/targets (default: all; a name given twice runs once)
set -euo pipefail
cd "$(dirname "$0")/.."
source fuzz/fuzz-lib.sh

seconds=600
parallel=2
while getopts 't:j:' option; do
  case "$option" in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) sed -n '2,12p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
# Before the build, which takes a while.
fuzz_seconds_valid "$seconds" && fuzz_parallel_valid "$parallel" || exit 2

export FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
fuzz_build "$FUZZ_BUILD"
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(fuzz_targets)
fi
for target in "${targets[@]}"; do
  [ -x "$(fuzz_binary "$target")" ] || { echo "fuzz: no target $target" >&2; exit 2; }
done

build=$(realpath -m "$FUZZ_BUILD")
out=$build/findings/$(date -u +%Y%m%dT%H%M%SZ)
mkdir -p "$out"
echo "== ${#targets[@]} targets, ${seconds} s each, ${parallel} at a time; logs in $out"
status=0
fuzz_run_all "$seconds" "$parallel" "$build/corpus" "$out" "${targets[@]}" || status=$?
exit $status
