#!/usr/bin/env bash
# Runs a test program as an unprivileged user: run-unprivileged.sh PROGRAM [ARGS...]
#
# PostgreSQL's initdb and pg_ctl refuse to run as root. As root, this runs PROGRAM as the
# user pelto-test (created without a password when missing) with a fresh HOME and TMPDIR
# that the user owns, removed afterwards. As any other user it simply runs PROGRAM.
#
# The repository may sit where that user cannot go (anywhere under root's home, a folder of
# mode 0700): so the program (into a folder of root's that the user may read) and the test
# fixtures (the folder PELTO_TEST_FIXTURES names, else the one CTest passes as
# PELTO_TEST_FIXTURES_DIR, into that HOME) are copied first, and the program runs from there with
# PELTO_TEST_FIXTURES pointing at the copy. Any PostgreSQL server that the program left running
# under that HOME is stopped afterwards.
set -euo pipefail

# With PELTO_TEST_MACHINE_LOCK=NAME the program runs only while no other program named with the
# same NAME runs on the machine, whatever build or CI run it belongs to: this script runs again
# under flock, which holds /tmp/pelto-test-NAME.lock (and waits for it) without handing it on.
if [ -n "${PELTO_TEST_MACHINE_LOCK:-}" ] && [ -z "${PELTO_TEST_MACHINE_LOCK_HELD:-}" ]; then
  [[ "$PELTO_TEST_MACHINE_LOCK" =~ ^[a-z0-9-]+$ ]] || { echo "run-unprivileged: bad lock name" >&2; exit 2; }
  PELTO_TEST_MACHINE_LOCK_HELD=1 exec flock --close "/tmp/pelto-test-$PELTO_TEST_MACHINE_LOCK.lock" "$0" "$@"
fi

if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi

user=pelto-test
if ! id -u "$user" >/dev/null 2>&1; then
  # Two test programs may race to create the user; the loser finds it made.
  useradd --system --no-create-home --shell /usr/sbin/nologin "$user" 2>/dev/null || id -u "$user" >/dev/null
fi

# With PELTO_RUN_SECONDS=N the program is killed after N seconds (as root only); the clean-up
# below runs then too.
limit=()
if [ -n "${PELTO_RUN_SECONDS:-}" ]; then
  [[ "$PELTO_RUN_SECONDS" =~ ^[1-9][0-9]{0,6}$ ]] || { echo "run-unprivileged: bad PELTO_RUN_SECONDS" >&2; exit 2; }
  limit=(timeout --foreground -s KILL "$PELTO_RUN_SECONDS")
fi

home=$(mktemp -d /tmp/pelto-unprivileged-XXXXXX)
# The program's copy stays root's: the user may run it, and neither it nor anything else running
# as that user (another program run so at the same time) may change it.
bin=$(mktemp -d /tmp/pelto-unprivileged-bin-XXXXXX)
chmod 0755 "$bin"

# Stops every PostgreSQL server of the test user whose postmaster.pid lies under $home: sends
# each once a fast shutdown (SIGINT), waits for all of them until one deadline (10 s), then kills
# what still runs. What the program left there may be hostile (any number of postmaster.pid
# files, naming one process or many; a pipe or a link of that name; a process named postgres
# that ignores SIGINT): the files are read by one program, without following a link and without
# waiting, and only processes of the test user named postgres (not a stranger that reused a
# stale process id) are signalled, each once, so that the clean-up ends within the deadline
# whatever was left.
# shellcheck disable=SC2016  # Perl's variables
stop_servers='
  use strict;
  use warnings;
  use Fcntl;
  my ($uid, $seconds) = @ARGV;
  local $/ = "\0";
  # A server of the test user that has not ended (a zombie waiting to be reaped has).
  sub server {
    my ($pid) = @_;
    my @owner = stat "/proc/$pid" or return 0;
    open my $stat, "<", "/proc/$pid/stat" or return 0;
    my $line = <$stat> // return 0;
    my ($name, $state) = $line =~ /\((.*)\) (\S)/s or return 0;
    return $owner[4] == $uid && $name eq "postgres" && $state !~ /\A[ZX]\z/;
  }
  my %found;
  while (my $file = <STDIN>) {
    chomp $file;
    sysopen my $pidfile, $file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK or next;
    next unless -f $pidfile;
    my $text = "";
    sysread $pidfile, $text, 64;
    $found{$1} //= $file if $text =~ /\A([0-9]{1,9})(?:\n|\z)/;
  }
  my @servers = grep { server($_) } sort keys %found;
  for my $pid (@servers) {
    print STDERR "run-unprivileged: stopping PostgreSQL server $pid left by the test ($found{$pid})\n";
    kill "INT", $pid;
  }
  my $deadline = time + $seconds;
  while ((@servers = grep { server($_) } @servers) && time < $deadline) {
    select undef, undef, undef, 0.1;
  }
  for my $pid (@servers) {
    print STDERR "run-unprivileged: PostgreSQL server $pid did not stop in $seconds s: killed\n";
    kill "KILL", $pid;
  }
'
stop_left_servers() {
  find "$home" -name postmaster.pid -print0 2>/dev/null | perl -e "$stop_servers" "$(id -u "$user")" 10 || true
}

cleanup() {
  # As the first process of a PID namespace of its own, nothing the program left there is wanted:
  # ended now, it can neither add to $home as it is searched and removed nor hold that up.
  if [ "$$" -eq 1 ]; then kill -KILL -1 2>/dev/null || true; fi
  stop_left_servers
  rm -rf "$home" "$bin"
}
trap cleanup EXIT

# What the program needs from the repository, where the user can read it.
stage=$home/.stage
mkdir -p "$stage"
program=$bin/$(basename "$1")
cp -- "$1" "$program"
chmod 0755 "$program"
shift
fixtures=${PELTO_TEST_FIXTURES:-${PELTO_TEST_FIXTURES_DIR:-}}
if [ -n "$fixtures" ] && [ -d "$fixtures" ]; then
  mkdir -p "$stage/fixtures"
  cp -RL -- "$fixtures/." "$stage/fixtures/"
  export PELTO_TEST_FIXTURES=$stage/fixtures
fi
chown -R "$user:" "$home"
chmod 0700 "$home"

cd "$home"
status=0
HOME="$home" TMPDIR="$home" "${limit[@]}" setpriv --reuid="$user" --regid="$user" --init-groups -- "$program" "$@" ||
  status=$?
exit "$status"
