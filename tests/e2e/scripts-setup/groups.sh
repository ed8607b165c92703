#!/usr/bin/env bash
# scripts/setup's groups: the demo gets only what building and running it
# needs, the test tools come with "test", the benchmarks' references (nginx
# starts a web server on port 80) only with "bench", and every name is a
# Debian package.
set -euo pipefail
setup="${1:?usage: groups.sh SOURCE_DIR}/scripts/setup"
fail() { echo "FAIL: $*"; exit 1; }

run=$("$setup" --list run)
test=$("$setup" --list test)
bench=$("$setup" --list bench)
[ "$("$setup" --list)" = "$test" ] || fail "no group should mean test"

has() { grep -qx "$2" <<<"$1"; }
for p in $run; do
  has "$test" "$p" || fail "$p is in run but not in test"
  has "$bench" "$p" || fail "$p is in run but not in bench"
done
for p in qtbase5-dev libzmq3-dev cppzmq-dev protobuf-compiler libsystemd-dev libqt5sql5-sqlite; do
  has "$run" "$p" || fail "run lacks $p"
done
for p in nginx-light wrk motion; do
  has "$bench" "$p" || fail "bench lacks $p"
  ! has "$run" "$p" || fail "run installs $p"
  ! has "$test" "$p" || fail "test installs $p"
done
for p in chromium nodejs npm clang ffmpeg openssl; do
  has "$test" "$p" || fail "test lacks $p"
  ! has "$run" "$p" || fail "run installs $p"
done
if "$setup" nonsense >/dev/null 2>&1; then fail "an unknown group was accepted"; fi

# Names apt knows (from its lists, or installed); without lists only the
# installed ones can be checked.
if compgen -G "/var/lib/apt/lists/*_Packages*" >/dev/null; then
  all=$(printf '%s\n' $test $bench | sort -u)
  known=$(apt-cache show --no-all-versions $all 2>/dev/null | sed -n 's/^Package: //p' | sort -u)
  for p in $all; do
    has "$known" "$p" || fail "apt knows no package $p"
  done
fi
echo "setup groups: ok"
