#!/usr/bin/env bash
# The configured logs of `orvak run`: writers, encoders, levels and the
# include/exclude lists decide which entries go where.
#   tests/e2e/run_logging_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v jq >/dev/null || fail "jq is needed"

# The default log: JSON on stdout from warn up. A custom log: console lines
# on stderr for the `admin` namespace only (nothing logs there yet). A
# discarded custom log swallows what it accepts.
cat >cfg.json <<'JSON'
{"logging":{"logs":{
  "default":{"writer":{"output":"stdout"},"encoder":{"format":"json"},"level":"WARN"},
  "admintrail":{"writer":{"output":"stderr"},"encoder":{"format":"console"},"include":["admin"]},
  "void":{"writer":{"output":"discard"}}
}}}
JSON
start logs run --config cfg.json
# Up once the configuration is autosaved; the start-up entries logged before
# it took over were flushed into the new default log, which drops those
# below warn.
for _ in $(seq 1 100); do [[ -s $AUTOSAVE ]] && break; sleep 0.1; done
[[ -s $AUTOSAVE ]] || fail "no autosave: the configuration did not load"
sleep 0.3
kill -INT "$pid"
wait_exit "$pid"
[[ $status -eq 0 ]] || fail "exit status $status"

grep -q '"msg":"exiting; byeee!! 👋"' "$WORK/logs.out" || fail "no warn entry on stdout"
grep -q '"level":"info"' "$WORK/logs.out" && fail "info entries passed a warn-level log"
jq -e . "$WORK/logs.out" >/dev/null || fail "stdout is not JSON lines"
grep -q 'exiting' "$WORK/logs.log" && fail "the default log's entries reached the admin-only log"

# A bad level is refused before anything starts.
cat >bad.json <<'JSON'
{"logging":{"logs":{"default":{"level":"warning"}}}}
JSON
start bad run --config bad.json
wait_exit "$pid"
[[ $status -eq 1 ]] || fail "bad level: exit status $status, want 1"
grep -q 'unrecognized log level: warning' "$WORK/bad.log" || fail "bad level: no error message"

# A level given as an unset environment placeholder fails as such.
cat >env.json <<'JSON'
{"logging":{"logs":{"default":{"level":"{env.ORVAK_TEST_UNSET_LEVEL}"}}}}
JSON
start env run --config env.json
wait_exit "$pid"
[[ $status -eq 1 ]] || fail "env level: exit status $status, want 1"
grep -q 'invalid log level: evaluated placeholder {env.ORVAK_TEST_UNSET_LEVEL} is empty' "$WORK/env.log" ||
  fail "env level: no error message"
echo "run_logging_test: ok"
