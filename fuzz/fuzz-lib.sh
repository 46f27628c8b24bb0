# Shared by scripts/fuzz-ci.sh and scripts/fuzz.sh: building the fuzz targets, running one
# target for a fixed time, and reading its final figures. Source it from the repository root.

FUZZ_ROOT=$(pwd)
FUZZ_USER=pelto-test

# Configures and builds the fuzz targets with Debian's clang-19 in folder $1.
fuzz_build() {
  local build=$1
  if ! command -v clang++-19 >/dev/null 2>&1; then
    echo "fuzz: clang++-19 is missing (Debian packages clang-19 and libfuzzer-19-dev)" >&2
    return 1
  fi
  cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-${PELTO_JOBS:-$(nproc)}}"
}

# The names of all targets, one a line (fuzz/targets/<name>.cpp).
fuzz_targets() {
  local source
  for source in fuzz/targets/*.cpp; do
    basename "$source" .cpp
  done
}

# libFuzzer options of target $1 beyond the common ones: its longest input, and the name of its
# dictionary under fuzz/dicts (nothing for none) on a line of its own.
fuzz_options() {
  local target=$1
  case "$target" in
    local_api_request) printf '%s\n' -max_len=80000 local_api_request.dict ;;
    tar_gz) printf '%s\n' -max_len=16384 tar_gz.dict ;;
    zip) printf '%s\n' -max_len=16384 zip.dict ;;
    json_strict | install_plan | settings | release_marker | process_marker | launch_manifest | driver_manifest | \
      connector_local_api | connector_health | backup_answer)
      printf '%s\n' -max_len=4096 json.dict ;;
    *) printf '%s\n' -max_len=4096 "" ;;
  esac
}

# Makes folder $1 (created when missing) usable by the user the targets run as.
fuzz_own() {
  mkdir -p "$1"
  if [ "$(id -u)" -eq 0 ]; then
    # run-unprivileged.sh creates the user on first use.
    bash tests/support/run-unprivileged.sh "$(type -P true)"
    chown -R "$FUZZ_USER:" "$1"
  fi
}

# Runs target $1 for $2 seconds with its seed corpus, new inputs going to folder $3 (kept
# between runs by callers that want to), writing the log to $4/$1.log and any crash input to
# $4/. As root the target runs as the unprivileged test user (tests/support/run-unprivileged.sh,
# which runs a copy of the program): unpacking hostile archives must not be able to touch the
# machine. The seeds and the dictionary are copied where that user can read them. Returns
# libFuzzer's status: 0 when nothing broke.
fuzz_run() {
  local target=$1 seconds=$2 corpus=$3 out=$4 status
  local binary=$FUZZ_ROOT/${FUZZ_BUILD:-build-fuzz}/fuzz_$target
  # The targets write small files at every input: on tmpfs when there is one.
  local base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  local scratch
  scratch=$(mktemp -d "$base/pelto-fuzz-$target-XXXXXX")
  mkdir -p "$scratch/tmp" "$scratch/seeds"
  cp -R -- "$FUZZ_ROOT/fuzz/corpus/$target/." "$scratch/seeds/"
  local options=() line
  while IFS= read -r line; do
    case "$line" in
      -*) options+=("$line") ;;
      ?*) cp -- "$FUZZ_ROOT/fuzz/dicts/$line" "$scratch/" && options+=("-dict=$scratch/$line") ;;
    esac
  done < <(fuzz_options "$target")
  fuzz_own "$corpus"
  fuzz_own "$scratch"
  fuzz_own "$out"
  local runner=()
  if [ "$(id -u)" -eq 0 ]; then
    runner=(bash "$FUZZ_ROOT/tests/support/run-unprivileged.sh")
  fi
  local symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
  [ -x "$symbolizer" ] || symbolizer=$(command -v llvm-symbolizer || true)
  env PELTO_FUZZ_TMPDIR="$scratch/tmp" ASAN_SYMBOLIZER_PATH="$symbolizer" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${runner[@]}" "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$target-" "${options[@]}" \
    "$corpus" "$scratch/seeds" >"$out/$target.log" 2>&1 && status=0 || status=$?
  rm -rf "$scratch"
  return $status
}

# One summary line of the run of target $1 whose log is $2/$1.log: executions, executions per
# second, coverage (cov: edges, ft: features), corpus size, and what broke.
fuzz_summary() {
  local target=$1 out=$2 status=$3
  local log=$out/$target.log
  local done_line execs speed cov ft corp verdict
  done_line=$(grep -E '^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$done_line")
  if [ "$status" -eq 0 ]; then
    verdict=ok
  else
    verdict="FAILED: $(grep -m1 -E '^== property broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$log" || echo "status $status")"
  fi
  printf '%-22s execs %-10s exec/s %-7s cov %-6s ft %-6s corpus %-10s %s\n' "$target" "${execs:-?}" "${speed:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict"
}

# Runs every target named in the arguments after the first four, at most $2 at a time, each for
# $1 seconds; corpora under $3/<target> (kept), logs and crash inputs under $4. Prints one
# summary line per target as it ends and returns non-zero when any target failed.
fuzz_run_all() {
  local seconds=$1 parallel=$2 corpora=$3 out=$4
  shift 4
  local -A running=()  # pid -> target
  local failed=0 target finished status
  mkdir -p "$out"
  for target in "$@"; do
    if [ "${#running[@]}" -ge "$parallel" ]; then
      wait -n -p finished "${!running[@]}" && status=0 || status=$?
      fuzz_summary "${running[$finished]}" "$out" "$status"
      [ "$status" -eq 0 ] || failed=1
      unset "running[$finished]"
    fi
    fuzz_run "$target" "$seconds" "$corpora/$target" "$out" &
    running[$!]=$target
  done
  while [ "${#running[@]}" -gt 0 ]; do
    wait -n -p finished "${!running[@]}" && status=0 || status=$?
    fuzz_summary "${running[$finished]}" "$out" "$status"
    [ "$status" -eq 0 ] || failed=1
    unset "running[$finished]"
  done
  return $failed
}
