#!/usr/bin/env bash
# `orvak start` runs the server in the background and returns once it runs;
# `orvak reload` and `orvak stop` reach it through its admin endpoint.
#   tests/e2e/start_stop_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v curl >/dev/null || {
  echo "SKIP: curl is needed"
  exit 0
}

SOCK="$WORK/admin.sock"
api() { curl --noproxy '*' --max-time 10 -s --unix-socket "$SOCK" "http://127.0.0.1$1"; }

# orvak_cli NAME ARGS...: runs a command to its end (bounded, in case it
# hangs), stdout in NAME.out, stderr in NAME.err; status in $status.
orvak_cli() {
  local name=$1
  shift
  timeout 60 "$ORVAK" "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null
  status=$?
}

# The started server writes its log to the stderr `start` had: start.log.
wait_gone() {
  local deadline=$((SECONDS + 20))
  while alive "$1" && ((SECONDS < deadline)); do sleep 0.05; done
  ! alive "$1"
}

cat >cfg.json <<EOF
{"admin":{"listen":"unix/$SOCK"}}
EOF
cat >cfg2.json <<EOF
{"admin":{"listen":"unix/$SOCK","origins":["reload.test"]}}
EOF
cat >bad.json <<EOF
{"admin":{"listen":"unix/$SOCK"},"apps":{"no_such_app":{}}}
EOF

# start returns once the server confirmed; the server goes on.
timeout 60 "$ORVAK" start --config cfg.json --pidfile "$WORK/orvak.pid" >"$WORK/start.out" 2>"$WORK/start.log" </dev/null
status=$?
[[ $status -eq 0 ]] || fail "start: exit status $status"
line=$(cat "$WORK/start.out")
[[ $line =~ ^Successfully\ started\ Orvak\ \(pid=([0-9]+)\)\ -\ Orvak\ is\ running\ in\ the\ background$ ]] ||
  fail "start printed: $line"
server=${BASH_REMATCH[1]}
STARTED+=("$server")
alive "$server" || fail "the started server is not running"
[[ $(cat "$WORK/orvak.pid" 2>/dev/null) == "$server" ]] || fail "pidfile does not hold $server"
grep -q "serving initial configuration" "$WORK/start.log" || fail "no initial configuration in the server's log"
[[ $(api /config/admin/listen) == "\"unix/$SOCK\"" ]] || fail "admin endpoint: $(api /config/)"

# reload applies a changed file; it prints nothing.
orvak_cli reload1 reload --config cfg2.json
[[ $status -eq 0 ]] || fail "reload: exit status $status: $(cat "$WORK/reload1.err")"
[[ ! -s $WORK/reload1.out ]] || fail "reload printed: $(cat "$WORK/reload1.out")"
[[ $(api /config/admin/origins) == '["reload.test"]' ]] || fail "reload not applied: $(api /config/)"

# The same file again changes nothing, unless forced.
orvak_cli reload2 reload --config cfg2.json
[[ $status -eq 0 ]] || fail "unchanged reload: exit status $status"
wait_log start "config is unchanged"
before=$(grep -c '"admin endpoint started"' "$WORK/start.log")
orvak_cli reload3 reload --config cfg2.json --force
[[ $status -eq 0 ]] || fail "forced reload: exit status $status: $(cat "$WORK/reload3.err")"
after=$(grep -c '"admin endpoint started"' "$WORK/start.log")
((after > before)) || fail "forced reload did not apply the configuration anew"

# A refused configuration: the endpoint's error reaches the user, and the
# running configuration stays.
orvak_cli reload4 reload --config bad.json
[[ $status -eq 1 ]] || fail "bad reload: exit status $status"
grep -q '^Error: sending configuration to instance: orvak responded with error: HTTP 400: {"error":"loading config: ' \
  "$WORK/reload4.err" || fail "bad reload: $(cat "$WORK/reload4.err")"
[[ $(api /config/admin/origins) == '["reload.test"]' ]] || fail "bad reload changed the configuration"

# stop finds the endpoint through the config file.
orvak_cli stop stop --config cfg2.json
[[ $status -eq 0 ]] || fail "stop: exit status $status: $(cat "$WORK/stop.err")"
[[ ! -s $WORK/stop.out ]] || fail "stop printed: $(cat "$WORK/stop.out")"
wait_gone "$server" || fail "server still running after stop"
forget "$server"
[[ ! -e $WORK/orvak.pid ]] || fail "pidfile left behind"

# Nothing to stop now: the transport failure is the error.
orvak_cli stop2 stop --config cfg2.json
[[ $status -eq 1 ]] || fail "stop without a server: exit status $status"
grep -q '^Error: performing request: ' "$WORK/stop2.err" || fail "stop without a server: $(cat "$WORK/stop2.err")"

# A server whose configuration fails exits, and start reports it.
orvak_cli failed start --config bad.json
[[ $status -eq 1 ]] || fail "failed start: exit status $status"
grep -q '^Error: orvak process exited with error: exit status 1$' "$WORK/failed.err" ||
  fail "failed start: $(tail -3 "$WORK/failed.err")"

# Every --envfile reaches the server: the admin address needs both files.
port=$(free_port)
echo "E2E_ADMIN_HOST=127.0.0.1" >a.env
echo "E2E_ADMIN_PORT=$port" >b.env
cat >envcfg.json <<'EOF'
{"admin":{"listen":"{env.E2E_ADMIN_HOST}:{env.E2E_ADMIN_PORT}"}}
EOF
orvak_cli env1 start --config envcfg.json --envfile a.env
[[ $status -eq 1 ]] || fail "start with one envfile: exit status $status"
orvak_cli env2 start --config envcfg.json --envfile a.env --envfile b.env
[[ $status -eq 0 ]] || fail "start with two envfiles: exit status $status: $(tail -3 "$WORK/env2.err")"
[[ $(cat "$WORK/env2.out") =~ pid=([0-9]+) ]] || fail "start printed: $(cat "$WORK/env2.out")"
server=${BASH_REMATCH[1]}
STARTED+=("$server")
[[ $(curl --noproxy '*' --max-time 10 -s "http://127.0.0.1:$port/config/admin/listen") == *E2E_ADMIN_PORT* ]] ||
  fail "no admin endpoint on port $port"
orvak_cli stop3 stop --address "127.0.0.1:$port"
[[ $status -eq 0 ]] || fail "stop by address: exit status $status: $(cat "$WORK/stop3.err")"
wait_gone "$server" || fail "server still running after stop by address"
forget "$server"

echo PASS
