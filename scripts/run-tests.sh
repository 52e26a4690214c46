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
# A test process that dies hard cannot stop the jackd it started; JACK allows
# only a few servers at once, so leftovers of earlier runs are ended first and
# this run's afterwards.
end_test_servers() { pkill -f '^jackd -r -n morvanta-' 2>/dev/null || true; }
end_test_servers
trap end_test_servers EXIT
ctest --preset "$preset"
