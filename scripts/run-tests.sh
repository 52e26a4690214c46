#!/usr/bin/env bash
# Runs the whole test suite of one build preset. Services the tests need
# (Xvfb, jackd, ...) are started by the tests' own harness.
set -euo pipefail
preset=${1:-default}
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ "$preset" == asan ]]; then
  # Plug-ins and the crash guard install their own signal handlers.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allow_user_segv_handler=1:handle_segv=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
if [[ "$preset" == tsan ]]; then
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
fi
# Every server a test starts (jackd, Xvfb, dbus-daemon) is written down in
# this run's own list, "pid program" a line. A test process that dies hard
# cannot stop its servers; the run ends exactly those afterwards, and never a
# server of another run on the same machine.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/morvanta-test-run.XXXXXX")
export MORVANTA_TEST_SERVER_PIDS="$run_dir/servers"
end_this_runs_servers() {
  local pid program
  if [[ -f "$MORVANTA_TEST_SERVER_PIDS" ]]; then
    while read -r pid program; do
      # The process must still be the program we started (pids are reused).
      [[ -r /proc/$pid/cmdline ]] || continue
      [[ "$(tr '\0' '\n' </proc/"$pid"/cmdline | head -n1)" == "$program" ]] || continue
      kill -TERM "$pid" 2>/dev/null || true
    done <"$MORVANTA_TEST_SERVER_PIDS"
    sleep 0.5
    while read -r pid program; do
      [[ -r /proc/$pid/cmdline ]] || continue
      [[ "$(tr '\0' '\n' </proc/"$pid"/cmdline | head -n1)" == "$program" ]] || continue
      kill -KILL "$pid" 2>/dev/null || true
    done <"$MORVANTA_TEST_SERVER_PIDS"
  fi
  rm -rf "$run_dir"
  clear_jack_registry
}
# A server killed with SIGKILL (as the fault tests do) leaves its entry in
# JACK's shared-memory registry, and JACK refuses new servers once a few
# entries exist. The registry is cleared only while no JACK server at all
# runs on the machine, so that another run's servers keep theirs.
clear_jack_registry() {
  if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
    rm -rf /dev/shm/jack-shm-registry /dev/shm/jack_db-"$(id -u)" /dev/shm/jack_sem.*morvanta-* \
      /dev/shm/jack_morvanta-* /dev/shm/jack-"$(id -u)"-* 2>/dev/null || true
  fi
}
clear_jack_registry
trap end_this_runs_servers EXIT
ctest --preset "$preset"
