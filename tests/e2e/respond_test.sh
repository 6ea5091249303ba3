#!/usr/bin/env bash
# `orvak respond` with curl: the printed addresses are served, with the
# status, header fields and body template of the flags.
#   tests/e2e/respond_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# addresses NAME COUNT: waits until NAME printed COUNT server addresses;
# leaves them, in port order, in the array $addrs.
addresses() {
  local deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    if (($(grep -c '^Server address: ' "$WORK/$1.out" 2>/dev/null) >= $2)); then
      mapfile -t addrs < <(sed -n 's/^Server address: //p' "$WORK/$1.out" | sort -t: -k2 -n)
      return 0
    fi
    alive "$pid" || fail "$1 ended: $(cat "$WORK/$1.log")"
    sleep 0.1
  done
  fail "$1: $2 server addresses not printed: $(cat "$WORK/$1.out")"
}

# stop_gracefully PID: an interrupt ends the process with status 0.
stop_gracefully() {
  kill -INT "$1"
  wait_exit "$1" 20
  [[ $status -eq 0 ]] || fail "exit status after an interrupt: $status"
}

# No arguments: all interfaces, a chosen port, an empty 200 without
# Content-Type.
start plain respond
addresses plain 1
port=${addrs[0]##*:}
[[ $port =~ ^[0-9]+$ && $port != 0 ]] || fail "printed address: ${addrs[0]}"
code=$(curl -s -D head.txt -o body.txt -w '%{http_code}' "http://127.0.0.1:$port/anything")
[[ $code == 200 && ! -s body.txt ]] || fail "plain: $code $(cat body.txt)"
grep -qi '^Content-Type:' head.txt && fail "plain: Content-Type sent: $(cat head.txt)"
stop_gracefully "$pid"

# A port range: one server per port, each with its own template values;
# status, header fields and per-request placeholders.
base=$(free_ports 3)
[[ -n $base ]] || fail "no three consecutive free ports"
start range respond --listen "127.0.0.1:$base-$((base + 2))" --status 201 \
  -H 'X-Multi: a, b' --header 'content-language: en' \
  --body 'n={{.N}} port={{.Port}} addr={{.Address}} uri={http.request.uri}'
addresses range 3
for i in 0 1 2; do
  p=$((base + i))
  [[ ${addrs[$i]} == "127.0.0.1:$p" ]] || fail "range: printed ${addrs[*]}"
  code=$(curl -s -D head.txt -o body.txt -w '%{http_code}' "http://${addrs[$i]}/x?y=$i")
  [[ $code == 201 ]] || fail "range $i: status $code"
  want="n=$i port=$p addr=127.0.0.1:$p uri=/x?y=$i"
  [[ $(cat body.txt) == "$want" ]] || fail "range $i: body '$(cat body.txt)', want '$want'"
  grep -qi '^X-Multi: a, b' head.txt || fail "range $i: X-Multi: $(cat head.txt)"
  grep -qi '^Content-Language: en' head.txt || fail "range $i: Content-Language: $(cat head.txt)"
done
stop_gracefully "$pid"

# The final argument: a status, or a body when the status is given by flag.
cases=(
  "404|404|"
  "--status 200 404|200|404"
  "-s 500 -b text 404|404|text"
  "hello|200|hello"
  "42|200|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want_code want_body <<<"$c"
  # shellcheck disable=SC2086
  start arg respond -l 127.0.0.1:0 $args
  addresses arg 1
  code=$(curl -s -o body.txt -w '%{http_code}' "http://${addrs[0]}/")
  [[ $code == "$want_code" && $(cat body.txt) == "$want_body" ]] ||
    fail "respond $args: $code '$(cat body.txt)', want $want_code '$want_body'"
  stop_gracefully "$pid"
  rm -f "$WORK/arg.out"
done

# The body from a pipe.
printf 'from\nstdin\n' | "$ORVAK" respond -l 127.0.0.1:0 >"$WORK/piped.out" 2>"$WORK/piped.log" &
pid=$!
STARTED+=("$pid")
addresses piped 1
curl -s -o body.txt "http://${addrs[0]}/"
[[ $(cat body.txt) == $'from\nstdin' && $(tail -c1 body.txt | od -An -c | tr -d ' ') == '\n' ]] ||
  fail "piped body: '$(cat body.txt)'"
stop_gracefully "$pid"

# A Unix socket: one server, its address as given.
sock="$WORK/respond.sock"
start unix respond --listen "unix/$sock" --body '{{.N}} {{.Port}} {{.Address}}'
addresses unix 1
[[ $(curl -s --unix-socket "$sock" http://localhost/) == "0 0 unix/$sock" ]] ||
  fail "unix: '$(curl -s --unix-socket "$sock" http://localhost/)'"
stop_gracefully "$pid"

# Refused flags: exit status 1 and the message.
cases=(
  "-H NoColon|header 0: invalid format \"NoColon\" (expecting \"Field: value\")"
  "one two|too many unflagged arguments"
  "--status 201 --body x 404|unflagged argument \"404\" is overridden by flags"
  "--body {{.Nope}}|can't evaluate field Nope"
)
for c in "${cases[@]}"; do
  IFS='|' read -r args want <<<"$c"
  # shellcheck disable=SC2086
  start bad respond -l 127.0.0.1:0 $args
  wait_exit "$pid" 20
  [[ $status -eq 1 ]] || fail "respond $args: exit status $status"
  grep -qF -- "$want" "$WORK/bad.log" || fail "respond $args: no '$want' in $(cat "$WORK/bad.log")"
done

# --access-log logs every request; --debug logs at debug level.
start logged respond -l 127.0.0.1:0 --access-log --debug
addresses logged 1
curl -s -o /dev/null "http://${addrs[0]}/logged-path?q=1"
wait_log logged "\"handled request\""
grep -F "\"handled request\"" "$WORK/logged.log" | grep -qF "/logged-path" || fail "request not in the access log: $(cat "$WORK/logged.log")"
grep -qiE '"level":"debug"|\bDEBUG\b' "$WORK/logged.log" || fail "no debug-level entry: $(cat "$WORK/logged.log")"
stop_gracefully "$pid"

echo PASS
