#!/usr/bin/env bash
# scripts/run as a new user meets it: a fresh copy of the tree with no run/ and
# no build/, started in its own process group, must build, start the service,
# and on Ctrl-C (SIGINT to the group) exit 0 leaving no process behind.
set -euo pipefail
source_dir=$(cd "${1:?usage: fresh-clone-run.sh SOURCE_DIR}" && pwd)
work=$(mktemp -d)
clone="$work/clone"

# Every process whose executable lies in the copy: the service, the watchdog,
# the streamers and whatever else scripts/run started from its build.
leftovers() {
  local pid exe
  for pid in /proc/[0-9]*; do
    exe=$(readlink "$pid/exe" 2>/dev/null) || continue
    case "$exe" in "$clone"/*) echo "${pid#/proc/} $exe" ;; esac
  done
}
cleanup() {
  leftovers | while read -r pid _; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The tree as it is (tracked and new files, nothing ignored): what a clone of
# this change holds.
mkdir -p "$clone"
(cd "$source_dir" && git ls-files -co --exclude-standard -z \
   | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
   | tar --null -T - -cf -) | tar -xf - -C "$clone"
[ ! -e "$clone/run" ] && [ ! -e "$clone/build" ] || { echo "FAIL: the copy is not fresh"; exit 1; }

setsid "$clone/scripts/run" >"$work/run.out" 2>&1 &
group=$!

deadline=$((SECONDS + 1500))
until grep -qx "Service started" "$clone/run/Service.txt" 2>/dev/null; do
  if ! kill -0 "$group" 2>/dev/null; then
    tail -40 "$work/run.out"; echo "FAIL: scripts/run ended before the service started"; exit 1
  fi
  [ $SECONDS -lt $deadline ] || { tail -40 "$work/run.out"; echo "FAIL: no start within the deadline"; exit 1; }
  sleep 1
done
echo "service started from the fresh copy"

# Let the companions settle in, as a person would before pressing Ctrl-C.
settle=$((SECONDS + 3))
while [ $SECONDS -lt $settle ]; do sleep 0.5; done

kill -INT -- "-$group"
status=0
wait "$group" || status=$?
if [ "$status" -ne 0 ]; then
  tail -40 "$work/run.out"; echo "FAIL: scripts/run exited with $status after Ctrl-C"; exit 1
fi

# Children end asynchronously after their parent's exit: give them a moment.
left=""
for _ in $(seq 1 50); do
  left=$(leftovers)
  [ -z "$left" ] && break
  sleep 0.1
done
if [ -n "$left" ]; then
  echo "$left"; echo "FAIL: processes left behind after Ctrl-C"; exit 1
fi
echo "1 passed, 0 failed"
