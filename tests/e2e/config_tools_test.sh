#!/usr/bin/env bash
# `orvak validate` and `orvak adapt` as a user runs them: exit statuses,
# what goes to stdout and the error texts on stderr.
#   tests/e2e/config_tools_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# expect_fail NAME TEXT ARGS...: orvak ARGS exits 1, prints nothing on
# stdout and "Error: TEXT..." on stderr.
expect_fail() {
  local name=$1 text=$2
  shift 2
  "$ORVAK" "$@" >"$name.out" 2>"$name.log" </dev/null
  local rc=$?
  [[ $rc -eq 1 ]] || fail "$name: exit $rc, want 1"
  [[ ! -s $name.out ]] || fail "$name: printed $(cat "$name.out")"
  grep -qF -- "Error: $text" "$name.log" || fail "$name: no 'Error: $text' in $(cat "$name.log")"
}

mkdir -p store
cat >good.json <<EOF
{
  "@id": "top",
  "admin": {"@id": "adm", "listen": "localhost:0"},
  "storage": {"module": "file_system", "root": "$WORK/store"},
  "logging": {"logs": {"default": {"writer": {"output": "stderr"}}}}
}
EOF
printf '{"storage": {"module": "no_such_storage"}}\n' >badmodule.json
printf '{"admin": {"listen": "localhost:0", "bogus": true}}\n' >unknown.json
printf '{"admin": ' >broken.json
printf 'ORVAK_E2E_A=1\n' >good.env
printf 'no equals sign here\n' >bad.env

# validate: loading and provisioning only.
"$ORVAK" validate --config good.json >ok.out 2>ok.log || fail "valid config: exit $? $(cat ok.log)"
[[ $(cat ok.out) == "Valid configuration" ]] || fail "valid config printed '$(cat ok.out)'"
"$ORVAK" validate --config - <good.json >stdin.out 2>stdin.log || fail "stdin: exit $? $(cat stdin.log)"
[[ $(cat stdin.out) == "Valid configuration" ]] || fail "stdin printed '$(cat stdin.out)'"
"$ORVAK" validate -c good.json --envfile good.env >env.out 2>env.log || fail "envfile: exit $? $(cat env.log)"

expect_fail badmodule "loading storage module: " validate --config badmodule.json
expect_fail unknown "decoding config: " validate --config unknown.json
expect_fail broken "config is not valid JSON: " validate --config broken.json
expect_fail missing "reading config from file: open missing.json: no such file or directory" \
  validate --config missing.json
expect_fail badenv "loading additional environment variables: parsing environment file: can't parse line 1" \
  validate --config good.json --envfile bad.env
# Without a config file, validate reads its environment files first ...
expect_fail noinput_badenv "loading additional environment variables: " validate --envfile bad.env
expect_fail noinput "input file required when there is no Orvakfile in current directory (use --config flag)" \
  validate --envfile good.env

# ... and adapt does not: the missing input file is reported first.
expect_fail adapt_noinput "input file required when there is no Orvakfile in current directory (use --config flag)" \
  adapt --envfile bad.env
expect_fail adapt_badenv "loading additional environment variables: " adapt --config good.json --envfile bad.env
expect_fail adapt_noname "adapter name is required (use --adapt flag or leave unspecified for default)" \
  adapt --config good.json --adapter ""
expect_fail adapt_unknown "unrecognized config adapter: no-such-adapter" \
  adapt --config good.json --adapter no-such-adapter
echo "config_tools_test: ok"
