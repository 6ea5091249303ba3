#!/usr/bin/env bash
# `orvak run` as a long-running process: it stays up with an empty config,
# writes the autosave and PID files, and ends through interrupts with the
# documented exit statuses.
#   tests/e2e/run_signals_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

echo '{}' >cfg.json

# Started with an empty config, it keeps running and records itself.
start sigint run --config cfg.json --pidfile "$WORK/orvak.pid"
wait_log sigint "serving initial configuration"
sleep 0.5
alive "$pid" || fail "run ended on its own"
[[ -f $AUTOSAVE ]] || fail "no autosave file at $AUTOSAVE"
[[ $(cat "$AUTOSAVE") == "{}" ]] || fail "autosave holds $(cat "$AUTOSAVE")"
[[ $(cat "$WORK/orvak.pid") == "$pid" ]] || fail "PID file holds '$(cat "$WORK/orvak.pid")', want $pid"
grep -q "neither HOME nor USERPROFILE" "$WORK/sigint.log" && fail "home warning with HOME set"

# One interrupt: a clean shutdown that removes the PID file.
kill -INT "$pid"
wait_exit "$pid"
[[ $status -eq 0 ]] || fail "SIGINT: exit status $status, want 0"
[[ ! -e $WORK/orvak.pid ]] || fail "SIGINT: PID file left behind"
grep -q '"shutting down".*SIGINT' "$WORK/sigint.log" || fail "SIGINT: no shutdown entry"

# A service manager's SIGTERM counts as the first interrupt.
start sigterm run --config cfg.json
wait_log sigterm "serving initial configuration"
kill -TERM "$pid"
wait_exit "$pid"
[[ $status -eq 0 ]] || fail "SIGTERM: exit status $status, want 0"

# A second interrupt during shutdown forces the exit with status 2. Two
# signals of one kind may merge while pending, so two different ones are
# queued while the process is stopped; on resuming it takes SIGINT first and
# SIGTERM right after, long before the shutdown can finish.
start twice run --config cfg.json
wait_log twice "serving initial configuration"
kill -STOP "$pid"
kill -INT "$pid"
kill -TERM "$pid"
kill -CONT "$pid"
wait_exit "$pid"
[[ $status -eq 2 ]] || fail "second interrupt: exit status $status, want 2"
grep -q '"force quit"' "$WORK/twice.log" || fail "second interrupt: no force-quit entry"

echo PASS
