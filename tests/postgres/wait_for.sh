# shellcheck shell=bash
# wait_for SECONDS DESCRIPTION COMMAND...: runs COMMAND ten times a second until it succeeds;
# after SECONDS says what did not happen and fails. Sourced by the Patroni fixture and the
# failover tests, which wait for states, never for a fixed time.
wait_for() {
  local seconds="$1" what="$2" deadline
  shift 2
  deadline=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$deadline" ]; do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "FAIL: $what did not happen within ${seconds}s" >&2
  return 1
}
