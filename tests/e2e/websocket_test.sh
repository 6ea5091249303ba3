#!/usr/bin/env bash
# WebSockets through the reverse proxy, with python3-websockets as upstream
# and client: messages both ways, a frame sent right behind the upgrade
# request (before the 101) reaching the upstream first, a refused switch to
# another protocol, response_buffers leaving the tunnel alone, the 1001 close frame both sides get when a reload
# unloads the proxy (at once, and after stream_close_delay), stream_timeout
# ending a busy tunnel, and node's http2 client opening a WebSocket with an
# extended CONNECT over h2c.
#   tests/e2e/websocket_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
srv_port=$(free_port)
ws_port=$(free_port)
odd_port=$(free_port)
[[ -n $admin_port && -n $srv_port && -n $ws_port && -n $odd_port ]] || fail "no free port"
admin="127.0.0.1:$admin_port"

# The upstream: each connection's first message comes back as "first:MSG",
# later ones as "echo:MSG"; "push" makes it send "pushed" unasked. The
# close code each connection ended with goes to closes.txt. On odd_port a
# plain server answers every upgrade with 101 to "h2c".
cat >upstream.py <<'PY'
import asyncio, socket, sys, threading
import websockets

ws_port, odd_port, closes = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

async def handler(ws, path=None):
    first = True
    try:
        async for msg in ws:
            if msg == "push":
                await ws.send("pushed")
            else:
                await ws.send(("first:" if first else "echo:") + msg)
            first = False
    except websockets.ConnectionClosed:
        pass
    with open(closes, "a") as f:
        f.write("%s\n" % ws.close_code)

def odd():
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", odd_port))
    s.listen(8)
    while True:
        c, _ = s.accept()
        data = b""
        while b"\r\n\r\n" not in data:
            b = c.recv(4096)
            if not b:
                break
            data += b
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n")
        c.close()

async def main():
    threading.Thread(target=odd, daemon=True).start()
    async with websockets.serve(handler, "127.0.0.1", ws_port):
        print("ready", flush=True)
        await asyncio.Future()

asyncio.run(main())
PY
/usr/bin/python3 upstream.py "$ws_port" "$odd_port" "$WORK/closes.txt" >"$WORK/upstream.log" 2>&1 &
STARTED+=($!)

# config EXTRA: the proxy to the WebSocket upstream with EXTRA handler
# fields; /odd goes to the server that switches to h2c. HTTP/1.1 and h2c
# on one listener.
config() {
  cat <<JSON
{"admin":{"listen":"$admin","config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$srv_port"],"protocols":["h1","h2","h2c"],
  "routes":[
   {"match":[{"path":["/odd"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:$odd_port"}]}]},
   {"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:$ws_port"}]$1}]}]}}}}}
JSON
}
load() {
  config "$1" >next.json
  curl -sS --fail -H 'Content-Type: application/json' --data-binary @next.json "http://$admin/load" >/dev/null ||
    fail "load of $1"
}

config '' >config.json
start srv run --config config.json
wait_log upstream ready
wait_http "http://127.0.0.1:$srv_port/"

# The clients. Each prints what it saw; failures exit non-zero.
cat >client.py <<'PY'
import asyncio, base64, os, socket, sys, time
import websockets

port, mode = int(sys.argv[1]), sys.argv[2]
uri = "ws://127.0.0.1:%d/chat" % port

def frame(text):
    # A masked client text frame.
    data, key = text.encode(), os.urandom(4)
    return bytes([0x81, 0x80 | len(data)]) + key + bytes(b ^ key[i % 4] for i, b in enumerate(data))

def read_frame(s):
    def exact(n):
        out = b""
        while len(out) < n:
            b = s.recv(n - len(out))
            if not b:
                raise EOFError("closed")
            out += b
        return out
    h = exact(2)
    return h[0] & 0x0F, exact(h[1] & 0x7F)

async def both_ways():
    async with websockets.connect(uri) as ws:
        for m in ["one", "two"]:
            await ws.send(m)
            print(await ws.recv())
        await ws.send("push")
        print(await ws.recv())

def early():
    key = base64.b64encode(os.urandom(16)).decode()
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    # The frame goes out with the request, before any answer.
    s.sendall(("GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: WebSocket\r\n"
               "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\n\r\n" % key).encode() + frame("early"))
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    print(head.split(b"\r\n")[0].decode())
    s.sendall(frame("later"))
    for _ in range(2):
        print(read_frame(s)[1].decode())

async def hold(seconds):
    # Stays connected, checking the tunnel still works, until it is closed.
    async with websockets.connect(uri) as ws:
        start = time.monotonic()
        await ws.send("hello")
        print(await ws.recv(), flush=True)
        try:
            while True:
                await asyncio.sleep(0.2)
                await ws.send("tick")
                await ws.recv()
                if seconds and time.monotonic() - start > seconds:
                    print("still open", flush=True)
                    seconds = 0
        except websockets.ConnectionClosed:
            pass
        print("closed %s after %.1f" % (ws.close_code, time.monotonic() - start))

if mode == "both":
    asyncio.run(both_ways())
elif mode == "early":
    early()
else:
    asyncio.run(hold(float(sys.argv[3]) if len(sys.argv) > 3 else 0))
PY

client() { timeout 30 /usr/bin/python3 client.py "$srv_port" "$@" 2>&1; }
# hold [SECONDS]: a client that keeps its WebSocket open, in the background
# (its PID in $hold_pid, its output in hold.out), once its first answer came.
hold() {
  client hold "$@" >hold.out &
  hold_pid=$!
  STARTED+=("$hold_pid")
  for _ in $(seq 100); do grep -q "first:hello" hold.out && return; sleep 0.1; done
  fail "no WebSocket through the proxy: $(cat hold.out)"
}

# --- messages both ways
got=$(client both) || fail "websocket client: $got"
[[ $got == $'first:one\necho:two\npushed' ]] || fail "messages: $got"

# --- the frame sent behind the request is the upstream's first message
got=$(client early) || fail "early client: $got"
[[ $got == $'HTTP/1.1 101 Switching Protocols\nfirst:early\necho:later' ]] || fail "early bytes: $got"

# --- an upstream that switches to another protocol than asked for: no tunnel
curl -sS -m 10 -o /dev/null -H 'Connection: Upgrade' -H 'Upgrade: websocket' "http://127.0.0.1:$srv_port/odd" 2>/dev/null
wait_log srv "backend tried to switch to unexpected protocol via Upgrade header"
grep -F "unexpected protocol" "$WORK/srv.log" | grep -qF '"backend_upgrade":"h2c","requested_upgrade":"websocket"' ||
  fail "the refused switch names both protocols"

# --- response buffering leaves an upgraded connection alone
load ',"response_buffers":65536'
got=$(client both) || fail "websocket client with response_buffers: $got"
[[ $got == $'first:one\necho:two\npushed' ]] || fail "messages with response_buffers: $got"

# --- a reload closes open tunnels at once with 1001 on both sides
: >"$WORK/closes.txt"
hold
load ',"stream_timeout":"1m"'
wait_exit "$hold_pid" 20
grep -q "^closed 1001 " hold.out || fail "client close after reload: $(cat hold.out)"
for _ in $(seq 50); do grep -q 1001 "$WORK/closes.txt" && break; sleep 0.1; done
grep -qx 1001 "$WORK/closes.txt" || fail "upstream close code after reload: $(cat "$WORK/closes.txt")"

# --- with stream_close_delay the tunnel outlives the reload for the delay
load ',"stream_close_delay":"3s"'
: >"$WORK/closes.txt"
hold 1.5
load ''
wait_exit "$hold_pid" 20
grep -q "still open" hold.out || fail "the tunnel ended before the delay: $(cat hold.out)"
grep -Eq "^closed 1001 after [2-5]\." hold.out || fail "client close after the delay: $(cat hold.out)"
wait_log srv "closing streaming connections after delay"

# --- stream_timeout ends a busy tunnel, whatever its traffic
load ',"stream_timeout":"2s"'
hold
wait_exit "$hold_pid" 20
grep -Eq "^closed [0-9]+ after (1\.[5-9]|2\.|3\.)" hold.out || fail "stream_timeout: $(cat hold.out)"
wait_log srv "stream timed out"

# --- HTTP/2 extended CONNECT over h2c, tunnelled to the HTTP/1.1 upstream
cat >h2.js <<'JS'
const http2 = require('http2');
const crypto = require('crypto');
const port = process.argv[2];
const session = http2.connect(`http://127.0.0.1:${port}`);
const bail = (m) => { console.log(m); process.exit(1); };
setTimeout(() => bail('timeout'), 10000);
session.on('error', (e) => bail('session: ' + e.message));
session.once('remoteSettings', (settings) => {
  if (!settings.enableConnectProtocol) bail('no SETTINGS_ENABLE_CONNECT_PROTOCOL');
  const req = session.request({':method': 'CONNECT', ':protocol': 'websocket', ':path': '/chat',
                               ':scheme': 'http', ':authority': `127.0.0.1:${port}`,
                               'sec-websocket-version': '13'});
  req.on('response', (h) => {
    console.log('status ' + h[':status'] + ' accept ' + (h['sec-websocket-accept'] || 'none') +
                ' upgrade ' + (h['upgrade'] || 'none'));
    const data = Buffer.from('over-h2');
    const key = crypto.randomBytes(4);
    const masked = Buffer.from(data.map((b, i) => b ^ key[i % 4]));
    req.write(Buffer.concat([Buffer.from([0x81, 0x80 | data.length]), key, masked]));
  });
  let got = Buffer.alloc(0);
  req.on('data', (d) => {
    got = Buffer.concat([got, d]);
    if (got.length >= 2 && got.length >= 2 + (got[1] & 0x7f)) {
      console.log(got.subarray(2, 2 + (got[1] & 0x7f)).toString());
      req.close();
      session.close();
      process.exit(0);
    }
  });
  req.on('error', (e) => bail('stream: ' + e.message));
});
JS
load ''
got=$(timeout 30 node h2.js "$srv_port" 2>&1) || fail "node h2 client: $got"
[[ $got == $'status 200 accept none upgrade none\nfirst:over-h2' ]] || fail "extended CONNECT: $got"

echo PASS
