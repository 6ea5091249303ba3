#!/usr/bin/env bash
# On-demand certificates from an Orvakfile with `orvak run`: the global
# on_demand_tls option asks a loopback endpoint (a small python server that
# allows only allowed.test), and a catch-all HTTPS site with
# `tls { on_demand }` gets its certificates from a loopback pebble while
# the client waits. A refused name fails its handshake and never reaches
# the CA.
#   tests/e2e/orvakfile_ondemand_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
https_port=$(free_port)
ask_port=$(free_port)

cat >ask.py <<'PY'
import http.server, sys, urllib.parse
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        d = urllib.parse.parse_qs(u.query).get("domain", [""])[0]
        with open("asked.log", "a") as f:
            f.write(u.path + " " + d + "\n")
        self.send_response(200 if u.path == "/check" and d == "allowed.test" else 403)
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

cat >Orvakfile <<EOF
{
	admin off
	http_port $http_port
	https_port $https_port
	acme_ca $ca
	acme_ca_root $WORK/pebble.crt
	on_demand_tls {
		ask http://127.0.0.1:$ask_port/check
	}
}

https:// {
	bind 127.0.0.1
	tls {
		on_demand
	}
	respond "hello {host}"
}
EOF

# The adapted tls app asks the endpoint and obtains on demand from pebble.
"$ORVAK" adapt --config Orvakfile >adapted.json 2>adapt.log || fail "adapt: $(cat adapt.log)"
/usr/bin/python3 - "$ca" "$ask_port" adapted.json <<'EOF' || fail "adapted JSON: $(cat adapted.json)"
import json, sys
ca, port, path = sys.argv[1], sys.argv[2], sys.argv[3]
auto = json.load(open(path))["apps"]["tls"]["automation"]
assert auto["on_demand"]["permission"] == {
    "module": "http", "endpoint": "http://127.0.0.1:%s/check" % port}, auto
od = [p for p in auto["policies"] if p.get("on_demand")]
assert od, auto
assert any(i["module"] == "acme" and i["ca"] == ca for p in od for i in p["issuers"]), od
EOF

start srv run --config Orvakfile --adapter orvakfile
srv_pid=$pid
wait_log srv '"server running"' 30

curl -sk "https://127.0.0.1:$pebble_mgmt/roots/0" >pebble-root.pem || fail "no pebble root"
get() {  # get NAME: the body, over a handshake for NAME verified against pebble's root
  curl -sf --max-time 90 --cacert pebble-root.pem --resolve "$1:$https_port:127.0.0.1" "https://$1:$https_port/"
}

# The first handshake for the allowed name waits for its certificate.
body=$(get allowed.test) || fail "allowed.test: no verified answer"
[[ $body == "hello allowed.test" ]] || fail "allowed.test: got '$body'"
grep -qx '/check allowed.test' asked.log || fail "the endpoint was not asked about allowed.test"
issuer=$(openssl s_client -connect "127.0.0.1:$https_port" -servername allowed.test </dev/null 2>/dev/null |
  openssl x509 -noout -issuer) || fail "no certificate for allowed.test"
[[ $issuer == *Pebble* ]] || fail "allowed.test certificate not from pebble: $issuer"

# The refused name: its handshake fails and pebble never hears of it.
if get denied.test >/dev/null 2>&1; then fail "denied.test was served"; fi
if curl -sk --max-time 30 --resolve "denied.test:$https_port:127.0.0.1" "https://denied.test:$https_port/" \
  >/dev/null 2>&1; then fail "denied.test completed a handshake"; fi
grep -qx '/check denied.test' asked.log || fail "the endpoint was not asked about denied.test"
grep -q 'denied.test' pebble.log && fail "pebble saw an order for denied.test"
grep -q '"obtaining new certificate".*denied.test' srv.log && fail "orvak tried to obtain denied.test"
alive "$srv_pid" || fail "orvak ended"
echo PASS
