#!/usr/bin/env bash
# Runs clang-tidy (the checks of .clang-tidy) on the program's C++ sources (src/) that changed,
# so that a change does not bring in new findings: those changed since the merge base with the
# main branch when this branch has commits of its own, else those of the last commit;
# uncommitted changes count too. Every source in src/ passes today. Only sources the build compiles are checked, through its compile_commands.json
# (CMAKE_EXPORT_COMPILE_COMMANDS). Any finding fails the run; no changed source passes at once.
#
#   scripts/clang-tidy-changed.sh [BUILD]   BUILD: a configured build folder (default: build)
#
# clang-tidy-19: Debian 12's clang-tidy (14) cannot read libstdc++ 12's <expected>, which
# needs the concepts of a newer clang. PELTO_JOBS sets how many run at once (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
tidy=clang-tidy-19
jobs=${PELTO_JOBS:-$(nproc)}

if [ ! -f "$build/compile_commands.json" ]; then
  echo "clang-tidy: no $build/compile_commands.json; configure and build first" >&2
  exit 1
fi

# The commit to compare with: where this branch left the main branch, else the last commit's
# parent. A clone without that history (a single commit) has nothing to compare with.
base=
for ref in main origin/main; do
  if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
    fork=$(git merge-base HEAD "$ref" || true)
    if [ -n "$fork" ] && [ "$fork" != "$(git rev-parse HEAD)" ]; then base=$fork; fi
    break
  fi
done
if [ -z "$base" ]; then
  if ! git rev-parse -q --verify 'HEAD~1^{commit}' >/dev/null; then
    echo "clang-tidy: no earlier commit to compare with; nothing checked"
    exit 0
  fi
  base=HEAD~1
fi

mapfile -t compiled < <(jq -r '.[].file' "$build/compile_commands.json" | sort -u)
files=()
while IFS= read -r file; do
  if printf '%s\n' "${compiled[@]}" | grep -qxF "$root/$file"; then files+=("$root/$file"); fi
done < <(git diff --name-only --diff-filter=d "$base" -- 'src/*.cpp')
if [ ${#files[@]} -eq 0 ]; then
  echo "clang-tidy: no compiled C++ source changed since $(git rev-parse --short "$base"); nothing checked"
  exit 0
fi
echo "clang-tidy: ${#files[@]} source(s) changed since $(git rev-parse --short "$base")"

# One file's findings, printed together. The compile commands are g++'s: clang does not know
# some of its warning flags, and reads the tests' precompiled header as text. The count of
# warnings clang-tidy did not show is left out.
tidy_one() {
  local out status=0
  out=$("$tidy" -p "$build" --quiet --warnings-as-errors='*' --extra-arg=-Wno-unknown-warning-option \
    --extra-arg=-Wno-ignored-gch "$1" 2>&1) || status=$?
  grep -vE '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' <<<"$out" || true
  return $status
}
export -f tidy_one
export tidy build
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 1 -P "$jobs" bash -c 'tidy_one "$1"' _; then
  echo "clang-tidy: findings above" >&2
  exit 1
fi
echo "clang-tidy: no findings"
