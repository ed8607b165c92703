#!/usr/bin/env bash
# scripts/demo with one of its ports held by another program: it names the
# port, exits non-zero, prints no URLs and starts nothing.
set -euo pipefail
source_dir=$(cd "${1:?usage: demo-taken-port.sh SOURCE_DIR BIN_DIR}" && pwd)
bin=${2:?usage: demo-taken-port.sh SOURCE_DIR BIN_DIR}
work=$(mktemp -d)
squatter=""
cleanup() {
  [ -z "$squatter" ] || { kill "$squatter" 2>/dev/null || true; wait "$squatter" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

# The simulated DVR holds the demo's DVR port (an earlier demo holding it
# would do as well).
"$bin/korva-dvr-sim" --port 8000 >"$work/sim.out" 2>&1 &
squatter=$!
deadline=$((SECONDS + 30))
until grep -q "listening on 127.0.0.1:8000" "$work/sim.out" || ! kill -0 "$squatter" 2>/dev/null; do
  [ $SECONDS -lt $deadline ] || { echo "FAIL: korva-dvr-sim did not start"; exit 1; }
  sleep 0.1
done

status=0
KORVA_BIN_DIR=$bin "$source_dir/scripts/demo" "$work/site" >"$work/demo.out" 2>&1 || status=$?
cat "$work/demo.out"
[ "$status" -ne 0 ] || { echo "FAIL: the demo ran with port 8000 taken"; exit 1; }
grep -q "demo: port .*8000.* on 127.0.0.1 is taken by another program" "$work/demo.out" \
  || { echo "FAIL: the taken port is not named"; exit 1; }
! grep -q "http://" "$work/demo.out" || { echo "FAIL: URLs printed"; exit 1; }
[ ! -e "$work/site/Service.txt" ] || { echo "FAIL: the service was started"; exit 1; }
echo "taken port reported"
