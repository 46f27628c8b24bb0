#!/usr/bin/env bash
# Tests fuzz/fuzz-lib.sh, the runner that scripts/fuzz.sh and scripts/fuzz-ci.sh share, on
# stand-in targets: scripts that take libFuzzer's arguments and answer as it does. Run by
# scripts/fuzz-ci.sh; needs no build. Checks that each target gets its line, a failing one with
# its reason (a sanitizer's report, libFuzzer's own error before its first run, a program that
# says nothing, a program that is not there), that crash inputs reach the findings folder, that
# the last line counts the failures, and that the corpora are kept from one run to the next,
# though they lie, as in a clone in a private folder, where the user the targets run as (as
# root) cannot go.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# mktemp's folder has mode 0700: out of reach of the test user, like a private clone.
work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-fuzz-lib-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
export FUZZ_BUILD=$work/build
mkdir -p "$FUZZ_BUILD"

# The stand-ins check their folders as libFuzzer does (it cannot tell a folder it may not enter
# from one that is missing), then act out their name.
for behaviour in finds crashes stops silent; do
  cat >"$FUZZ_BUILD/fuzz_$behaviour" <<EOF
#!/usr/bin/env bash
behaviour=$behaviour
EOF
  cat >>"$FUZZ_BUILD/fuzz_$behaviour" <<'EOF'
prefix=
dirs=()
for arg; do
  case "$arg" in
    -artifact_prefix=*) prefix=${arg#*=} ;;
    -*) ;;
    *) dirs+=("$arg") ;;
  esac
done
[ "$behaviour" != silent ] || exit 3
echo "INFO: Seed: 1"
for dir in "${dirs[@]}"; do
  if [ ! -d "$dir" ] || [ ! -r "$dir" ] || [ ! -x "$dir" ]; then
    echo "ERROR: The required directory \"$dir\" does not exist"
    exit 1
  fi
done
shopt -s nullglob
found=("${dirs[0]}"/*)
case "$behaviour" in
  finds)
    n=${#found[@]}
    printf 'input %s\n' "$n" >"${dirs[0]}/found-$((n + 1))"
    printf '#2\tINITED cov: 10 ft: 12 corp: %s/%sb exec/s: 0 rss: 30Mb\n' "$n" "$n"
    printf '#1000\tDONE   cov: 11 ft: 14 corp: %s/%sb lim: 4 exec/s: 1000 rss: 31Mb\n' $((n + 1)) $((n + 1))
    echo "stat::number_of_executed_units: 1000"
    echo "stat::average_exec_per_sec:     1000"
    ;;
  crashes)
    printf 'bad input' >"${prefix}crash-1"
    echo "==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011"
    echo "SUMMARY: AddressSanitizer: heap-buffer-overflow"
    exit 1
    ;;
  stops)
    echo "ERROR: The required directory \"${dirs[0]}/../no-such-folder\" does not exist"
    exit 1
    ;;
esac
EOF
  chmod 0755 "$FUZZ_BUILD/fuzz_$behaviour"
done

passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
    passed=$((passed + 1))
  else
    echo "FAILED: $what"
    failed=$((failed + 1))
  fi
}
has_line() { grep -qE "$2" <<<"$1"; }

# As the scripts run it: in a shell of its own with errexit and pipefail, which must not end
# before the last line whatever the logs hold.
run_all() {
  bash -c 'set -euo pipefail; cd "$1"; shift; source fuzz/fuzz-lib.sh; fuzz_run_all "$@"' fuzz-lib-test "$root" "$@"
}

# The stand-ins' lines are shown only when a check fails: their FAILED lines are expected.
summary=$(run_all 1 2 "$work/corpus" "$work/out" finds crashes stops silent missing 2>&1) && status=0 || status=$?
shown=$summary
check "the run fails" [ "$status" -ne 0 ]
check "one line per target" [ "$(grep -cE '^(finds|crashes|stops|silent|missing) ' <<<"$summary")" -eq 5 ]
check "a target that ran is ok with its figures" \
  has_line "$summary" '^finds +execs 1000 +exec/s 1000 +cov 11 +ft 14 +corpus 1/1b +ok$'
check "a crash says what the sanitizer found" \
  has_line "$summary" '^crashes .* FAILED \(status 1\): ERROR: AddressSanitizer: heap-buffer-overflow'
check "the crash input is kept" [ "$(cat "$work/out/crashes-crash-1" 2>/dev/null)" = "bad input" ]
check "a target that stops before its first run says why" \
  has_line "$summary" '^stops .* FAILED \(status 1\): ERROR: The required directory ".*no-such-folder" does not exist$'
check "a target that says nothing is reported" has_line "$summary" '^silent .* FAILED \(status 3\): nothing in its log$'
check "a target without a program is reported" has_line "$summary" "^missing .* FAILED \\(status [0-9]+\\): .*fuzz_missing"
check "the last line counts the failures" [ "$(tail -n 1 <<<"$summary")" = "== 4 of 5 targets failed" ]
check "the corpus is kept" [ -f "$work/corpus/finds/found-1" ]

summary=$(run_all 1 2 "$work/corpus" "$work/out" finds 2>&1) && status=0 || status=$?
shown+=$'\n'$summary
check "a second run goes on from the corpus" test -f "$work/corpus/finds/found-1" -a -f "$work/corpus/finds/found-2"
check "a run where nothing failed passes" [ "$status" -eq 0 ]
check "and its last line says none failed" [ "$(tail -n 1 <<<"$summary")" = "== 0 of 1 targets failed" ]

if [ "$failed" -gt 0 ]; then printf 'what the runs printed:\n%s\n' "$shown"; fi
echo "fuzz-lib-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
