#!/usr/bin/env bash
# Builds the server and its whole test suite (unit, end-to-end, corpus replay) twice, under
# AddressSanitizer + UndefinedBehaviorSanitizer in build-asan and under ThreadSanitizer in
# build-tsan, and runs ctest in each. Any sanitizer report fails the run.
#   bash scripts/test-sanitizers.sh          both
#   bash scripts/test-sanitizers.sh asan     one of them (asan or tsan)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(asan tsan)

# A report ends the process with a failure status, so the test that ran it fails. The
# end-to-end harness starts the server as a child process, which inherits these.
export ASAN_OPTIONS="abort_on_error=0:halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan.supp"

status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    asan) option=-DQUILLMERE_SANITIZE=ON ;;
    tsan) option=-DQUILLMERE_TSAN=ON ;;
    *) echo "test-sanitizers: unknown kind '$kind' (asan or tsan)" >&2; exit 2 ;;
  esac
  build="$root/build-$kind"
  echo "test-sanitizers: $kind in $build"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$option" >/dev/null
  cmake --build "$build" -j "$(nproc)"
  if ! (cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 900); then
    echo "test-sanitizers: $kind FAILED" >&2
    status=1
  fi
done
exit $status
