#!/usr/bin/env bash
# `orvak run --watch`: a change of the config file is applied within about
# a second; a file that no longer loads ends the watching for good.
#   tests/e2e/run_watch_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

echo '{}' >watched.json
start watch run --config watched.json --watch
wait_log watch "serving initial configuration"
wait_log watch '"watching config file for changes"'
grep -q '"logger":"watcher".*"config_file":"watched.json"' "$WORK/watch.log" || fail "watcher entry without its fields"

# A change is applied within about a second, once.
echo '{"admin":{"config":{"persist":false}}}' >watched.json
wait_log watch "config file changed; reloading" 4
[[ $(grep -c "config file changed; reloading" "$WORK/watch.log") -eq 1 ]] || fail "reloaded more than once"

# An unchanged file is not applied again.
sleep 2
[[ $(grep -c "config file changed; reloading" "$WORK/watch.log") -eq 1 ]] || fail "unchanged file reloaded"

# A broken file ends the watch: later edits are ignored.
echo '{"admin":' >watched.json
wait_log watch '"unable to load latest config"' 4
echo '{"admin":{}}' >watched.json
sleep 2.5
[[ $(grep -c "config file changed; reloading" "$WORK/watch.log") -eq 1 ]] || fail "watching went on after a failed load"

alive "$pid" || fail "the server ended with its watcher"
kill -INT "$pid"
wait_exit "$pid"
[[ $status -eq 0 ]] || fail "exit status $status, want 0"

echo PASS
