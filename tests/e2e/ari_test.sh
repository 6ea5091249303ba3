#!/usr/bin/env bash
# ACME renewal information from a scripted CA (a small python server on
# loopback: a directory with renewalInfo, and one renewal-information answer
# whose window has already passed). A stored certificate of that CA, far
# from its expiry, whose stored renewal information is due for a refresh:
# managing it asks the CA, stores the new window with a selected time inside
# it, and the certificate becomes due for renewal by that window.
#   tests/e2e/ari_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
ca_port=$(free_port)
store="$WORK/store"

cat >ca.py <<'PY'
import datetime, http.server, json, sys
port = int(sys.argv[1])
base = "http://127.0.0.1:%d" % port
now = datetime.datetime.now(datetime.timezone.utc)
def t(d):
    return (now + d).strftime("%Y-%m-%dT%H:%M:%SZ")
class H(http.server.BaseHTTPRequestHandler):
    def answer(self, code, body, headers=()):
        data = json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Replay-Nonce", "nonce-1")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Replay-Nonce", "nonce-1")
        self.end_headers()
    def do_GET(self):
        with open("ca.log", "a") as f:
            f.write("GET " + self.path + "\n")
        if self.path == "/dir":
            return self.answer(200, {"newNonce": base + "/nonce", "newAccount": base + "/acct",
                                     "newOrder": base + "/order", "revokeCert": base + "/revoke",
                                     "keyChange": base + "/kc", "renewalInfo": base + "/ari"})
        if self.path.startswith("/ari/"):
            return self.answer(200, {"suggestedWindow": {"start": t(datetime.timedelta(hours=-2)),
                                                         "end": t(datetime.timedelta(hours=-1))},
                                     "explanationURL": base + "/why"}, [("Retry-After", "21600")])
        self.answer(404, {"type": "urn:ietf:params:acme:error:malformed", "detail": "not here"})
    def do_POST(self):
        with open("ca.log", "a") as f:
            f.write("POST " + self.path + "\n")
        self.answer(403, {"type": "urn:ietf:params:acme:error:unauthorized", "detail": "this CA only informs"})
    def log_message(self, *a):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
PY
/usr/bin/python3 ca.py "$ca_port" >ca.out 2>&1 &
STARTED+=("$!")
wait_http "http://127.0.0.1:$ca_port/dir"

# The stored certificate, under the CA's issuer directory.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=ARI CA" \
  -keyout ca.key -out ca.crt 2>/dev/null || fail "making the CA"
site="$store/certificates/127.0.0.1-$ca_port-dir/ari.test"
mkdir -p "$site"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=ari.test" -keyout "$site/ari.test.key" \
  -out ari.csr 2>/dev/null || fail "request"
printf 'subjectAltName=DNS:ari.test\nauthorityKeyIdentifier=keyid\n' >ext.cnf
openssl x509 -req -in ari.csr -CA ca.crt -CAkey ca.key -set_serial 0x4321 -days 80 -extfile ext.cnf \
  -out "$site/ari.test.crt" 2>/dev/null || fail "signing"
when() { date -u -d "$1" +%Y-%m-%dT%H:%M:%SZ; }
cat >"$site/ari.test.json" <<JSON
{"sans":["ari.test"],"issuer_data":{"url":"http://127.0.0.1:$ca_port/cert/1",
 "renewal_info":{"suggestedWindow":{"start":"$(when '+60 days')","end":"$(when '+61 days')"},
  "_uniqueIdentifier":"old-id","_retryAfter":"$(when '-1 hour')","_selectedTime":"$(when '+60 days 3 hours')"}}}
JSON

cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{
  "tls":{"automation":{"policies":[{"subjects":["ari.test"],
    "issuers":[{"module":"acme","ca":"http://127.0.0.1:$ca_port/dir","email":"ari@example.com"}]}]}},
  "http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable_redirects":true},
    "routes":[{"match":[{"host":["ari.test"]}],"handle":[{"handler":"static_response","body":"ari"}]}]}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_log srv '"updated and stored ACME renewal information"' 60
grep -q '^GET /ari/' ca.log || fail "the CA was not asked for renewal information"
grep -q '"ARI window or selected renewal time changed"' srv.log || fail "no window change logged"
wait_log srv '"certificate needs renewal based on ARI window"' 30

# The stored window is the CA's, with a selected time inside it, and the
# CA's Retry-After (six hours) decides the next refresh.
/usr/bin/python3 - "$site/ari.test.json" <<'PY' || fail "stored renewal information: $(cat "$site/ari.test.json")"
import datetime, json, sys
ri = json.load(open(sys.argv[1]))["issuer_data"]["renewal_info"]
p = lambda s: datetime.datetime.fromisoformat(s.replace("Z", "+00:00"))
start, end = p(ri["suggestedWindow"]["start"]), p(ri["suggestedWindow"]["end"])
now = datetime.datetime.now(datetime.timezone.utc)
assert end < now, ri
assert start <= p(ri["_selectedTime"]) <= end, ri
assert datetime.timedelta(hours=5) < p(ri["_retryAfter"]) - now <= datetime.timedelta(hours=6, minutes=1), ri
assert ri["_uniqueIdentifier"] != "old-id", ri
PY
echo PASS
