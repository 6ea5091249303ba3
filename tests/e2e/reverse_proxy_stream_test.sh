#!/usr/bin/env bash
# The reverse proxy's attempts and streams: retries after dial errors (any
# method) and after a request was sent (GET, or what retry_match allows),
# try_duration over dead upstreams, request buffering across tries, event
# streams and chunked bodies flushed as they come (timed with curl -N), 103
# Early Hints and trailers from a Node upstream (to HTTP/1.1 and HTTP/2
# clients), handle_response with status replacement, routes and the
# response placeholders, a flush interval, read_timeout, and 502/503.
#   tests/e2e/reverse_proxy_stream_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
srv_port=$(free_port)
up_port=$(free_port)
py_port=$(free_port)
drop_port=$(free_port)
late_port=$(free_port)
node_port=$(free_port)
dead1=$(free_port)
dead2=$(free_port)
slow_port=$(free_port)
h2_port=$(free_port)
[[ -n $h2_port && -n $slow_port && -n $admin_port && -n $srv_port && -n $up_port && -n $py_port && -n $drop_port && -n $late_port &&
	-n $node_port && -n $dead1 && -n $dead2 ]] || fail "no free port"

start_nginx <<NGINX
	server {
		listen 127.0.0.1:$up_port;
		location /missing { add_header X-Up nginx-404 always; return 404 "not here\n"; }
		location /broken { add_header X-Up nginx-503 always; return 503 "broken\n"; }
		# nginx reads a body only to pass it on; this passes it to itself.
		location /body { proxy_pass http://127.0.0.1:$up_port/echo; add_header X-Body "[\$request_body]"; }
		location /echo { return 200 "echo\n"; }
		location / { return 200 "live \$request_method\n"; }
	}
NGINX

# Python peers: an event stream with a known length and a pause between
# events; one that takes each request and hangs up without an answer,
# noting it; one that starts listening only after a while; one that sends
# a head and its body two seconds later.
/usr/bin/python3 - "$py_port" "$drop_port" "$late_port" "$WORK/drops.txt" "$slow_port" >"$WORK/peers.log" 2>&1 <<'PY' &
import socket, sys, threading, time
py_port, drop_port, late_port, drops = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
slow_port = int(sys.argv[5])
def listen(port):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    return s
def read_head(c):
    data = b""
    while b"\r\n\r\n" not in data:
        b = c.recv(65536)
        if not b:
            break
        data += b
    return data
def events(c):
    read_head(c)
    evs = [b"data: %d\n\n" % i for i in range(3)]
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
              b"Content-Length: %d\r\n\r\n" % sum(map(len, evs)))
    for e in evs:
        c.sendall(e)
        time.sleep(0.6)
    c.close()
def drop(c):
    head = read_head(c)
    with open(drops, "a") as f:
        f.write(head.split(b" ", 1)[0].decode() + "\n")
    c.close()
def late(c):
    read_head(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nlate\n")
    c.close()
def slow(c):
    read_head(c)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n")
    time.sleep(2)
    try:
        c.sendall(b"slow\n")
    except OSError:
        pass
    c.close()
def serve(s, fn):
    while True:
        c, _ = s.accept()
        threading.Thread(target=fn, args=(c,), daemon=True).start()
threading.Thread(target=serve, args=(listen(py_port), events), daemon=True).start()
threading.Thread(target=serve, args=(listen(drop_port), drop), daemon=True).start()
threading.Thread(target=serve, args=(listen(slow_port), slow), daemon=True).start()
def late_start():
    while True:
        try:
            with open(drops + ".go") as f:
                break
        except OSError:
            time.sleep(0.05)
    time.sleep(0.8)
    serve(listen(late_port), late)
late_start()
PY
STARTED+=("$!")

# Node: 103 Early Hints, trailers (announced and not), a chunked body in
# pieces.
cat >node_up.js <<'JS'
const http = require("http");
http.createServer((req, res) => {
  if (req.url === "/hints") {
    res.writeEarlyHints({ link: "</style.css>; rel=preload; as=style" });
    setTimeout(() => { res.setHeader("Content-Type", "text/plain"); res.end("after hints\n"); }, 100);
  } else if (req.url === "/trailers") {
    res.setHeader("Trailer", "X-Sum");
    res.write("part one\n");
    res.addTrailers({ "X-Sum": "42" });
    res.end("part two\n");
  } else if (req.url === "/unannounced") {
    res.write("body\n");
    res.addTrailers({ "X-Late": "yes" });
    res.end();
  } else if (req.url === "/chunks") {
    let i = 0;
    const tick = () => {
      if (i === 3) return res.end();
      res.write(`chunk ${i++}\n`);
      setTimeout(tick, 600);
    };
    tick();
  } else {
    res.end("node\n");
  }
}).listen(Number(process.argv[2]), "127.0.0.1");
JS
node node_up.js "$node_port" >"$WORK/node.log" 2>&1 &
STARTED+=("$!")

rp() { printf '{"handler":"reverse_proxy","upstreams":[%s]%s}' "$1" "${2:-}"; }
up() { printf '{"dial":"127.0.0.1:%s"}' "$1"; }
route() { printf '{"match":[{"path":["%s"]}],"handle":[%s],"terminal":true},' "$1" "$2"; }
body_route='{"handler":"static_response","status_code":"299","body":"upstream said {http.reverse_proxy.status_code} ({http.reverse_proxy.status_text}) x-up={http.reverse_proxy.header.X-Up}"}'
handle_resp=',"handle_response":[
  {"match":{"status_code":[404]},"status_code":"200"},
  {"match":{"headers":{"X-Up":["nginx-503"]}},"routes":[{"handle":['"$body_route"']}]}]'
cat >config.json <<JSON
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$srv_port"],"automatic_https":{"disable":true},"routes":[
  $(route /drop/get "$(rp "$(up "$drop_port")" ',"load_balancing":{"retries":2}')")
  $(route /drop/post "$(rp "$(up "$drop_port")" ',"load_balancing":{"retries":2}')")
  $(route /drop/match "$(rp "$(up "$drop_port")" ',"request_buffers":4096,"load_balancing":{"retries":2,"retry_match":[{"method":["POST"]}]}')")
  $(route /dead "$(rp "$(up "$dead1"),$(up "$dead2")" ',"load_balancing":{"try_duration":"1s"}')")
  $(route /mixed "$(rp "$(up "$dead1"),$(up "$dead2"),$(up "$up_port")" ',"load_balancing":{"try_duration":"5s","try_interval":"20ms"}')")
  $(route /late "$(rp "$(up "$late_port")" ',"load_balancing":{"try_duration":"5s","try_interval":"100ms"}')")
  $(route /body "$(rp "$(up "$dead1"),$(up "$up_port")" ',"request_buffers":4096,"load_balancing":{"retries":40}')")
  $(route /events "$(rp "$(up "$py_port")")")
  $(route /chunks "$(rp "$(up "$node_port")" ',"flush_interval":"10s","response_buffers":0')")
  $(route /hints '{"handler":"headers","response":{"set":{"X-Before":["set"]}}},'"$(rp "$(up "$node_port")")")
  $(route /trailers "$(rp "$(up "$node_port")")")
  $(route /unannounced "$(rp "$(up "$node_port")")")
  $(route /missing "$(rp "$(up "$up_port")" "$handle_resp")")
  $(route /broken "$(rp "$(up "$up_port")" "$handle_resp")")
  $(route /badcode "$(rp "$(up "$up_port")" ',"handle_response":[{"status_code":"{http.request.header.X-Code}"}]')")
  $(route /buffered "$(rp "$(up "$node_port")" ',"response_buffers":1048576')")
  $(route /slowhead "$(rp "$(up "$slow_port")" ',"flush_interval":"200ms"')")
  $(route /slowread "$(rp "$(up "$slow_port")" ',"transport":{"protocol":"http","read_timeout":"300ms"}')")
  $(route /none '{"handler":"reverse_proxy"}')
  {"handle":[$(rp "$(up "$up_port")")]}]},
  "h2":{"listen":["127.0.0.1:$h2_port"],"protocols":["h1","h2c"],"automatic_https":{"disable":true},"routes":[
  {"handle":[$(rp "$(up "$node_port")")]}]}}}}}
JSON

start srv run --config config.json
wait_http "http://127.0.0.1:$up_port/"
wait_http "http://127.0.0.1:$node_port/"
wait_http "http://127.0.0.1:$srv_port/"
base="http://127.0.0.1:$srv_port"

code_of() { curl -s -o /dev/null -w '%{http_code}' --max-time 20 "$@"; }

# A request the upstream took and dropped: a GET goes three times, a POST
# once, a POST that retry_match allows three times; 502 each time.
: >drops.txt
[[ $(code_of "$base/drop/get") == 502 ]] || fail "dropped GET status"
[[ $(grep -c '^GET$' drops.txt) == 3 ]] || fail "dropped GET tries: $(cat drops.txt)"
: >drops.txt
[[ $(code_of --data-binary x "$base/drop/post") == 502 ]] || fail "dropped POST status"
[[ $(cat drops.txt) == POST ]] || fail "a POST the upstream received was tried again: $(cat drops.txt)"
: >drops.txt
[[ $(code_of --data-binary x "$base/drop/match") == 502 ]] || fail "retry_match POST status"
[[ $(grep -c '^POST$' drops.txt) == 3 ]] || fail "retry_match POST tries: $(cat drops.txt)"

# Dead upstreams only: tries every 250 ms until try_duration has passed,
# then 502.
t0=$(date +%s%N)
[[ $(code_of -X POST "$base/dead") == 502 ]] || fail "dead upstreams status"
ms=$((($(date +%s%N) - t0) / 1000000))
((ms >= 1000 && ms < 2500)) || fail "try_duration 1s took ${ms}ms"

# Two dead upstreams beside a live one: dial errors are tried again for a
# POST too, until the live one answers.
for i in 1 2 3; do
	got=$(curl -s --max-time 20 -X POST "$base/mixed")
	[[ $got == "live POST" ]] || fail "dead upstreams then a live one ($i): $got"
done

# An upstream that comes up while the tries go on.
touch drops.txt.go
t0=$(date +%s%N)
got=$(curl -s --max-time 20 --data-binary x "$base/late")
ms=$((($(date +%s%N) - t0) / 1000000))
[[ $got == late ]] || fail "upstream coming up late: $got"
((ms >= 500)) || fail "the late upstream answered too soon (${ms}ms)"

# A buffered body goes whole on the try that reaches the upstream.
for i in 1 2 3; do
	got=$(curl -s -o /dev/null -D - --max-time 20 --data-binary 'ten bytes!' "$base/body" | tr -d '\r' |
		grep -i '^X-Body:')
	[[ $got == "X-Body: [ten bytes!]" ]] || fail "buffered body across tries ($i): $got"
done

# Streams: every event and every chunk reaches the client as it is
# written, whatever the length says and flush_interval asks.
stamped() {
	curl -sN --max-time 20 "$1" | while IFS= read -r line; do
		[[ -n $line ]] && echo "$((($(date +%s%N) - t0) / 1000000)) $line"
	done
}
t0=$(date +%s%N)
stamped "$base/events" >events.txt
[[ $(awk '{print $2, $3}' events.txt | tr '\n' ' ') == "data: 0 data: 1 data: 2 " ]] || fail "events: $(cat events.txt)"
first=$(awk 'NR==1{print $1}' events.txt)
last=$(awk 'NR==3{print $1}' events.txt)
((first < 500 && last - first >= 900)) || fail "events not flushed as they came: $(cat events.txt)"
t0=$(date +%s%N)
stamped "$base/chunks" >chunks.txt
[[ $(awk '{print $2, $3}' chunks.txt | tr '\n' ' ') == "chunk 0 chunk 1 chunk 2 " ]] || fail "chunks: $(cat chunks.txt)"
first=$(awk 'NR==1{print $1}' chunks.txt)
((first < 500)) || fail "chunked body held back: $(cat chunks.txt)"

# With a flush interval the head goes out after it, long before a body
# that comes late; read_timeout cuts such a body off.
times=$(curl -s -o body.txt -w '%{time_starttransfer} %{time_total}' --max-time 10 "$base/slowhead")
awk -v t="$times" 'BEGIN{split(t, a, " "); exit !(a[1] < 1.2 && a[2] >= 1.8)}' ||
	fail "head not flushed after flush_interval: $times"
[[ $(cat body.txt) == slow ]] || fail "slow body: $(cat body.txt)"
# (Aborted before its head went out: curl sees an empty reply.)
t0=$(date +%s%N)
curl -s -o /dev/null --max-time 10 "$base/slowread"
rc=$?
ms=$((($(date +%s%N) - t0) / 1000000))
((rc == 52 && ms < 1800)) || fail "read_timeout: curl exit $rc after ${ms}ms"

# 103 Early Hints reach the client with their Link; the final response has
# neither it nor the fields set before the hints went out.
curl -s -D head.txt -o body.txt --max-time 10 "$base/hints"
tr -d '\r' <head.txt >head.lf
[[ $(head -1 head.lf) == "HTTP/1.1 103 Early Hints" ]] || fail "no 103 first: $(cat head.lf)"
awk '/^HTTP\/1.1 103/{h=1;next} /^$/{h=0} h' head.lf | grep -qi '^Link: </style.css>; rel=preload; as=style$' ||
	fail "103 without its Link: $(cat head.lf)"
final=$(awk '/^HTTP\/1.1 200/{h=1} h' head.lf)
[[ -n $final ]] || fail "no final response: $(cat head.lf)"
grep -qiE '^(Link|X-Before):' <<<"$final" && fail "final response kept the hint's or an earlier field: $final"
[[ $(cat body.txt) == "after hints" ]] || fail "hints body: $(cat body.txt)"

# Trailers, announced or not, go out as trailers of a chunked response.
raw=$(curl -s --raw --max-time 10 "$base/trailers" | tr -d '\r')
grep -q '^X-Sum: 42$' <<<"$raw" || fail "announced trailer: $raw"
grep -q 'part one' <<<"$raw" && grep -q 'part two' <<<"$raw" || fail "trailer body: $raw"
curl -s -D head.txt -o /dev/null --max-time 10 "$base/trailers"
grep -qi '^Trailer: X-Sum' head.txt || fail "no Trailer field announced: $(cat head.txt)"
raw=$(curl -s --raw --max-time 10 "$base/unannounced" | tr -d '\r')
grep -q '^X-Late: yes$' <<<"$raw" || fail "unannounced trailer: $raw"

# The same over HTTP/2 to the client.
h2="http://127.0.0.1:$h2_port"
got=$(curl -s --http2-prior-knowledge -D - --max-time 10 "$h2/hints" | tr -d '\r')
[[ $(head -1 <<<"$got") == "HTTP/2 103 " ]] || fail "no 103 over HTTP/2: $got"
grep -qi '^link: </style.css>' <<<"$got" || fail "103 over HTTP/2 without its Link: $got"
grep -q '^after hints$' <<<"$got" || fail "hints body over HTTP/2: $got"
got=$(curl -s --http2-prior-knowledge -v --max-time 10 "$h2/trailers" 2>&1 | tr -d '\r')
grep -qi '^< x-sum: 42$' <<<"$got" || fail "trailer over HTTP/2: $got"

# handle_response: a replaced status keeps the upstream's body; routes
# answer with the upstream's status and fields as placeholders; a status
# that expands to no number fails with 500.
got=$(curl -s -w ' %{http_code}' "$base/missing")
[[ $got == "not here"*" 200" ]] || fail "status replacement: $got"
got=$(curl -s -w ' %{http_code}' "$base/broken")
[[ $got == "upstream said 503 (503 Service Temporarily Unavailable) x-up=nginx-503 299" ]] ||
	fail "handle_response routes: $got"
[[ $(code_of "$base/badcode") == 500 ]] || fail "unparsable handle_response status"
[[ $(code_of -H 'X-Code: 201' "$base/badcode") == 201 ]] || fail "status from a placeholder"

# A buffered response comes through whole.
[[ $(curl -s "$base/buffered") == node ]] || fail "buffered response"

[[ $(code_of "$base/none") == 503 ]] || fail "no upstreams"
echo PASS
