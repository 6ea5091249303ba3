#!/usr/bin/env bash
# The transport's read_timeout firing while a request body is still being
# proxied: the client gets the 504 the log reports, whether the upstream
# stopped reading the body or takes it and stays silent, and whether the
# client sends all of its body or pauses in the middle of it.
#   tests/e2e/reverse_proxy_read_timeout_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# Reads the head, then (with "read") the body, and never answers.
cat >upstream.py <<'PY'
import socket, sys, threading, time
mode = sys.argv[2]
def serve(c):
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = c.recv(65536)
        if not b:
            return
        buf += b
    if mode == "read":
        while c.recv(65536):
            pass
    time.sleep(60)
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    c.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
stuck_port=$(free_port)
/usr/bin/python3 upstream.py "$stuck_port" stuck >stuck.log 2>&1 &
STARTED+=("$!")
reading_port=$(free_port)
/usr/bin/python3 upstream.py "$reading_port" read >reading.log 2>&1 &
STARTED+=("$!")

port=$(free_port)
admin_port=$(free_port)
proxy() {
	printf '{"match":[{"path":["%s"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:%s"}],"transport":{"protocol":"http","read_timeout":"1s"}}]}' "$1" "$2"
}
cat >proxy.json <<JSON
{"admin":{"listen":"127.0.0.1:$admin_port","config":{"persist":false}},
 "logging":{"logs":{"default":{"writer":{"output":"file","filename":"$WORK/proxyj.log"},"level":"DEBUG"}}},
 "apps":{"http":{"servers":{"proxy":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},"logs":{},
   "routes":[$(proxy /stuck "$stuck_port"),$(proxy /reading "$reading_port")]}}}}}
JSON
start proxy run --config proxy.json
wait_http "http://127.0.0.1:$port/"
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for i in $(seq 50); do listening "$stuck_port" && listening "$reading_port" && break; sleep 0.1; done

head -c 20000000 /dev/zero >big.bin
head -c 1000 /dev/zero >small.bin
# path body curl-args: every combination answers 504 within a few seconds.
for c in "/stuck big.bin" "/stuck small.bin" "/reading big.bin" "/stuck big.bin -H Expect:" \
	"/stuck big.bin -H Transfer-Encoding:chunked" "/reading big.bin --limit-rate 2M"; do
	read -r path body args <<<"$c"
	start_s=$SECONDS
	# shellcheck disable=SC2086
	code=$(curl -s -o out.txt -w '%{http_code}' -m 30 $args --data-binary "@$body" "http://127.0.0.1:$port$path")
	[[ $code == 504 ]] || fail "$c: status '$code' ($(cat out.txt))"
	((SECONDS - start_s < 15)) || fail "$c: the 504 took $((SECONDS - start_s))s"
done
# A client that stops in the middle of its body and waits for the answer.
cat >paused.py <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"POST /reading HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + b"x" * 10)
s.settimeout(10)
try:
    print(s.recv(4096).split(b"\r\n")[0].decode())
except socket.timeout:
    print("no answer")
PY
start_s=$SECONDS
got=$(/usr/bin/python3 paused.py "$port")
[[ $got == "HTTP/1.1 504 Gateway Timeout" ]] || fail "paused client: $got"
((SECONDS - start_s < 8)) || fail "paused client: the 504 took $((SECONDS - start_s))s"
echo PASS
