#!/usr/bin/env bash
# Runs a test program as an unprivileged user: run-unprivileged.sh PROGRAM [ARGS...]
#
# PostgreSQL's initdb and pg_ctl refuse to run as root. As root, this runs PROGRAM as the
# user pelto-test (created without a password when missing) with a fresh HOME and TMPDIR
# that the user owns, removed afterwards. As any other user it simply runs PROGRAM.
#
# The repository may sit where that user cannot go (anywhere under root's home, a folder of
# mode 0700): so the program and the test fixtures (the folder PELTO_TEST_FIXTURES names, else
# the one CTest passes as PELTO_TEST_FIXTURES_DIR) are copied into that HOME first, and the
# program runs from there with PELTO_TEST_FIXTURES pointing at the copy. Any PostgreSQL server that the program left running under that
# HOME is stopped afterwards.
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

home=$(mktemp -d /tmp/pelto-unprivileged-XXXXXX)

# True while `pid` runs (a zombie waiting to be reaped counts as ended).
alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ "$state" != Z* ]]
}

# True when `pid` is a PostgreSQL server of the test user (not a stranger that reused a
# stale process id).
test_server() {
  [ "$(ps -o uid=,comm= -p "$1" 2>/dev/null | xargs)" = "$(id -u "$user") postgres" ]
}

# Stops, by the process id in its postmaster.pid, every server whose cluster is under $home.
# What the program left there may be hostile: a postmaster.pid is read without following a
# link and without waiting, so that a pipe of that name cannot hold root here.
stop_left_servers() {
  local pidfile pid
  while IFS= read -r -d '' pidfile; do
    pid=$(dd if="$pidfile" iflag=nonblock,nofollow bs=64 count=1 status=none 2>/dev/null | head -n 1 || true)
    if [[ "$pid" =~ ^[0-9]+$ ]] && alive "$pid" && test_server "$pid"; then
      echo "run-unprivileged: stopping PostgreSQL server $pid left by the test ($pidfile)" >&2
      kill -INT "$pid" 2>/dev/null || true
      for _ in $(seq 1 100); do
        alive "$pid" || break
        sleep 0.1
      done
    fi
  done < <(find "$home" -name postmaster.pid -print0 2>/dev/null)
}

cleanup() {
  stop_left_servers
  rm -rf "$home"
}
trap cleanup EXIT

# What the program needs from the repository, where the user can read it.
stage=$home/.stage
mkdir -p "$stage/bin"
program=$stage/bin/$(basename "$1")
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
HOME="$home" TMPDIR="$home" setpriv --reuid="$user" --regid="$user" --init-groups -- "$program" "$@" || status=$?
exit "$status"
