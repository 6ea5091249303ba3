#!/usr/bin/env bash
# Where `orvak run` takes its configuration from: bad files fail start-up
# with the loader's message, --resume prefers the autosave, --envfile and
# --environ act before loading, and a missing home is warned about.
#   tests/e2e/run_config_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# run_to_end NAME ARGS...: a run expected to fail start-up on its own.
run_to_end() {
  start "$@"
  wait_exit "$pid"
}

# Invalid JSON: "Error: " and the loader's message with the offset, status 1.
printf '{"admin": {}}}' >bad.json
run_to_end bad run --config bad.json
[[ $status -eq 1 ]] || fail "bad.json: exit status $status, want 1"
grep -qF 'Error: config is not valid JSON: invalid character '"'"'}'"'"' after top-level value, at offset 14; did you mean to use a config adapter (the --adapter flag)?' "$WORK/bad.log" ||
  fail "bad.json: unexpected error text"
[[ ! -e $AUTOSAVE ]] || fail "bad.json: autosave written"

run_to_end missing run --config missing.json
[[ $status -eq 1 ]] || fail "missing.json: exit status $status, want 1"
grep -qF 'Error: reading config from file: open missing.json: no such file or directory' "$WORK/missing.log" ||
  fail "missing.json: unexpected error text"

run_to_end noconfig run --adapter orvakfile
[[ $status -eq 1 ]] || fail "adapter without config: exit status $status, want 1"
grep -qF 'Error: cannot adapt config without config file (use --config)' "$WORK/noconfig.log" ||
  fail "adapter without config: unexpected error text"

run_to_end badenv run --envfile nope.env --config bad.json
[[ $status -eq 1 ]] || fail "missing envfile: exit status $status, want 1"
grep -qF 'Error: loading additional environment variables: reading environment file: open nope.env: no such file or directory' \
  "$WORK/badenv.log" || fail "missing envfile: unexpected error text"

# --resume without an autosave file loads --config instead.
echo '{"admin":{"config":{"persist":true}}}' >first.json
start noautosave run --resume --config first.json
wait_log noautosave "serving initial configuration"
grep -q '"no autosave file exists".*"autosave_file":"'"$AUTOSAVE"'"' "$WORK/noautosave.log" ||
  fail "resume without autosave: no notice"
grep -q '"using config from file"' "$WORK/noautosave.log" || fail "resume without autosave: --config not loaded"
kill -INT "$pid"
wait_exit "$pid"
[[ $status -eq 0 ]] || fail "resume without autosave: exit status $status"
grep -q persist "$AUTOSAVE" || fail "first config not autosaved: $(cat "$AUTOSAVE")"

# With one, --resume wins over --config, with a warning.
echo '{}' >second.json
start resume run --resume --config second.json
wait_log resume "serving initial configuration"
grep -q '"--config and --resume flags were used together; ignoring --config and resuming from last configuration"' \
  "$WORK/resume.log" || fail "resume with --config: no warning"
grep -q '"using config from file"' "$WORK/resume.log" && fail "resume with --config: --config was read"
grep -q persist "$AUTOSAVE" || fail "resume with --config: autosave replaced by --config: $(cat "$AUTOSAVE")"
kill -INT "$pid"
wait_exit "$pid"

start resumeonly run --resume
wait_log resumeonly "serving initial configuration"
grep -q '"resuming from last configuration"' "$WORK/resumeonly.log" || fail "resume: no notice"
kill -INT "$pid"
wait_exit "$pid"

# An environment file is loaded before anything else: it may move the
# configuration directory, which --environ then shows.
moved="$WORK/moved"
cat >vars.env <<ENV
# set by the file
ORVAK_E2E_GREETING="hello there"
export XDG_CONFIG_HOME=$moved
ENV
(
  unset XDG_CONFIG_HOME
  exec "$ORVAK" run --environ --envfile vars.env --config second.json >"$WORK/environ.out" 2>"$WORK/environ.log" </dev/null
) &
pid=$!
STARTED+=("$pid")
wait_log environ "serving initial configuration"
grep -qx "ORVAK_E2E_GREETING=hello there" "$WORK/environ.out" || fail "environ: variable from the file not shown"
grep -qx "orvak.ConfigAutosavePath=$moved/orvak/autosave.json" "$WORK/environ.out" ||
  fail "environ: autosave path not under the file's directory"
grep -qx "orvak.Version=.*" "$WORK/environ.out" || fail "environ: no version line"
[[ -f $moved/orvak/autosave.json ]] || fail "envfile: autosave not in the moved directory"
kill -INT "$pid"
wait_exit "$pid"

# Without HOME, the warning unless all three XDG directories are set.
home_case() {
  local name=$1
  shift
  (
    unset HOME
    exec env "$@" "$ORVAK" run --config second.json >"$WORK/$name.out" 2>"$WORK/$name.log" </dev/null
  ) &
  pid=$!
  STARTED+=("$pid")
  wait_log "$name" "serving initial configuration"
  sleep 0.3
  kill -INT "$pid"
  wait_exit "$pid"
}
home_case nohome_partial -u XDG_CACHE_HOME
grep -qF "neither HOME nor USERPROFILE environment variables are set - please fix; some assets might be stored in ./orvak" \
  "$WORK/nohome_partial.log" || fail "no HOME, XDG_CACHE_HOME unset: no warning"
home_case nohome_xdg XDG_CACHE_HOME="$WORK/cache"
grep -q "neither HOME nor USERPROFILE" "$WORK/nohome_xdg.log" && fail "no HOME, all XDG set: warning logged"

echo PASS
