#!/usr/bin/env bash
# Reloads lose no connection: clients open a new connection for every GET
# while the admin endpoint loads a changed configuration a hundred times,
# and every one of those requests gets its answer.
#   tests/e2e/reload_connections_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
port=$(free_port)
admin="127.0.0.1:$admin_port"

# config BODY: the server on $port answers BODY.
config() {
  printf '{"admin":{"config":{"persist":false},"listen":"%s"},"apps":{"http":{"http_port":%s,
    "servers":{"s":{"listen":["127.0.0.1:%s"],"routes":[{"handle":[{"handler":"static_response","body":"%s"}]}]}}}}}' \
    "$admin" "$port" "$port" "$1"
}
config even >even.json
config odd >odd.json

# Each client thread connects, sends one GET with "Connection: close" and
# reads to the end, until the stop file appears (or 120 s, or 40000
# requests, pass). It prints how the requests ended.
cat >client.py <<'EOF'
import os, socket, sys, threading, time
port, stop_file = int(sys.argv[1]), sys.argv[2]
request = b"GET / HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"
end = time.monotonic() + 120
lock = threading.Lock()
counts = {"answered": 0, "closed_unanswered": 0, "reset": 0, "other": 0}
seen = []

def note(kind, what=None):
    with lock:
        counts[kind] += 1
        if what is not None and len(seen) < 5:
            seen.append(what)
        return sum(counts.values()) < 40000

def client():
    go = True
    while go and time.monotonic() < end and not os.path.exists(stop_file):
        got = b""
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                s.sendall(request)
                while chunk := s.recv(65536):
                    got += chunk
        except ConnectionResetError:
            go = note("reset", "reset after %d bytes" % len(got))
            continue
        except OSError as e:
            go = note("other", repr(e))
            continue
        if not got:
            go = note("closed_unanswered", "closed without an answer")
        elif got.startswith(b"HTTP/1.1 200 ") and (got.endswith(b"\r\n\r\neven") or got.endswith(b"\r\n\r\nodd")):
            go = note("answered")
        else:
            go = note("other", got[:100])

threads = [threading.Thread(target=client) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join("%s=%d" % kv for kv in counts.items()))
for what in seen:
    print("e.g.", what)
EOF

start srv run --config even.json
srv_pid=$pid
wait_http "http://127.0.0.1:$port/"

/usr/bin/python3 client.py "$port" "$WORK/stop" >client.out 2>&1 &
client_pid=$!
STARTED+=("$client_pid")
for i in $(seq 1 100); do
  ((i % 2)) && cfg=odd.json || cfg=even.json
  code=$(curl -s --max-time 20 -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary @"$cfg" "http://$admin/load")
  [[ $code == 200 ]] || fail "reload $i: $code $(cat load.out)"
done
touch "$WORK/stop"
wait_exit "$client_pid" 30
[[ $status -eq 0 ]] || fail "client: status $status: $(cat client.out)"

read -r answered unanswered reset other < <(sed -n '1s/[a-z_]*=//gp' client.out)
((answered >= 1000)) || fail "too few requests across the reloads: $(cat client.out)"
((unanswered + reset + other == 0)) || fail "requests lost across the reloads: $(cat client.out)"
[[ $(curl -s "http://127.0.0.1:$port/") == even ]] || fail "the last configuration does not answer"

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"
echo "PASS ($(head -1 client.out))"
