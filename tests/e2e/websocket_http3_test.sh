#!/usr/bin/env bash
# WebSockets over HTTP/3 (extended CONNECT) through the reverse proxy to a
# python3-websockets upstream over HTTP/1.1: the server offers
# SETTINGS_ENABLE_CONNECT_PROTOCOL, messages go both ways over the stream,
# :protocol outside CONNECT is refused, and a plain CONNECT or one for
# another protocol reaches the handlers as before.
#   tests/e2e/websocket_http3_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

probe=${ORVAK_H3PROBE_BIN:-}
[[ -x $probe ]] || fail "ORVAK_H3PROBE_BIN does not name the HTTP/3 probe"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" -keyout a.key -out a.crt 2>/dev/null || fail "openssl req"

srv_port=$(free_port)
ws_port=$(free_port)
[[ -n $srv_port && -n $ws_port ]] || fail "no free port"

# Each connection's first message comes back as "first:MSG", later ones as
# "echo:MSG"; the handshake's request fields go to upgrades.txt.
cat >upstream.py <<'PY'
import asyncio, sys
import websockets

async def handler(ws, path=None):
    with open(sys.argv[2], "a") as f:
        h = ws.request_headers
        f.write("%s %s %s\n" % (h.get("Upgrade"), h.get("Connection"), len(h.get("Sec-WebSocket-Key", ""))))
    first = True
    try:
        async for msg in ws:
            await ws.send(("first:" if first else "echo:") + msg)
            first = False
    except websockets.ConnectionClosed:
        pass

async def main():
    async with websockets.serve(handler, "127.0.0.1", int(sys.argv[1])):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
PY
/usr/bin/python3 upstream.py "$ws_port" "$WORK/upgrades.txt" >"$WORK/upstream.log" 2>&1 &
STARTED+=($!)

cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "apps":{"tls":{"certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"servers":{"s":{"listen":["127.0.0.1:$srv_port"],"automatic_https":{"disable":true},
   "tls_connection_policies":[{}],
   "routes":[
    {"match":[{"host":["example.com"]}],"handle":[{"handler":"static_response",
      "body":"method={http.request.method} host={http.request.hostport} uri={http.request.uri} proto={http.request.proto}"}]},
    {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:$ws_port"}]}]}]}}}}}
JSON
start srv run --config config.json
wait_log upstream ready
wait_log srv '"enabling HTTP/3 listener"' 30
wait_http --cacert a.crt --resolve "localhost:$srv_port:127.0.0.1" "https://localhost:$srv_port/"

h3() {
  timeout 30 "$probe" --sni localhost --timeout 20 "$@" 127.0.0.1 "$srv_port"
}

# The WebSocket: a 200 head without the upgrade's fields, then the messages.
h3 --method CONNECT --protocol websocket --path /chat --header 'Sec-WebSocket-Version: 13' \
  --ws one --ws two >ws.out 2>ws.err || fail "extended CONNECT: $(cat ws.out ws.err)"
grep -qx 'settings enable_connect_protocol=1' ws.out || fail "no SETTINGS_ENABLE_CONNECT_PROTOCOL: $(cat ws.out)"
grep -qx 'status 200' ws.out || fail "extended CONNECT not answered 200: $(cat ws.out)"
grep -qi '^\(upgrade\|connection\|sec-websocket-accept\):' ws.out && fail "upgrade fields in the head: $(cat ws.out)"
[[ $(grep '^message ' ws.out) == $'message first:one\nmessage echo:two' ]] || fail "messages: $(cat ws.out)"
[[ $(cat upgrades.txt) == "websocket Upgrade 24" ]] || fail "the upstream's handshake: $(cat upgrades.txt)"

# :protocol belongs to CONNECT only: the stream is refused (H3_MESSAGE_ERROR).
h3 --method GET --protocol websocket --path /chat >get.out 2>&1
grep -qx 'reset 0x10e' get.out || fail "GET with :protocol: $(cat get.out)"

# A plain CONNECT names an authority; one for another protocol a path.
h3 --method CONNECT --authority example.com:443 >plain.out 2>&1 || fail "plain CONNECT: $(cat plain.out)"
grep -q '^method=CONNECT host=example.com:443 uri=/ proto=HTTP/3.0$' plain.out || fail "plain CONNECT: $(cat plain.out)"
h3 --method CONNECT --protocol other --authority example.com --path /x >other.out 2>&1 ||
  fail "CONNECT for another protocol: $(cat other.out)"
grep -q '^method=CONNECT host=example.com uri=/x proto=HTTP/3.0$' other.out || fail "CONNECT for another protocol: $(cat other.out)"
[[ $(wc -l <upgrades.txt) == 1 ]] || fail "only the WebSocket reached the upstream: $(cat upgrades.txt)"
echo PASS
