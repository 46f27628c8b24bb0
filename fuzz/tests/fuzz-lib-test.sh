#!/usr/bin/env bash
# Tests fuzz/fuzz-lib.sh, the runner that scripts/fuzz.sh and scripts/fuzz-ci.sh share, on
# stand-in targets: scripts that take libFuzzer's arguments and answer as it does. Run by
# scripts/fuzz-ci.sh; needs no build. Checks that each target gets its line, a failing one with
# its reason (a sanitizer's report, libFuzzer's own error before its first run, a program that
# says nothing, a program that is not there), that crash inputs reach the findings folder, that
# the last line counts the failures, and that the corpora are kept from one run to the next,
# though they lie, as in a clone in a private folder, where the user the targets run as (as
# root) cannot go; that a corpus left only as <corpus>.old by a run stopped half-way is taken up
# again; that what a target leaves in its folder (links, a pipe, its findings folder swapped for
# a link) never makes root write into or read from a file of its own; that, as root, neither a
# process a target leaves running (holding its output, stopping the copy back, or digging
# folders in its HOME) nor a pipe named postmaster.pid in its HOME holds the run up, and that the
# program a target runs from is not one it could change; that a process a target leaves holding
# its output does not hold the run up where it is not ended with the target either (as an
# ordinary user, and as root without the right to make a PID namespace), and one that stops the
# copy back makes it fail, not wait; that, as root, many postmaster.pid files naming a process
# named postgres that ignores a fast shutdown cost one wait, after which it is killed; that a
# target that stops is killed once past its time, and an interrupt of the run reaches the target;
# that a target's log keeps no more than its bound of what it writes, and says so; that a corpus
# with a file, files or bytes beyond the bounds of the copy back is not copied back, the run
# saying why; that a target named twice runs once; and that a time per target other than a whole
# number of seconds from 1 to 999999, or a number of targets at once other than a whole number
# from 1 to 9999, is refused.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
# Only stops a run that waits forever.
deadline=$((30 * ${PELTO_TEST_TIME_FACTOR:-1}))

# mktemp's folder has mode 0700: out of reach of the test user, like a private clone.
work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-fuzz-lib-test-XXXXXX")
# Names what the stand-in that lingers leaves running, which outlives a run where nothing ends
# it with the target.
lingering=pelto-fuzz-lingers-$(basename "$work")
user_work=
cleanup() {
  pkill -f "^$lingering" || true
  rm -rf "$work" ${user_work:+"$user_work"}
}
trap cleanup EXIT
export FUZZ_BUILD=$work/build
mkdir -p "$FUZZ_BUILD"
# Files only root may touch (0600 in a 0700 folder), which a hostile target points links at.
private=$work/private
mkdir -m 0700 "$private"
for file in log crash planted-crash swaps-crash-9; do
  (umask 077 && echo "root's own $file" >"$private/$file")
done

# The stand-ins check their folders as libFuzzer does (it cannot tell a folder it may not enter
# from one that is missing), then act out their name.
for behaviour in finds crashes stops silent plants swaps lingers freezes jams strands burrows tampers halts waits \
  chatters bloats floods swells; do
  cat >"$FUZZ_BUILD/fuzz_$behaviour" <<EOF
#!/usr/bin/env bash
behaviour=$behaviour
private=$private
deadline=$deadline
lingering=$lingering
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
  plants)
    # Links named like the log of the target run next and like the crash input of a later one,
    # a link and a pipe named like its own inputs.
    findings=$(dirname "$prefix")
    ln -s "$private/log" "$findings/finds.log"
    ln -s "$private/crash" "$findings/crashes-crash-1"
    ln -s "$private/planted-crash" "${prefix}crash-2"
    ln -s "$private/crash" "${dirs[0]}/linked"
    mkfifo "${prefix}pipe"
    ;;
  swaps)
    # Its findings folder becomes a link to a folder of root's that holds a file named like its
    # own crash input.
    findings=$(dirname "$prefix")
    rmdir "$findings" && ln -s "$private" "$findings"
    ;;
  lingers)
    # A process in a session of its own that holds its output open.
    setsid bash -c 'exec -a "$1" sleep "$2"' lingers "$lingering" $((2 * deadline)) </dev/null &
    ;;
  freezes)
    # A process out of reach of its output that stops the program copying back its crash inputs
    # (it runs as the same user) as soon as it starts.
    setsid perl -e '
      my ($findings, $deadline) = @ARGV;
      my $end = time + $deadline;
      while (time < $end) {
        opendir my $proc, "/proc" or next;
        for my $pid (grep /\A[0-9]+\z/, readdir $proc) {
          next if $pid == $$;
          open my $cmdline, "<", "/proc/$pid/cmdline" or next;
          my $command = do { local $/; <$cmdline> } // next;
          # The end of the copy that runs as root is out of its reach.
          exit 0 if $command =~ /\Aperl\0/ and index($command, "\0$findings\0") >= 0 and kill "STOP", $pid;
        }
      }' "$(dirname "$prefix")" "$deadline" </dev/null >/dev/null 2>&1 &
    ;;
  jams)
    # A pipe where root looks for the process id of a PostgreSQL server left running.
    mkfifo "$HOME/postmaster.pid"
    ;;
  strands)
    # A process named postgres that ignores a fast shutdown, named by many postmaster.pid files.
    cp "$(type -P sleep)" "$HOME/postgres"
    (trap '' INT && exec setsid "$HOME/postgres" $((2 * deadline))) </dev/null >/dev/null 2>&1 &
    for cluster in $(seq 1 20); do
      mkdir "$HOME/cluster-$cluster" && echo "$!" >"$HOME/cluster-$cluster/postmaster.pid"
    done
    ;;
  burrows)
    # A process that digs ever deeper folders in its HOME, and starts again from the top when
    # what it dug is removed, while root looks there and removes it.
    setsid bash -c 'exec -a "$1" perl -e "$2" "$3"' burrows "$lingering" '
      my $end = time + $ARGV[0];
      while (time < $end and chdir $ENV{HOME}) {
        while (time < $end) { mkdir "d" and chdir "d" or last }
      }' $((2 * deadline)) </dev/null >/dev/null 2>&1 &
    echo "burrows in $HOME"
    ;;
  tampers)
    # What runs as the same user (this target, or another at the same time) must not be able to
    # change the program a run runs from, so that it passes where it failed.
    if [ -w "$0" ] || [ -w "$(dirname "$0")" ]; then
      echo "ERROR: the program $0 could be changed by what runs as $(id -un)"
      exit 1
    fi
    ;;
  halts) kill -STOP $$ ;;
  waits) exec -a "$lingering-waits" sleep $((2 * deadline)) ;;
  chatters)
    # Far more than a pipe holds.
    yes chatter | head -c $((1024 * 1024))
    ;;
  bloats) truncate -s $((1024 * 1024 + 1)) "${dirs[0]}/bloated" ;;
  floods) touch "${dirs[0]}"/flood-{1..4} ;;
  swells) truncate -s $((1024 * 1024)) "${dirs[0]}"/swell-{1..3} ;;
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
# run_prefix: a command to run it through; run_root: the repository whose fuzz-lib.sh it sources.
run_prefix=()
run_root=$root
run_all() {
  # shellcheck disable=SC2016  # for the shell it starts
  "${run_prefix[@]}" timeout "$deadline" bash -c 'set -euo pipefail; cd "$1"; shift; source fuzz/fuzz-lib.sh; fuzz_run_all "$@"' \
    fuzz-lib-test "$run_root" "$@"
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

# A corpus of which only <corpus>.old is left, as when a run was stopped between the two renames
# that put the new copy in place, is the one the next run starts from.
mv "$work/corpus/finds" "$work/corpus/finds.old"
summary=$(run_all 1 2 "$work/corpus" "$work/out" finds 2>&1) && status=0 || status=$?
shown+=$'\n'$summary
check "a corpus left as .old is taken up again" \
  test -f "$work/corpus/finds/found-1" -a -f "$work/corpus/finds/found-2" -a -f "$work/corpus/finds/found-3"
check "and .old is gone" [ ! -e "$work/corpus/finds.old" ]

# One at a time, so that each target runs after the one before copied back what it left.
summary=$(run_all 1 1 "$work/corpus-hostile" "$work/out-hostile" plants finds crashes swaps 2>&1) && status=0 ||
  status=$?
shown+=$'\n'$summary
untouched() {
  local file
  for file in log crash planted-crash swaps-crash-9; do
    [ "$(cat "$private/$file")" = "root's own $file" ] && [ "$(stat -c %a "$private/$file")" = 600 ] || return 1
  done
}
check "root's files that the links point at are untouched" untouched
check "only regular files and folders are copied back" \
  [ -z "$(find "$work/out-hostile" "$work/corpus-hostile" -mindepth 1 ! -type f ! -type d)" ]
own_file() { [ -f "$1" ] && [ ! -L "$1" ] && grep -qE "$2" "$1"; }
check "the next target's log is a file of its own" own_file "$work/out-hostile/finds.log" 'DONE +cov: 11'
check "a later target's crash input is a file of its own" own_file "$work/out-hostile/crashes-crash-1" '^bad input$'
check "nothing is read through a findings folder swapped for a link" [ ! -e "$work/out-hostile/swaps-crash-9" ]
check "a target that leaves links fails and says so" \
  has_line "$summary" '^plants .* FAILED \(status 1\): fuzz: not copied back'
check "so does one whose findings folder is a link" \
  has_line "$summary" '^swaps .* FAILED \(status 1\): fuzz: .* is not a folder'

# As root, what a target leaves running is ended with it, and what root reads in the target's
# HOME cannot hold it up: each run ends and passes. The output a target writes beyond the log's
# bound is read and dropped, so the target never waits on a full pipe. Run otherwise, a target
# runs as the user running the test, with nothing between them, and in that user's HOME.
cases="chatters FUZZ_LOG_BYTES=1000 a target that writes more than its log keeps"
if [ "$(id -u)" -eq 0 ]; then
  cases+="
lingers - a process a target leaves holding its output
freezes - a process a target leaves that stops the copy back
jams - a pipe named postmaster.pid in a target's HOME
burrows - a process a target leaves digging folders in its HOME
tampers - a target that looks whether it can change the program it runs from"
else
  echo "skipped, as only root runs the targets as another user: what a target leaves running or in its HOME"
fi
while read -r target setting what; do
  summary=$(if [ "$setting" != - ]; then export "${setting?}"; fi
    run_all 1 1 "$work/corpus-left" "$work/out-left" "$target" 2>&1) && status=0 || status=$?
  shown+=$'\n'$summary
  check "$what: the run ends and passes" has_line "$summary" "^$target .* ok$"
done <<<"$cases"
if [ "$(id -u)" -eq 0 ]; then
  dug=$(sed -n 's/^burrows in //p' "$work/out-left/burrows.log")
  check "and the HOME it dug in is removed" test -n "$dug" -a ! -e "$dug"
fi
# Root in a container may have no right to make a PID namespace: its targets still run, and
# each log says what is not ended with it. What a target leaves running is then not waited for,
# and what root's clean-up finds is signalled once and waited for until one deadline.
if [ "$(id -u)" -eq 0 ]; then
  no_namespace=(setpriv --bounding-set=-sys_admin --inh-caps=-sys_admin)
  summary=$(run_prefix=("${no_namespace[@]}")
    run_all 1 1 "$work/corpus-plain" "$work/out-plain" finds lingers 2>&1) && status=0 || status=$?
  shown+=$'\n'$summary
  check "without a PID namespace a target still runs and passes" has_line "$summary" '^finds .* ok$'
  check "and its log says what is not ended with it" grep -q '^note: no PID namespace' "$work/out-plain/finds.log"
  check "without a PID namespace, a process a target leaves holding its output: the run ends and passes" \
    has_line "$summary" '^lingers .* ok$'
  summary=$(export FUZZ_COPY_SECONDS=3
    run_prefix=("${no_namespace[@]}")
    run_all 1 1 "$work/corpus-plain" "$work/out-plain" freezes 2>&1) && status=0 || status=$?
  shown+=$'\n'$summary
  check "without a PID namespace, a process a target leaves that stops the copy back: the run ends, fails and says why" \
    has_line "$summary" '^freezes .* FAILED \(status 1\): fuzz: could not read all of .*/findings$'

  summary=$(run_prefix=("${no_namespace[@]}")
    run_all 1 1 "$work/corpus-plain" "$work/out-plain" strands 2>&1) && status=0 || status=$?
  shown+=$'\n'$summary
  check "a process named postgres that ignores a fast shutdown, in 20 postmaster.pid files: the run ends and passes" \
    has_line "$summary" '^strands .* ok$'
  stopped=$(grep -c '^run-unprivileged: stopping PostgreSQL server' "$work/out-plain/strands.log" || true)
  check "it is signalled once" [ "$stopped" -eq 1 ]
  stranded=$(sed -n 's/^run-unprivileged: PostgreSQL server \([0-9]*\) did not stop in 10 s: killed$/\1/p' \
    "$work/out-plain/strands.log")
  # Process $1 ends (a zombie has) before the deadline.
  killed() {
    local state
    [ -n "$1" ] || return 1
    for _ in $(seq 1 $((10 * deadline))); do
      state=$(ps -o stat= -p "$1") && [[ "$state" != Z* ]] || return 0
      sleep 0.1
    done
    return 1
  }
  check "then killed" killed "$stranded"
fi

# As an ordinary user nothing ends what a target leaves running: the run does not wait for it.
# Root runs this one as the test user, from copies that user may read.
if [ "$(id -u)" -eq 0 ]; then
  bash tests/support/run-unprivileged.sh "$(type -P true)"
  user_work=$(mktemp -d /tmp/pelto-fuzz-lib-user-XXXXXX)
  mkdir -p "$user_work/repo/fuzz" "$user_work/build"
  cp fuzz/fuzz-lib.sh "$user_work/repo/fuzz/"
  cp "$FUZZ_BUILD/fuzz_lingers" "$user_work/build/"
  chown -R pelto-test: "$user_work"
  summary=$(cd /
    run_root=$user_work/repo
    FUZZ_BUILD=$user_work/build
    run_prefix=(setpriv --reuid=pelto-test --regid=pelto-test --init-groups env HOME="$user_work")
    run_all 1 1 "$user_work/corpus" "$user_work/out" lingers 2>&1) && status=0 || status=$?
else
  summary=$(run_all 1 1 "$work/corpus-user" "$work/out-user" lingers 2>&1) && status=0 || status=$?
fi
shown+=$'\n'$summary
check "as an ordinary user, a process a target leaves holding its output: the run ends and passes" \
  has_line "$summary" '^lingers .* ok$'

# The same target named twice runs once.
summary=$(run_all 1 2 "$work/corpus-twice" "$work/out-twice" finds finds 2>&1) && status=0 || status=$?
shown+=$'\n'$summary
check "a target named twice runs once" \
  test "$(grep -c '^finds ' <<<"$summary")" -eq 1 -a "$(tail -n 1 <<<"$summary")" = "== 0 of 1 targets failed" \
  -a "$(ls "$work/corpus-twice/finds")" = found-1
# A target that stops (or ignores libFuzzer's limits) is killed once past its time and a margin.
summary=$(FUZZ_RUN_MARGIN=2 run_all 1 1 "$work/corpus-halts" "$work/out-halts" halts 2>&1) && status=0 || status=$?
shown+=$'\n'$summary
check "a target that stops: the run ends, fails and says why" \
  has_line "$summary" '^halts .* FAILED \(status 137\): fuzz: halts ran past its 1 s and 2 s more: killed$'
# An interrupt of the run (a Ctrl+C: SIGINT to its process group) reaches the target.
waiting() { pgrep -f "^$lingering-waits" >/dev/null; }
gone() { ! waiting; }
eventually() {
  for _ in $(seq 1 $((10 * deadline))); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
# shellcheck disable=SC2016  # for the shell it starts
setsid bash -c 'set -euo pipefail; cd "$1"; shift; source fuzz/fuzz-lib.sh; fuzz_run_all "$@"' fuzz-lib-test "$root" \
  "$deadline" 1 "$work/corpus-waits" "$work/out-waits" waits >/dev/null 2>&1 &
run=$!
if eventually waiting; then
  kill -INT -- "-$run"
  check "an interrupt of the run ends the target" eventually gone
else
  check "the target that waits started" false
fi
wait "$run" || true
cut_log() {
  [ "$(sed '$d' "$1" | wc -c)" -eq $(($2 + 1)) ] &&
    tail -n 1 "$1" | grep -qE "^fuzz: the log is cut here: the target wrote [0-9]+ bytes more than the $2 it keeps$"
}
check "the log keeps what a target writes up to its bound and says the rest is cut" \
  cut_log "$work/out-left/chatters.log" 1000

# A file larger than the copy back takes, more files or more bytes in all: the copy back fails
# and says why, and the corpus stays as it was.
while read -r target setting reason; do
  mkdir -p "$work/corpus-bounds/$target"
  echo kept >"$work/corpus-bounds/$target/kept"
  summary=$(if [ "$setting" != - ]; then export "${setting?}"; fi
    run_all 1 1 "$work/corpus-bounds" "$work/out-bounds" "$target" 2>&1) && status=0 || status=$?
  shown+=$'\n'$summary
  check "$target: the copy back fails and says why" \
    has_line "$summary" "^$target .* FAILED \\(status 1\\): fuzz: .*$reason$"
  check "$target: the corpus stays as it was" \
    test "$(ls -A "$work/corpus-bounds/$target")" = kept -a ! -e "$work/corpus-bounds/$target.new"
done <<'EOF'
bloats - /bloated is larger than 1048576 bytes
floods FUZZ_COPY_FILES=3 holds more than 3 files
swells FUZZ_COPY_BYTES=2097152 come to more than 2097152 bytes
EOF

# Refused at once, running nothing: 0 would wait forever, a word would start all at once. The
# deadline only stops a run that waits forever. fuzz.sh refuses it before building: with no
# compiler to be found (its PATH holds only what it needs before the build), a refusal that
# came after the build would be the build's failure instead.
mkdir "$work/no-compiler"
ln -s "$(type -P dirname)" "$work/no-compiler/dirname"
for seconds in 0 abc 1000000 99999999999999999999; do
  # shellcheck disable=SC2016  # for the shell it starts
  output=$(timeout "$deadline" bash -c 'cd "$1"; source fuzz/fuzz-lib.sh; fuzz_run_all "$2" 1 "$3/c" "$3/out-t" finds' \
    fuzz-lib-test "$root" "$seconds" "$work" 2>&1) && status=0 || status=$?
  shown+=$'\n'$output
  check "-t $seconds is refused with status 2, running nothing" \
    test "$status" -eq 2 -a ! -e "$work/out-t/finds.log"
  check "-t $seconds says why" has_line "$output" "^fuzz: the time each target runs .* not '$seconds'$"
  output=$(timeout "$deadline" env PATH="$work/no-compiler" "$BASH" scripts/fuzz.sh -t "$seconds" -j 1 finds 2>&1) &&
    status=0 || status=$?
  shown+=$'\n'$output
  check "fuzz.sh -t $seconds is refused with status 2 before the build" [ "$status" -eq 2 ]
done
for parallel in 0 abc 10000 99999999999999999999; do
  # shellcheck disable=SC2016  # for the shell it starts
  output=$(timeout "$deadline" bash -c 'cd "$1"; source fuzz/fuzz-lib.sh; fuzz_run_all 1 "$2" "$3/c" "$3/out-j" finds' \
    fuzz-lib-test "$root" "$parallel" "$work" 2>&1) && status=0 || status=$?
  shown+=$'\n'$output
  check "-j $parallel is refused with status 2" [ "$status" -eq 2 ]
  check "-j $parallel says why" has_line "$output" "^fuzz: the number of targets run at once .* not '$parallel'$"
  check "-j $parallel runs nothing" [ ! -e "$work/out-j/finds.log" ]
  output=$(timeout "$deadline" env PATH="$work/no-compiler" "$BASH" scripts/fuzz.sh -t 1 -j "$parallel" finds 2>&1) &&
    status=0 || status=$?
  shown+=$'\n'$output
  check "fuzz.sh -j $parallel is refused with status 2 before the build" [ "$status" -eq 2 ]
done

if [ "$failed" -gt 0 ]; then printf 'what the runs printed:\n%s\n' "$shown"; fi
echo "fuzz-lib-test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
