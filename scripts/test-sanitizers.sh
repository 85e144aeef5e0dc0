#!/usr/bin/env bash
# Builds the server and its whole test suite (unit, end-to-end, corpus replay) twice, under
# AddressSanitizer + UndefinedBehaviorSanitizer in build-asan and under ThreadSanitizer in
# build-tsan, and runs ctest in each. Any sanitizer report fails the run.
#   bash scripts/test-sanitizers.sh          both
#   bash scripts/test-sanitizers.sh asan     one of them (asan or tsan)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/install-test-deps.sh"

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

# A report ends the process with a failure status, so the test that ran it fails. Every
# report is also written to a file under the build's sanitizer-reports/: the end-to-end tests
# start the server as a child process (which inherits these settings), and a report from a
# server that a test then kills anyway would otherwise go unnoticed. Any such file fails the
# run.
asan_options="abort_on_error=0:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
ubsan_options="halt_on_error=1:print_stacktrace=1"
tsan_options="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

# Sanitized code runs several times slower; with a test per CPU, the tests that time a load
# against the clock (a write load killed after a few hundred milliseconds, say) starve.
jobs=$(( $(nproc) / 2 ))
[ "$jobs" -ge 1 ] || jobs=1

status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) option=-DQUILLMERE_SANITIZE=ON ;;
    tsan) option=-DQUILLMERE_TSAN=ON ;;
    *) echo "test-sanitizers: unknown kind '$kind' (asan or tsan)" >&2; exit 2 ;;
  esac
  build="$root/build-$kind"
  echo "test-sanitizers: $kind in $build"
  reports="$build/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  export ASAN_OPTIONS="$asan_options:log_path=$reports/asan"
  export UBSAN_OPTIONS="$ubsan_options:log_path=$reports/ubsan"
  export TSAN_OPTIONS="$tsan_options:log_path=$reports/tsan"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" >/dev/null
  cmake --build "$build" -j "$(nproc)"
  if [ "$kind" = asan ]; then
    # Tests that bound the server's resident memory run without AddressSanitizer's
    # quarantine, which by design keeps up to 256 MiB of freed blocks mapped to catch late
    # uses: with it they would measure the quarantine, not the server.
    memory_tests='LoginFloodQueuesOnTheHashingPoolWithBoundedMemory'
    if ! (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900 -E "$memory_tests" &&
          ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=0" \
            ctest --output-on-failure --timeout 900 -R "$memory_tests"); then
      echo "test-sanitizers: $kind FAILED" >&2
      status=1
    fi
  elif ! (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 900); then
    echo "test-sanitizers: $kind FAILED" >&2
    status=1
  fi
  if [ -n "$(ls -A "$reports")" ]; then
    echo "test-sanitizers: $kind reports in $reports:" >&2
    for report in "$reports"/*; do
      echo "---- $report" >&2
      head -60 "$report" >&2
    done
    status=1
  fi
done
exit $status
