# Shared by scripts/fuzz-ci.sh and scripts/fuzz.sh: building the fuzz targets, running one
# target for a fixed time, and reading its final figures. Source it from the repository root.

FUZZ_ROOT=$(pwd)
FUZZ_USER=pelto-test
# The most that what runs as that user (hostile: a target with a memory bug may run anything)
# can cost root: the bytes of a target's output its log keeps, and what fuzz_copy_back takes from
# a folder of that user, a file's bytes (libFuzzer's -max_len here is 80000 at most), the files
# and their bytes in all; beyond it the copy fails. A sparse file costs that user nothing on
# tmpfs, but as much of root's disk as it says. The environment may set others (the test of
# this library lowers them).
FUZZ_LOG_BYTES=${FUZZ_LOG_BYTES:-$((100 * 1024 * 1024))}
FUZZ_COPY_FILE_BYTES=${FUZZ_COPY_FILE_BYTES:-$((1024 * 1024))}
FUZZ_COPY_FILES=${FUZZ_COPY_FILES:-100000}
FUZZ_COPY_BYTES=${FUZZ_COPY_BYTES:-$((1024 * 1024 * 1024))}
# And the time it may cost: a target's run may last this many seconds beyond its own time (the
# final figures, a last input's -timeout, the clean-up of what it left) before it is killed, and
# a copy back as that user this many seconds in all (what runs as that user may stop it).
FUZZ_RUN_MARGIN=${FUZZ_RUN_MARGIN:-300}
FUZZ_COPY_SECONDS=${FUZZ_COPY_SECONDS:-300}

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
    bash "$FUZZ_ROOT/tests/support/run-unprivileged.sh" "$(type -P true)"
    chown -R "$FUZZ_USER:" "$1"
  fi
}

# Runs the command in the arguments as the user the targets run as: as root, as that user, from /
# (the repository may be out of its reach), killed after FUZZ_COPY_SECONDS; as anyone else, as it
# is, since the targets run so.
fuzz_as_user() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && exec timeout --foreground -s KILL "$FUZZ_COPY_SECONDS" \
      setpriv --reuid="$FUZZ_USER" --regid="$FUZZ_USER" --init-groups -- "$@")
  else
    "$@"
  fi
}

# The program of target $1 (FUZZ_BUILD, default build-fuzz, is relative to the repository root
# or absolute).
fuzz_binary() {
  local build=${FUZZ_BUILD:-build-fuzz}
  case "$build" in
    /*) printf '%s/fuzz_%s\n' "$build" "$1" ;;
    *) printf '%s/%s/fuzz_%s\n' "$FUZZ_ROOT" "$build" "$1" ;;
  esac
}

# Puts folder $1.old back as $1 when only it is left: fuzz_keep_folder was stopped between its
# two renames.
fuzz_restore_folder() {
  if [ ! -e "$1" ] && [ ! -L "$1" ] && [ -d "$1.old" ]; then mv -- "$1.old" "$1"; fi
}

# Replaces folder $2 by a copy of folder $1 that the command in the arguments after the second
# makes (it gets $1 and a new empty folder as its last two), so that a kill at any moment leaves
# either the old or the new copy under its name or beside it as $2.old, which the next call (and
# fuzz_run, first of all) puts back. Returns non-zero, keeping $2 and dropping what the copy
# made, when the copy fails.
fuzz_keep_folder() {
  local from=$1 to=$2
  shift 2
  fuzz_restore_folder "$to"
  rm -rf -- "$to.new" "$to.old"
  mkdir -- "$to.new" || return 1
  "$@" "$from" "$to.new" || { rm -rf -- "$to.new"; return 1; }
  if [ -e "$to" ]; then mv -- "$to" "$to.old"; fi
  mv -- "$to.new" "$to" && rm -rf -- "$to.old"
}

# Copies what folder $1 holds into folder $2: for folders of root's own.
fuzz_copy_tree() {
  cp -R -- "$1/." "$2/"
}

# The two ends of fuzz_copy_back, in Perl: the shell can neither open a file without following
# a link nor tell what it opened, and one process for a whole folder is quick where one for each
# file is not (a corpus holds hundreds).
#
# The program that sends the regular files at the top of folder $1 on standard output, each as
# "f SIZE NAME" ended by a NUL and followed by its content; anything else there (a link, a pipe,
# a folder) as "x 0 NAME" and a NUL; and why it cannot go on, when it cannot (a file larger than
# $2 bytes, which it never reads whole), as "e 0 WHY" and a NUL before it fails. Runs as the user
# the targets run as.
# shellcheck disable=SC2016  # Perl's variables
FUZZ_SEND_FILES='
    use strict;
    use warnings;
    use Fcntl;
    my ($from, $largest) = @ARGV;
    binmode STDOUT;
    sub record { my ($type, $name, $content) = @_; print "$type ", length $content, " $name\0", $content; }
    # A link in place of the folder would send another folder.
    my $dir;
    unless (lstat $from and -d _ and opendir $dir, $from) {
      record("e", "$from is not a folder", "");
      exit 1;
    }
    for my $name (sort readdir $dir) {
      next if $name eq "." or $name eq "..";
      # O_NOFOLLOW refuses a link, O_NONBLOCK keeps a pipe from holding the copy up; what is open
      # is checked, not the name, which may be something else by now.
      my $file;
      unless (sysopen $file, "$from/$name", O_RDONLY | O_NOFOLLOW | O_NONBLOCK and -f $file) {
        record("x", $name, "");
        next;
      }
      binmode $file;
      # One byte more than it may send tells a file that is too large, however large it is or
      # grows meanwhile.
      my $content;
      my $length = read $file, $content, $largest + 1;
      unless (defined $length) {
        record("e", "could not read $from/$name: $!", "");
        exit 1;
      }
      if ($length > $largest) {
        record("e", "$from/$name is larger than $largest bytes", "");
        exit 1;
      }
      record("f", $name, $content);
    }
    close STDOUT or exit 1;
'

# The program that writes what FUZZ_SEND_FILES sends on standard input into folder $2, and says
# on standard output why it fails: anything but a regular file whose name begins with $1 is not
# copied and makes it fail. $3 is the folder sent, for its messages. What it reads is hostile:
# it only creates regular files, each named with one component, and never writes through a name
# that exists (O_EXCL, O_NOFOLLOW); it fails, before it reads or writes more, at a file larger
# than $4 bytes, at more than $5 files, at more than $6 bytes in all.
# shellcheck disable=SC2016  # Perl's variables
FUZZ_RECEIVE_FILES='
    use strict;
    use warnings;
    use Fcntl;
    my ($prefix, $to, $from, $largest, $most, $all) = @ARGV;
    my ($count, $total) = (0, 0);
    binmode STDIN;
    $/ = "\0";
    my $status = 0;
    sub shown { my $text = shift; $text =~ s/([^[:print:]])/sprintf("\\x%02x", ord $1)/ge; return $text; }
    sub fail { print "fuzz: ", shown(shift), "\n"; exit 1; }
    while (defined(my $header = <STDIN>)) {
      chomp $header;
      my ($type, $size, $name) = $header =~ /\A([efx]) ([0-9]{1,12}) (.*)\z/s
        or fail("what was read from $from is garbled");
      ++$count <= $most or fail("$from holds more than $most files");
      $size <= $largest or fail("$from/$name is larger than $largest bytes");
      ($total += $size) <= $all or fail("the files in $from come to more than $all bytes");
      my $content = "";
      read(STDIN, $content, $size) == $size or fail("what was read from $from is cut short");
      fail($name) if $type eq "e";
      if ($type ne "f" or $name =~ m{/} or $name eq "." or $name eq ".." or index($name, $prefix) != 0) {
        print "fuzz: not copied back from $from (not a readable regular file named $prefix*): ",
          shown($name), "\n";
        $status = 1;
        next;
      }
      my $file;
      sysopen $file, "$to/$name", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644
        or fail("could not create $to/$name: $!");
      binmode $file;
      print $file $content and close $file or fail("could not write $to/$name: $!");
    }
    exit $status;
'

# Copies the regular files at the top of folder $2 whose names begin with $1 into folder $3,
# which root made and the user the targets run as cannot write; says on standard output why it
# failed: anything else in $2 (a link, a pipe, a folder, another name) is not copied and makes
# it fail, and so does more than FUZZ_COPY_FILE_BYTES, FUZZ_COPY_FILES or FUZZ_COPY_BYTES allow.
# $2 is that user's, and what runs as that user may still be changing it: any name on its path
# may be a link by now, a file a pipe. So root opens nothing there: that user reads the files,
# and can read only what it may, and sends them through a pipe (its standard error goes
# nowhere: it gets no descriptor of a file root writes); root creates the files they fill.
fuzz_copy_back() {
  local prefix=$1 from=$2 to=$3 statuses
  {
    fuzz_as_user perl -e "$FUZZ_SEND_FILES" "$from" "$FUZZ_COPY_FILE_BYTES" </dev/null 2>/dev/null |
      perl -e "$FUZZ_RECEIVE_FILES" "$prefix" "$to" "$from" "$FUZZ_COPY_FILE_BYTES" "$FUZZ_COPY_FILES" \
        "$FUZZ_COPY_BYTES"
    statuses=("${PIPESTATUS[@]}")
  } || true
  [ "${statuses[1]}" -eq 0 ] || return 1
  [ "${statuses[0]}" -eq 0 ] || { echo "fuzz: could not read all of $from"; return 1; }
}

# The program that runs the command in its arguments after the first with its output and errors
# into a pipe, and copies what comes through the pipe to standard output, up to $1 bytes; it
# reads the rest and drops it (the command never waits on a full pipe), and says on a line of
# its own how much it dropped. Once the command has ended, it takes what the pipe still holds
# and stops: a process the command left running (in a session of its own, out of reach of any
# signal to the command) may hold the pipe open for as long as it lives, and is neither waited
# for nor read from. Exits with the command's status (128 + the signal that ended it, as the
# shell says it).
# shellcheck disable=SC2016  # Perl's variables
FUZZ_RUN_LOGGED='
    use strict;
    use warnings;
    use Fcntl;
    use POSIX ();
    my ($keep, @command) = @ARGV;
    pipe(my $output, my $input) or die "fuzz: no pipe: $!\n";
    my $pid = fork;
    defined $pid or die "fuzz: could not start $command[0]: $!\n";
    if ($pid == 0) {
      close $output;
      open STDOUT, ">&", $input and open STDERR, ">&", $input or POSIX::_exit(127);
      close $input;
      { no warnings "exec"; exec { $command[0] } @command; }
      print STDERR "fuzz: could not run $command[0]: $!\n";
      POSIX::_exit(127);
    }
    close $input;
    binmode STDOUT;
    $| = 1;
    my ($kept, $dropped) = (0, 0);
    sub take {
      my ($bytes) = @_;
      my $room = $keep - $kept;
      $room = length $bytes if $room > length $bytes;
      print substr($bytes, 0, $room) if $room > 0;
      $kept += $room;
      $dropped += length($bytes) - $room;
    }
    # Until the command ends (or every writer has closed the pipe): the pipe is looked at again
    # at least every 0.2 s, when nothing came, to see whether the command has ended.
    my $status;
    my $watched = "";
    vec($watched, fileno $output, 1) = 1;
    my $bytes;
    while (1) {
      my $ready = $watched;
      if (select($ready, undef, undef, 0.2) > 0) {
        my $length = sysread($output, $bytes, 65536);
        last if defined $length and $length == 0;
        take($bytes) if $length;
      }
      if (waitpid($pid, POSIX::WNOHANG()) == $pid) {
        $status = $?;
        last;
      }
    }
    if (defined $status) {
      # All the command wrote is in the pipe by now, which holds no more than its capacity
      # (F_GETPIPE_SZ); what others write meanwhile is not waited for.
      my $capacity = fcntl($output, 1032, 0) || 1048576;
      fcntl($output, F_SETFL, O_NONBLOCK);
      while ($capacity > 0) {
        my $length = sysread($output, $bytes, $capacity);
        last unless $length;
        take($bytes);
        $capacity -= $length;
      }
    } else {
      waitpid($pid, 0);
      $status = $?;
    }
    printf "\nfuzz: the log is cut here: the target wrote %d bytes more than the %d it keeps\n", $dropped, $keep
      if $dropped;
    exit($status & 127 ? 128 + ($status & 127) : $status >> 8);
'

# Runs the command in the arguments after the first with its output and errors in standard
# output, up to $1 bytes of them (FUZZ_RUN_LOGGED); returns its status.
fuzz_run_logged() {
  perl -e "$FUZZ_RUN_LOGGED" "$@"
}

# Runs target $1 for $2 seconds with its seed corpus and the inputs it found before in folder
# $3, which it replaces by what the run leaves (kept between runs by callers that want to);
# crash inputs go to folder $4. Writes everything, its own failures included, to standard
# output and error, which fuzz_run_all sends to the target's log. Meant to run in a subshell of
# its own (fuzz_run_all runs it in the background): it sets an EXIT trap there. As root the
# target runs as the unprivileged test user (tests/support/run-unprivileged.sh, which runs a
# copy of the program): unpacking hostile archives must not be able to touch the machine. The
# repository and $3 and $4 may be out of that user's reach (a clone in a private folder), so the
# seeds, the corpus and the dictionary are copied into a folder of that user, and the corpus
# and any crash input are copied back from it (fuzz_copy_back: what that user leaves there is
# hostile). The target's output reaches the log through a pipe: it gets no descriptor of a file
# root writes; the log keeps FUZZ_LOG_BYTES of it at most, and what the target leaves running
# is not waited for (fuzz_run_logged). As root the target runs in a PID namespace of its own:
# whatever it leaves running is killed when it ends. A target still running FUZZ_RUN_MARGIN
# seconds after its time is killed. Returns libFuzzer's status: 0 when nothing broke.
fuzz_run() {
  local target=$1 seconds=$2 corpus=$3 out=$4
  # Before anything else makes an empty corpus in its place.
  fuzz_restore_folder "$corpus"
  local binary seeds
  binary=$(fuzz_binary "$target")
  seeds=$FUZZ_ROOT/fuzz/corpus/$target
  # The targets write small files at every input: on tmpfs when there is one.
  local base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  local scratch
  scratch=$(mktemp -d "$base/pelto-fuzz-$target-XXXXXX") || { echo "fuzz: no scratch folder in $base"; return 1; }
  # shellcheck disable=SC2064  # the folder is known now
  trap "rm -rf '$scratch'" EXIT
  mkdir -p "$scratch/tmp" "$scratch/seeds" "$scratch/findings" "$corpus" "$out"
  if [ -d "$seeds" ]; then
    cp -R -- "$seeds/." "$scratch/seeds/" || { echo "fuzz: could not copy the seeds from $seeds"; return 1; }
  fi
  fuzz_keep_folder "$corpus" "$scratch/corpus" fuzz_copy_tree ||
    { echo "fuzz: could not copy the corpus from $corpus"; return 1; }
  local options=() line
  while IFS= read -r line; do
    case "$line" in
      -*) options+=("$line") ;;
      ?*)
        cp -- "$FUZZ_ROOT/fuzz/dicts/$line" "$scratch/" || { echo "fuzz: could not copy the dictionary $line"; return 1; }
        options+=("-dict=$scratch/$line")
        ;;
    esac
  done < <(fuzz_options "$target")
  fuzz_own "$scratch" || { echo "fuzz: could not hand $scratch to $FUZZ_USER"; return 1; }
  # A target that overstays its time (stopped, or deaf to libFuzzer's limits) is killed: as root
  # by run-unprivileged.sh, whose clean-up then ends what it left in its namespace, and here a
  # minute later should that clean-up not end. In the foreground (timeout makes no process group
  # of its own): a Ctrl+C on the run still reaches the target.
  local limit=$((seconds + FUZZ_RUN_MARGIN)) began=$SECONDS
  local runner=(timeout --foreground -s KILL "$limit")
  if [ "$(id -u)" -eq 0 ]; then
    runner=(env PELTO_RUN_SECONDS="$limit" bash "$FUZZ_ROOT/tests/support/run-unprivileged.sh")
    # run-unprivileged.sh is the first process of the namespace: when it ends, the kernel kills
    # all that is left there, which could otherwise hold the log's pipe open forever or stop the
    # copy back below as it runs (setsid does not take a process out); --kill-child ends the
    # namespace too when unshare is killed. Root in a container may have no right to make one
    # (CAP_SYS_ADMIN): the target then runs as before, and its log says so.
    local namespace=(unshare --pid --fork --kill-child --mount-proc)
    if "${namespace[@]}" true 2>/dev/null; then
      runner=("${namespace[@]}" "${runner[@]}")
    else
      echo "note: no PID namespace may be made here: what the target leaves running is not ended with it"
    fi
    runner=(timeout --foreground -s KILL $((limit + 60)) "${runner[@]}")
  fi
  local symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer status
  [ -x "$symbolizer" ] || symbolizer=$(command -v llvm-symbolizer || true)
  # Tested, so that errexit cannot end the run before the status is read.
  fuzz_run_logged "$FUZZ_LOG_BYTES" env PELTO_FUZZ_TMPDIR="$scratch/tmp" ASAN_SYMBOLIZER_PATH="$symbolizer" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "${runner[@]}" "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$scratch/findings/$target-" "${options[@]}" \
    "$scratch/corpus" "$scratch/seeds" </dev/null && status=0 || status=$?
  if [ "$status" -ne 0 ] && [ $((SECONDS - began)) -ge "$limit" ]; then
    echo "fuzz: $target ran past its $seconds s and $FUZZ_RUN_MARGIN s more: killed"
  fi
  fuzz_copy_back "$target-" "$scratch/findings" "$out" ||
    { echo "fuzz: could not copy the crash inputs to $out"; status=1; }
  fuzz_keep_folder "$scratch/corpus" "$corpus" fuzz_copy_back '' ||
    { echo "fuzz: could not copy the corpus back to $corpus"; status=1; }
  return "$status"
}

# The lines that tell why a run failed: a broken property of the target, a sanitizer's or
# libFuzzer's report (a crash, a leak, a timeout, a corpus folder it cannot read), a failure of
# fuzz_run itself.
FUZZ_REPORT='^== property broken|ERROR:|runtime error|^fuzz: '

# Why the run whose log is $1 failed, in one line: the first report line, else the log's last
# line that is not blank (a program that could not start), else that the log is empty.
fuzz_failure_reason() {
  local log=$1 reason=''
  if [ -f "$log" ]; then
    reason=$(awk -v report="$FUZZ_REPORT" '
      $0 ~ report { print; found = 1; exit }
      NF { last = $0 }
      END { if (!found) print last }' "$log")
  fi
  reason=$(sed -E 's/^[[:space:]]+//; s/^==[0-9]+== ?//' <<<"$reason")
  printf '%s\n' "${reason:-nothing in its log}" | cut -c 1-200
}

# One summary line of the run of target $1 whose log is $2/$1.log and whose status was $3:
# executions, executions per second, coverage (cov: edges, ft: features), corpus size, and
# "ok" or why it failed. Never fails, whatever the log holds.
fuzz_summary() {
  local target=$1 out=$2 status=$3
  local log=$out/$target.log
  local done_line='' execs='' speed='' cov ft corp verdict
  if [ -f "$log" ]; then
    done_line=$(awk '/^#[0-9]+[[:space:]]+(DONE|pulse|NEW|REDUCE|INITED)/ { line = $0 } END { print line }' "$log")
    execs=$(awk '/^stat::number_of_executed_units:/ { value = $2 } END { print value }' "$log")
    speed=$(awk '/^stat::average_exec_per_sec:/ { value = $2 } END { print value }' "$log")
  fi
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([^ ]*\).*/\1/p' <<<"$done_line")
  if [ "$status" -eq 0 ]; then
    verdict=ok
  else
    verdict="FAILED (status $status): $(fuzz_failure_reason "$log")"
  fi
  printf '%-22s execs %-10s exec/s %-7s cov %-6s ft %-6s corpus %-10s %s\n' "$target" "${execs:-?}" "${speed:-?}" \
    "${cov:-?}" "${ft:-?}" "${corp:-?}" "$verdict"
}

# True when $1, the time each target runs, is a whole number of seconds from 1 to 999999; else
# says so on standard error. libFuzzer takes 0, and a word, for no limit at all.
fuzz_seconds_valid() {
  [[ "$1" =~ ^[1-9][0-9]{0,5}$ ]] && return 0
  echo "fuzz: the time each target runs must be a whole number of seconds from 1 to 999999, not '$1'" >&2
  return 1
}

# True when $1, the number of targets to run at once, is a whole number from 1 to 9999; else
# says so on standard error. With 0 fuzz_run_all would wait forever for a run to end before
# starting the first, and a word that is no number, or a number beyond the shell's integers,
# fails every test of the count, so all would start at once.
fuzz_parallel_valid() {
  [[ "$1" =~ ^[1-9][0-9]{0,3}$ ]] && return 0
  echo "fuzz: the number of targets run at once must be a whole number from 1 to 9999, not '$1'" >&2
  return 1
}

# Runs every target named in the arguments after the first four, at most $2 at a time, each for
# $1 seconds; corpora under $3/<target> (kept), logs ($4/<target>.log) and crash inputs under
# $4, a folder that the user the targets run as cannot write. A target named twice runs once:
# two runs would share its corpus and its log. Prints one summary line per target as it ends,
# then "== N of M targets failed" as its last line; sets FUZZ_FAILED to the names of the targets
# that failed, and returns non-zero when any did, 2 (running none) when $1 is not a whole number
# from 1 to 999999 or $2 one from 1 to 9999.
fuzz_run_all() {
  local seconds=$1 parallel=$2 corpora=$3 out=$4
  shift 4
  FUZZ_FAILED=()
  fuzz_seconds_valid "$seconds" && fuzz_parallel_valid "$parallel" || return 2
  local -A named=()
  local targets=() target
  for target in "$@"; do
    # Keyed with a letter first: an empty name is a key too.
    [ -n "${named[x$target]:-}" ] || targets+=("$target")
    named[x$target]=1
  done
  set -- "${targets[@]}"
  mkdir -p "$out"
  # Each run, once ended, writes its status and its target's name on a line of this pipe (a
  # short write to a pipe is never torn); reading a line waits for the next run to end. `wait -n`
  # cannot do it: it loses a job that ended while the shell was busy with another.
  local fifo done_fd
  fifo=$(mktemp -u "$out/.runs-XXXXXX")
  mkfifo -m 0600 "$fifo"
  exec {done_fd}<>"$fifo"
  rm -f "$fifo"
  local running=0 status finished
  for target in "$@"; do
    if [ "$running" -ge "$parallel" ]; then
      read -r -u "$done_fd" status finished
      fuzz_summary "$finished" "$out" "$status"
      [ "$status" -eq 0 ] || FUZZ_FAILED+=("$finished")
      running=$((running - 1))
    fi
    {
      # A log left by an earlier run into the same folder goes; the new one is created, never
      # written through a name that exists (noclobber).
      rm -f -- "$out/$target.log"
      set -C
      (fuzz_run "$target" "$seconds" "$corpora/$target" "$out") >"$out/$target.log" 2>&1 {done_fd}>&- &&
        status=0 || status=$?
      echo "$status $target" >&"$done_fd"
    } &
    running=$((running + 1))
  done
  while [ "$running" -gt 0 ]; do
    read -r -u "$done_fd" status finished
    fuzz_summary "$finished" "$out" "$status"
    [ "$status" -eq 0 ] || FUZZ_FAILED+=("$finished")
    running=$((running - 1))
  done
  wait
  exec {done_fd}<&-
  echo "== ${#FUZZ_FAILED[@]} of $# targets failed"
  [ "${#FUZZ_FAILED[@]}" -eq 0 ]
}
