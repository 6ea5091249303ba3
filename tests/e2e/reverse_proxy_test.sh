#!/usr/bin/env bash
# The reverse proxy against nginx as the upstream: forwarded headers from
# untrusted and trusted peers, hop-by-hop fields stripped both ways, header
# operations, Via, request bodies, upstream connections reused, a
# Unix-socket upstream, keep-alive turned off, a response head past its
# limit (502), a closed port (502), a slow upstream past
# response_header_timeout (504), an upstream response whose framing
# conflicts (502), and no upstream at all (503).
#   tests/e2e/reverse_proxy_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
plain_port=$(free_port)
trust_port=$(free_port)
up_port=$(free_port)
silent_port=$(free_port)
bad_port=$(free_port)
closed_port=$(free_port)
up_sock="$WORK/up.sock"
[[ -n $admin_port && -n $plain_port && -n $trust_port && -n $up_port && -n $silent_port && -n $bad_port &&
	-n $closed_port ]] || fail "no free port"

start_nginx <<NGINX
	keepalive_requests 1000;
	server {
		listen 127.0.0.1:$up_port;
		listen unix:$up_sock;
		location ~ conn$ { return 200 "conn=\$connection_requests\n"; }
		location /bighead { add_header X-Big $(printf 'x%.0s' {1..2000}); return 200 "big\n"; }
		location /hop {
			add_header Connection "X-Secret";
			add_header X-Secret leak;
			add_header Keep-Alive "timeout=5";
			add_header Proxy-Authenticate Basic;
			add_header Alt-Svc 'h3=":443"';
			add_header X-Kept yes;
			return 200 "hop\n";
		}
		# nginx reads a body only to pass it on; this passes it to itself.
		location /body { proxy_pass http://127.0.0.1:$up_port/conn; add_header X-Body "[\$request_body]"; }
		location /slow { proxy_pass http://127.0.0.1:$silent_port; proxy_read_timeout 20s; }
		location / {
			add_header X-Upstream nginx;
			return 200 "xff=[\$http_x_forwarded_for] proto=[\$http_x_forwarded_proto] fhost=[\$http_x_forwarded_host] via=[\$http_via] host=[\$http_host] uri=[\$request_uri] custom=[\$http_x_custom] te=[\$http_te] ka=[\$http_keep_alive] pauth=[\$http_proxy_authorization] op=[\$http_x_req_op]\n";
		}
	}
NGINX

# A silent upstream (accepts, never answers) and one whose response has
# both a length and chunked framing.
/usr/bin/python3 - "$silent_port" "$bad_port" >"$WORK/peers.log" 2>&1 <<'PY' &
import socket, sys, threading, time
def serve(port, reply):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(16)
    while True:
        c, _ = s.accept()
        def run(c=c):
            c.recv(65536)
            if reply:
                c.sendall(reply)
            time.sleep(30)
        threading.Thread(target=run, daemon=True).start()
threading.Thread(target=serve, args=(int(sys.argv[1]), b""), daemon=True).start()
serve(int(sys.argv[2]), b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")
PY
STARTED+=("$!")

proxy() { printf '{"handler":"reverse_proxy","upstreams":[{"dial":"%s"}]%s}' "$1" "${2:-}"; }
ops=',"headers":{"request":{"set":{"X-Req-Op":["{http.request.method}-op"]}},"response":{"set":{"X-Resp-Op":["done"]},"delete":["X-Upstream"]}}'
cat >config.json <<JSON
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "apps":{"http":{"servers":{
  "plain":{"listen":["127.0.0.1:$plain_port"],"automatic_https":{"disable":true},"routes":[
    {"match":[{"path":["/slow*"]}],"handle":[$(proxy "127.0.0.1:$up_port" ',"transport":{"protocol":"http","response_header_timeout":"500ms"}')],"terminal":true},
    {"match":[{"path":["/noreuse/*"]}],"handle":[$(proxy "127.0.0.1:$up_port" ',"transport":{"protocol":"http","keep_alive":{"enabled":false}}')],"terminal":true},
    {"match":[{"path":["/bighead"]}],"handle":[$(proxy "127.0.0.1:$up_port" ',"transport":{"protocol":"http","max_response_header_size":1024}')],"terminal":true},
    {"match":[{"path":["/closed"]}],"handle":[$(proxy "127.0.0.1:$closed_port")],"terminal":true},
    {"match":[{"path":["/bad"]}],"handle":[$(proxy "127.0.0.1:$bad_port")],"terminal":true},
    {"match":[{"path":["/none"]}],"handle":[{"handler":"reverse_proxy"}],"terminal":true},
    {"match":[{"path":["/unix/*"]}],"handle":[$(proxy "unix/$up_sock")],"terminal":true},
    {"match":[{"path":["/ops"]}],"handle":[$(proxy "127.0.0.1:$up_port" "$ops")],"terminal":true},
    {"handle":[$(proxy "127.0.0.1:$up_port")]}]},
  "trust":{"listen":["127.0.0.1:$trust_port"],"automatic_https":{"disable":true},"routes":[
    {"handle":[$(proxy "127.0.0.1:$up_port" ',"trusted_proxies":["127.0.0.1"]')]}]}
 }}}}
JSON

start srv run --config config.json
wait_http "http://127.0.0.1:$up_port/"
wait_http "http://127.0.0.1:$plain_port/"
wait_http "http://127.0.0.1:$trust_port/"

plain="http://127.0.0.1:$plain_port"
trust="http://127.0.0.1:$trust_port"

# Forwarded headers: a peer outside trusted_proxies has its own replaced;
# a trusted one has the address appended and its proto and host kept.
got=$(curl -s -H 'X-Forwarded-For: 1.2.3.4' -H 'X-Forwarded-Proto: https' -H 'X-Forwarded-Host: fake.example' \
	"$plain/a?b=1")
want="xff=[127.0.0.1] proto=[http] fhost=[127.0.0.1:$plain_port] via=[1.1 Orvak] host=[127.0.0.1:$plain_port] uri=[/a?b=1]"
[[ $got == "$want"* ]] || fail "untrusted forwarded headers: $got"
got=$(curl -s -H 'X-Forwarded-For: 1.2.3.4' -H 'X-Forwarded-For: 5.6.7.8' -H 'X-Forwarded-Proto: https' \
	-H 'X-Forwarded-Host: real.example' "$trust/")
want="xff=[1.2.3.4, 5.6.7.8, 127.0.0.1] proto=[https] fhost=[real.example] via=[1.1 Orvak]"
[[ $got == "$want"* ]] || fail "trusted forwarded headers: $got"
got=$(curl -s --http1.0 "$plain/")
[[ $got == *"via=[1.0 Orvak]"* ]] || fail "Via of an HTTP/1.0 request: $got"

# Hop-by-hop request fields, and those the Connection field names, stay
# here; Te keeps only trailers.
got=$(curl -s -H 'Connection: keep-alive, X-Custom' -H 'X-Custom: secret' -H 'Keep-Alive: 300' \
	-H 'Te: trailers, deflate' -H 'Proxy-Authorization: Basic eA==' "$plain/")
[[ $got == *"custom=[] te=[trailers] ka=[] pauth=[]"* ]] || fail "request hop-by-hop fields: $got"
got=$(curl -s -H 'Te: deflate' "$plain/")
[[ $got == *"te=[]"* ]] || fail "Te without trailers: $got"

# Hop-by-hop response fields are dropped; the rest come through with Via.
curl -s -D head.txt -o body.txt "$plain/hop"
tr -d '\r' <head.txt >head.lf
grep -qi '^X-Secret:' head.lf && fail "a field the upstream's Connection named came through: $(cat head.lf)"
grep -qiE '^(Keep-Alive|Proxy-Authenticate|Alt-Svc):' head.lf && fail "hop-by-hop response fields: $(cat head.lf)"
grep -qi '^X-Kept: yes$' head.lf || fail "an end-to-end field was lost: $(cat head.lf)"
grep -qi '^Via: 1.1 Orvak$' head.lf || fail "no Via on the response: $(cat head.lf)"
[[ $(cat body.txt) == hop ]] || fail "hop body: $(cat body.txt)"

# Header operations on the way there and back.
curl -s -D head.txt -o body.txt "$plain/ops"
tr -d '\r' <head.txt >head.lf
grep -q 'op=\[GET-op\]' body.txt || fail "request header op: $(cat body.txt)"
grep -qi '^X-Resp-Op: done$' head.lf || fail "response header op: $(cat head.lf)"
grep -qi '^X-Upstream:' head.lf && fail "response delete op: $(cat head.lf)"

# Request bodies stream through, with a length or chunked.
got=$(curl -s -o /dev/null -D - --data-binary 'payload' "$plain/body" | tr -d '\r' | grep -i '^X-Body:')
[[ $got == "X-Body: [payload]" ]] || fail "request body: $got"
got=$(curl -s -o /dev/null -D - -H 'Transfer-Encoding: chunked' --data-binary 'chunky' "$plain/body" |
	tr -d '\r' | grep -i '^X-Body:')
[[ $got == "X-Body: [chunky]" ]] || fail "chunked request body: $got"

# One client connection to orvak stays on one worker, whose upstream
# connection carries the later requests too.
got=$(curl -s "$plain/conn" "$plain/conn" "$plain/conn" | tr '\n' ' ')
[[ $got =~ conn=([0-9]+)\ conn=([0-9]+)\ conn=([0-9]+) ]] || fail "connection counts: $got"
((BASH_REMATCH[3] == BASH_REMATCH[1] + 2)) || fail "upstream connection not reused: $got"
# With keep-alive off, each request has a connection of its own.
got=$(curl -s "$plain/noreuse/conn" "$plain/noreuse/conn" | tr '\n' ' ')
[[ $got == "conn=1 conn=1 " ]] || fail "keep-alive off: $got"

# A Unix-socket upstream; the request still carries the client's path and
# host.
got=$(curl -s "$plain/unix/x")
[[ $got == *"host=[127.0.0.1:$plain_port] uri=[/unix/x]"* ]] || fail "unix upstream: $got"

# Failures: nothing listens, no answer in time, conflicting framing, no
# upstream configured.
code=$(curl -s -o /dev/null -w '%{http_code}' "$plain/closed")
[[ $code == 502 ]] || fail "closed port: $code"
start_t=$SECONDS
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 15 "$plain/slow")
[[ $code == 504 ]] || fail "slow upstream: $code"
((SECONDS - start_t < 10)) || fail "response_header_timeout took $((SECONDS - start_t))s"
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$plain/bad")
[[ $code == 502 ]] || fail "conflicting Content-Length and Transfer-Encoding: $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "$plain/bighead")
[[ $code == 502 ]] || fail "response head past max_response_header_size: $code"
code=$(curl -s -o /dev/null -w '%{http_code}' "$plain/none")
[[ $code == 503 ]] || fail "no upstreams: $code"

# The proxy still answers after all that.
got=$(curl -s "$plain/")
[[ $got == xff=* ]] || fail "after the failures: $got"
echo PASS
