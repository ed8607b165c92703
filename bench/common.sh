# Shell helpers of the benchmark scripts (bench/*/run source this file).
# Every message names the benchmark: set bench_name before sourcing.

port_is_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_is_free() { ! port_is_open "$1"; }

# take_port VAR: sets VAR to a free loopback port not handed out before (the
# ports of a run are chosen before anything binds them).
bench_ports_given=" "
take_port() {
  local p
  for _ in $(seq 1 100); do
    # Below the kernel's ephemeral range (32768 and up by default), so that no
    # outgoing connection of this machine holds the port when it is bound.
    p=$((20000 + RANDOM % 12000))
    if [[ $bench_ports_given != *" $p "* ]] && port_is_free "$p"; then
      bench_ports_given+="$p "
      printf -v "$1" '%s' "$p"
      return 0
    fi
  done
  echo "$bench_name: no free port"; return 1
}

# wait_for WHAT SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
  local what=$1 limit=$2
  shift 2
  for _ in $(seq 1 $((limit * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  echo "$bench_name: $what did not happen within $limit s"; return 1
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
