#!/usr/bin/env bash
# The http app with real clients: HTTP/1.1 and h2c, a download that outlives
# a reload, and reloads under load that fail no request.
#   tests/e2e/http_app_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
port=$(free_port)
admin="127.0.0.1:$admin_port"

# config TAG: server "s" on $port answers TAG; server "big" on $big_port
# answers a large body, for a download slower than a reload.
big_port=$(free_port)
big=$(head -c 400000 /dev/zero | tr '\0' 'x')
config() {
  printf '{"admin":{"config":{"persist":false},"listen":"%s"},"apps":{"http":{"grace_period":"20s","http_port":%s,
    "servers":{
      "s":{"listen":["127.0.0.1:%s"],"routes":[{"handle":[{"handler":"static_response","body":"%s"}]}]},
      "big":{"listen":["127.0.0.1:%s"],"automatic_https":{"disable":true},
        "routes":[{"handle":[{"handler":"static_response","body":"%s"}]}]}}}}}' \
    "$admin" "$port" "$port" "$1" "$big_port" "$big"
}

config one >one.json
start srv run --config one.json
srv_pid=$pid
wait_http "http://127.0.0.1:$port/"

# HTTP/1.1: the Server header on every answer.
curl -s -D head.txt -o body.txt "http://127.0.0.1:$port/"
grep -qi '^Server: Orvak' head.txt || fail "no Server header: $(cat head.txt)"
[[ $(cat body.txt) == one ]] || fail "body: $(cat body.txt)"

# A method longer than 32 bytes: 405 without a body.
code=$(curl -s -o body.txt -w '%{http_code}' -X "$(printf 'M%.0s' {1..33})" "http://127.0.0.1:$port/")
[[ $code == 405 && ! -s body.txt ]] || fail "long method: $code"

# h2c by prior knowledge and by upgrade, with three clients.
[[ $(curl -s --http2-prior-knowledge -o /dev/null -w '%{http_version}' "http://127.0.0.1:$port/") == 2 ]] ||
  fail "curl --http2-prior-knowledge"
[[ $(curl -s --http2 -o /dev/null -w '%{http_version}' "http://127.0.0.1:$port/") == 2 ]] || fail "curl h2c upgrade"
if command -v nghttp >/dev/null; then
  nghttp -v "http://127.0.0.1:$port/" >nghttp.txt 2>&1 || fail "nghttp: $(tail -5 nghttp.txt)"
  grep -q ':status: 200' nghttp.txt || fail "nghttp status: $(tail -5 nghttp.txt)"
fi
if command -v h2load >/dev/null; then
  h2load -n 2000 -c 10 -m 10 "http://127.0.0.1:$port/" >h2load.txt 2>&1
  grep -q "2000 succeeded" h2load.txt || fail "h2load: $(grep -E 'requests:|status codes' h2load.txt)"
fi

# A slow download keeps going across a reload and completes.
curl -s --limit-rate 100k -o big.txt "http://127.0.0.1:$big_port/" &
dl=$!
STARTED+=("$dl")
sleep 1
config two >two.json
code=$(curl -s -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @two.json "http://$admin/load")
[[ $code == 200 ]] || fail "reload: $code $(cat load.out)"
wait_exit "$dl" 30
[[ $status -eq 0 ]] || fail "download across the reload: curl status $status"
size=$(stat -c %s big.txt)
((size >= 400000)) || fail "download cut short: $size bytes"
[[ $(curl -s "http://127.0.0.1:$port/") == two ]] || fail "new config not serving"

# Reloads under load: no request fails.
if command -v wrk >/dev/null; then
  wrk -t2 -c16 -d4s "http://127.0.0.1:$port/" >wrk.txt 2>&1 &
  wrk_pid=$!
  STARTED+=("$wrk_pid")
  for i in 1 2 3 4 5 6 7 8; do
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H 'Cache-Control: must-revalidate' \
      --data-binary @two.json "http://$admin/load" || fail "reload $i"
    sleep 0.3
  done
  wait_exit "$wrk_pid" 30
  grep -q "requests in" wrk.txt || fail "wrk: $(cat wrk.txt)"
  if grep -qE "Non-2xx|Socket errors" wrk.txt; then fail "requests failed during reloads: $(cat wrk.txt)"; fi
fi

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
