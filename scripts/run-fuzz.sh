#!/usr/bin/env bash
# Runs every fuzz target (or those named) for SECONDS each, one after the
# other, and prints executions and findings per target.
#   scripts/run-fuzz.sh [SECONDS] [target ...]     (default 60 s, all targets)
# Corpora grow in build/fuzz/corpus/<target> from the seeds of
# scripts/fuzz-seeds.sh; crashing inputs go to build/fuzz/findings/<target>/,
# and a target's run stops at its first finding.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${MORVANTA_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-60}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for bin in "$build"/bin/fuzz_*; do
    [[ -x "$bin" ]] && targets+=("${bin##*/fuzz_}")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "run-fuzz: no targets in $build/bin (build the fuzz preset first)" >&2
  exit 2
fi

seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
bash "$root/scripts/fuzz-seeds.sh" "$seeds"
# State archives come from our own encoder, through the target itself.
# So do the call sequences of the API sequence target.
for self_seeded in au_state api_sequence; do
  if [[ -x "$build/bin/fuzz_$self_seeded" ]]; then
    mkdir -p "$seeds/$self_seeded"
    MORVANTA_FUZZ_WRITE_SEEDS="$seeds/$self_seeded" "$build/bin/fuzz_$self_seeded" >/dev/null 2>&1 \
      || echo "run-fuzz: could not write the $self_seeded seeds" >&2
  fi
done

# Inputs as large as real ones: nesting-depth and expansion faults only show
# in archives and property lists of a megabyte or two, and pictures and
# models of that size are ordinary.
max_len_of() {
  case $1 in
    au_state | vst3_state) echo 2097152 ;;
    image | model | movie) echo 1048576 ;;
    blocklist | probe_output | http_response) echo 262144 ;;
    *) echo 65536 ;;
  esac
}

# The VST3 call guard catches crashes inside plug-ins with its own handler;
# leaks are reported as findings.
export ASAN_OPTIONS=${ASAN_OPTIONS:-allow_user_segv_handler=1:detect_leaks=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/fuzz/lsan.supp}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
total_findings=0
for t in "${targets[@]}"; do
  bin=$build/bin/fuzz_$t
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  log=$build/fuzz-logs/$t.log
  mkdir -p "$corpus" "$findings" "$(dirname "$log")"
  [[ -d "$seeds/$t" ]] && cp -n "$seeds/$t"/* "$corpus/" 2>/dev/null
  # Crashes, leaks, timeouts and out-of-memory inputs are findings; units
  # that were merely slow (often a loaded machine) are listed apart.
  count() { find "$findings" -type f ! -name 'slow-unit-*' | wc -l; }
  slow_before=$(find "$findings" -type f -name 'slow-unit-*' | wc -l)
  before=$(count)
  echo "== $t: ${seconds}s"
  "$bin" -max_total_time="$seconds" -max_len="$(max_len_of "$t")" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" >"$log" 2>&1
  status=$?
  # -a: a target's log may hold the raw bytes of fuzzed input it printed.
  execs=$(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  speed=$(grep -ao 'exec/s: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  new=$(( $(count) - before ))
  slow=$(( $(find "$findings" -type f -name 'slow-unit-*' | wc -l) - slow_before ))
  total_findings=$((total_findings + new))
  line=$(printf '%-14s %8s execs %7s exec/s %6s corpus files %3s findings %3s slow units (exit %s)' \
    "$t" "${execs:-?}" "${speed:-?}" "$(find "$corpus" -type f | wc -l)" "$new" "$slow" "$status")
  echo "$line"
  if ((new > 0)); then
    grep -m1 -E 'ERROR|SUMMARY|runtime error' "$log" | sed 's/^/    /'
    find "$findings" -type f ! -name 'slow-unit-*' -newer "$bin" | sed 's/^/    input: /'
  fi
  summary+=("$line")
done
echo
echo "== summary (${seconds}s per target; logs in $build/fuzz-logs)"
printf '%s\n' "${summary[@]}"
((total_findings == 0))
