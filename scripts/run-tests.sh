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
# A test process that dies hard cannot stop the jackd it started, and a
# server killed with SIGKILL (as the fault tests do) leaves its entry in
# JACK's shared-memory registry; JACK refuses new servers once a few entries
# exist. Leftover test servers are ended first and this run's afterwards, and
# while no JACK server at all is running the registry is cleared.
end_test_servers() {
  pkill -f '^jackd -r -n morvanta-' 2>/dev/null || true
  for _ in $(seq 50); do pgrep -f '^jackd -r -n morvanta-' >/dev/null || break; sleep 0.1; done
  if ! pgrep -x jackd >/dev/null && ! pgrep -x jackdbus >/dev/null; then
    rm -rf /dev/shm/jack-shm-registry /dev/shm/jack_db-"$(id -u)" /dev/shm/jack_sem.*morvanta-* \
      /dev/shm/jack_morvanta-* /dev/shm/jack-"$(id -u)"-* 2>/dev/null || true
  fi
}
end_test_servers
trap end_test_servers EXIT
ctest --preset "$preset"
