#!/usr/bin/env bash
# Builds every fuzz target with clang, libFuzzer, AddressSanitizer and UndefinedBehavior-
# Sanitizer in build-fuzzers/ and runs each for N seconds (default 60):
#   bash fuzz/run.sh [seconds]
# Targets run side by side when there are enough CPUs, else one after another. Each starts
# from its seeds in fuzz/corpus/<target>/ plus what earlier runs found (build-fuzzers/
# corpus/<target>/, where new inputs go; the repository's corpus is only read). An input
# that fails is saved as build-fuzzers/findings/<target>-crash-...; once the fault is fixed,
# copy it into fuzz/corpus/<target>/ so that the test suite's replay keeps it fixed.
# Dictionaries of each target's tokens are in fuzz/dict/.
# Prints the executions of each target and exits non-zero when any target found something.
set -euo pipefail
seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzzers"
targets=(body_reader reply_writer ini_reader integer_setting http_front notes_import search_query)

bash "$root/scripts/install-deps.sh"
bash "$root/fuzz/install-deps.sh"

# Everything is built with AddressSanitizer and UndefinedBehaviorSanitizer, the server code
# with libFuzzer's coverage feedback too (fuzzer-no-link); only the targets link libFuzzer.
# -fno-sanitize=function: clang 14 cannot emit that one check's prologue data in coroutines
# ("Cannot represent a difference across sections", LLVM issues 49689 and 54153); every other
# UndefinedBehaviorSanitizer check stays on.
sanitizers="-fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link $sanitizers -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DQUILLMERE_FUZZ=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

mkdir -p "$build/findings" "$build/logs"
export ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_target() {
  local target="$1"
  mkdir -p "$build/corpus/$target"
  local dictionary=()
  # The front's head limit is 64 KiB, so its inputs may be longer than the others'.
  local maxLength=8192
  [ "$target" = http_front ] && maxLength=80000
  case "$target" in
    body_reader | reply_writer | notes_import) dictionary=(-dict="$root/fuzz/dict/json.dict") ;;
    *) dictionary=(-dict="$root/fuzz/dict/$target.dict") ;;
  esac
  # The server's log lines of internal errors go to the target's log with libFuzzer's own.
  "$build/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -max_len="$maxLength" "${dictionary[@]}" -print_final_stats=1 -artifact_prefix="$build/findings/$target-" \
    "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$build/logs/$target.log" 2>&1
}

if [ "$(nproc)" -ge "${#targets[@]}" ]; then
  pids=()
  for target in "${targets[@]}"; do
    run_target "$target" &
    pids+=($!)
  done
  statuses=()
  for pid in "${pids[@]}"; do
    if wait "$pid"; then statuses+=(0); else statuses+=(1); fi
  done
else
  statuses=()
  for target in "${targets[@]}"; do
    if run_target "$target"; then statuses+=(0); else statuses+=(1); fi
  done
fi

failed=0
printf '%-16s %12s %10s %8s  %s\n' target executions exec/s corpus result
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  log="$build/logs/$target.log"
  executions="$(awk '/^stat::number_of_executed_units:/ {n = $2} END {print n}' "$log")"
  rate="$(awk '/^stat::average_exec_per_sec:/ {n = $2} END {print n}' "$log")"
  units="$(ls "$build/corpus/$target" | wc -l)"
  if [ "${statuses[$i]}" -eq 0 ]; then
    result="ok"
  else
    result="FOUND: see $log and $build/findings/"
    failed=1
  fi
  printf '%-16s %12s %10s %8s  %s\n' "$target" "${executions:-?}" "${rate:-?}" "$units" "$result"
done
exit $failed
