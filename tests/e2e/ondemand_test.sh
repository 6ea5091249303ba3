#!/usr/bin/env bash
# On-demand certificates against pebble: a permission endpoint (a small
# python server on loopback) allows *.ok.test names and refuses the rest.
# A handshake for an allowed, uncached name gets its certificate while the
# client waits; ten concurrent handshakes for a new name cause one issuance;
# a refused name fails its handshake and never reaches the CA.
#   tests/e2e/ondemand_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
https_port=$(free_port)
ask_port=$(free_port)

cat >ask.py <<'PY'
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        q = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query)
        d = q.get("domain", [""])[0]
        with open("asked.log", "a") as f:
            f.write(d + "\n")
        self.send_response(200 if d.endswith(".ok.test") else 403)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
/usr/bin/python3 ask.py "$ask_port" >ask.out 2>&1 &
STARTED+=("$!")
wait_http "http://127.0.0.1:$ask_port/"
: >asked.log

start_pebble "$http_port" "$https_port" PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "apps":{
  "tls":{"automation":{
    "on_demand":{"permission":{"module":"http","endpoint":"http://127.0.0.1:$ask_port/ask"}},
    "policies":[{"on_demand":true,
      "issuers":[{"module":"acme","ca":"$ca","trusted_roots_pem_files":["$WORK/pebble.crt"]}]}]}},
  "http":{"http_port":$http_port,"https_port":$https_port,"servers":{
   "site":{"listen":["127.0.0.1:$https_port"],"tls_connection_policies":[{}],
     "routes":[{"handle":[{"handler":"static_response","body":"hello {http.request.host}"}]}]}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_log srv '"server running"' 30

curl -sk "https://127.0.0.1:$pebble_mgmt/roots/0" >pebble-root.pem || fail "no pebble root"
get() {  # get NAME: the body, over a verified handshake for NAME
  curl -sf --max-time 90 --cacert pebble-root.pem --resolve "$1:$https_port:127.0.0.1" "https://$1:$https_port/"
}

# The first handshake for a new name waits for its certificate.
body=$(get one.ok.test) || fail "one.ok.test: handshake failed"
[[ $body == "hello one.ok.test" ]] || fail "one.ok.test: got '$body'"

# Ten at once for another new name: one issuance, ten answers.
for i in $(seq 10); do
  (get many.ok.test >"many.$i" 2>&1; echo $? >"many.$i.rc") &
done
wait_for=$((SECONDS + 120))
until [[ $(ls many.*.rc 2>/dev/null | wc -l) == 10 ]]; do
  ((SECONDS < wait_for)) || fail "the concurrent handshakes did not end"
  sleep 0.2
done
for i in $(seq 10); do
  [[ $(cat "many.$i.rc") == 0 && $(cat "many.$i") == "hello many.ok.test" ]] ||
    fail "many.ok.test handshake $i: $(cat "many.$i")"
done
n=$(grep '"obtaining new certificate"' srv.log | grep -c '"many.ok.test"')
[[ $n == 1 ]] || fail "many.ok.test: $n issuances, want 1"
n=$(grep '"certificate obtained successfully"' srv.log | grep -c 'many.ok.test')
[[ $n == 1 ]] || fail "many.ok.test: obtained $n times, want 1"

# A refused name: the handshake fails and the CA never hears of it.
if get evil.test >/dev/null 2>&1; then fail "evil.test got a certificate"; fi
grep -qx 'evil.test' asked.log || fail "the permission endpoint was not asked about evil.test"
grep -q 'evil.test' pebble.log && fail "pebble saw evil.test"
grep -q '"obtaining new certificate".*evil.test' srv.log && fail "orvak tried to obtain evil.test"
grep -q 'certificate is not allowed for server name evil.test' srv.log || fail "no refusal logged for evil.test"

# A cached name is served without asking again.
asked=$(grep -c 'one.ok.test' asked.log)
get one.ok.test >/dev/null || fail "one.ok.test second handshake"
[[ $(grep -c 'one.ok.test' asked.log) == "$asked" ]] || fail "a cached name was asked about again"
echo PASS
