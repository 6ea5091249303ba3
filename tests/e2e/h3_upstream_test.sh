#!/usr/bin/env bash
# The reverse proxy speaking HTTP/3 to an upstream: a second Orvak serving
# HTTPS with HTTP/3 on loopback under a test CA that the proxy trusts
# through its `tls.ca`. GET, a POST of a few MB checked by hash, a big
# download, a response streamed as it is made and its trailer, server
# names (fixed and per request), insecure_skip_verify, a client
# certificate, many
# concurrent requests over one QUIC connection (the upstream's access log
# shows one client port), a refused upgrade, a wrong CA (502, the
# verification error in the log), the upstream stopped (502) and started
# again (a new connection). The client-certificate server turns strict
# SNI-Host off: the proxy dials it by address and passes the client's Host on.
#   tests/e2e/h3_upstream_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"
command -v taskset >/dev/null || fail "taskset is not installed"

mkca() {
	openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
		-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
		-keyout "$1.key" -out "$1.crt" 2>/dev/null || fail "openssl: CA $1"
}
mkca upca
mkca otherca
mkca clientca
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=client" -keyout client.key -out client.csr \
	2>/dev/null || fail "openssl: client key"
openssl x509 -req -in client.csr -CA clientca.crt -CAkey clientca.key -CAcreateserial -days 2 \
	-extfile <(printf 'extendedKeyUsage=clientAuth\n') -out client.crt 2>/dev/null || fail "openssl: sign client"
clientca_b64=$(openssl x509 -in clientca.crt -outform der | base64 -w0)
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=upstream" -keyout up.key -out up.csr \
	2>/dev/null || fail "openssl: key"
printf 'subjectAltName=DNS:upstream.test,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >up.ext
openssl x509 -req -in up.csr -CA upca.crt -CAkey upca.key -CAcreateserial -days 2 -extfile up.ext -out up.crt \
	2>/dev/null || fail "openssl: sign"

mkdir -p www
head -c 5000000 /dev/urandom >www/big.bin
head -c 3000000 /dev/urandom >upload.bin

# Behind the upstream: the hash of what is posted, and a response that
# comes in parts a second apart, with a trailer.
py_port=$(free_port)
cat >backend.py <<'PY'
import hashlib, http.server, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_POST(self):
        h, got = hashlib.sha256(), 0
        if self.headers.get("Transfer-Encoding", "") == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                b = self.rfile.read(size)
                self.rfile.readline()
                h.update(b); got += len(b)
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left > 0:
                b = self.rfile.read(min(left, 65536))
                if not b: break
                h.update(b); left -= len(b); got += len(b)
        body = ("%s %d" % (h.hexdigest(), got)).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-Checksum")
        self.end_headers()
        for part in (b"first\n", b"second\n"):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.flush()
            time.sleep(1.5)
        self.wfile.write(b"0\r\nX-Checksum: abc123\r\n\r\n")
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
/usr/bin/python3 backend.py "$py_port" >backend.log 2>&1 &
STARTED+=("$!")

up_port=$(free_port)
auth_port=$(free_port)
up_admin=$(free_port)
cat >up.json <<JSON
{"admin":{"listen":"127.0.0.1:$up_admin","config":{"persist":false}},
 "logging":{"logs":{"default":{"writer":{"output":"file","filename":"$WORK/upj.log"},"level":"INFO"}}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/up.crt","key":"$WORK/up.key"}]}},
  "http":{"servers":{"up":{"listen":["127.0.0.1:$up_port"],"automatic_https":{"disable":true},
   "tls_connection_policies":[{}],"logs":{},
   "routes":[
    {"match":[{"path":["/big.bin"]}],"handle":[{"handler":"file_server","root":"$WORK/www"}]},
    {"match":[{"path":["/post","/stream"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:$py_port"}]}]},
    {"handle":[{"handler":"static_response",
      "body":"hello {http.request.proto} {http.request.uri} {http.request.tls.server_name} {http.request.header.X-Test}"}]}]},
   "auth":{"listen":["127.0.0.1:$auth_port"],"automatic_https":{"disable":true},"strict_sni_host":false,
   "tls_connection_policies":[{"client_authentication":{"mode":"require_and_verify","trusted_ca_certs":["$clientca_b64"]}}],
   "routes":[{"handle":[{"handler":"static_response","body":"client {http.request.tls.client.subject} {http.request.proto}"}]}]}}}}}
JSON
start_up() {
	start up run --config up.json
	up_pid=$pid
	wait_log upj '"enabling HTTP/3 listener"' 30
	wait_http --cacert upca.crt "https://127.0.0.1:$up_port/"
}
start_up

port=$(free_port)
admin_port=$(free_port)
ca_up="{\"provider\":\"file\",\"pem_files\":[\"$WORK/upca.crt\"]}"
ca_other="{\"provider\":\"file\",\"pem_files\":[\"$WORK/otherca.crt\"]}"
# route PATHS TLS-JSON [PORT [HOST]]
route() {
	printf '{"match":[{"path":%s}],"terminal":true,"handle":[{"handler":"reverse_proxy","flush_interval":-1,"upstreams":[{"dial":"%s:%s"}],"transport":{"protocol":"http","versions":["3"],"tls":%s}}]}' \
		"$1" "${4:-127.0.0.1}" "${3:-$up_port}" "$2"
}
routes=(
	"$(route '["/wrong-ca"]' "{\"ca\":$ca_other}")"
	"$(route '["/by-name"]' "{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}")"
	"$(route '["/host-name"]' "{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}" "$up_port" localhost)"
	"$(route '["/sni"]' "{\"ca\":$ca_up,\"server_name\":\"{http.request.header.X-Sni}\"}")"
	"$(route '["/insecure"]' '{"insecure_skip_verify":true,"server_name":"upstream.test"}')"
	"$(route '["/mtls"]' "{\"ca\":$ca_up,\"client_certificate_file\":\"$WORK/client.crt\",\"client_certificate_key_file\":\"$WORK/client.key\"}" "$auth_port")"
	"$(route '["/no-client-cert"]' "{\"ca\":$ca_up}" "$auth_port")"
	"$(route '["/*"]' "{\"ca\":$ca_up}")"
)
cat >proxy.json <<JSON
{"admin":{"listen":"127.0.0.1:$admin_port","config":{"persist":false}},
 "logging":{"logs":{"default":{"writer":{"output":"file","filename":"$WORK/proxyj.log"},"level":"DEBUG"}}},
 "apps":{"http":{"servers":{"proxy":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "routes":[$(IFS=,; echo "${routes[*]}")]}}}}}
JSON
# One worker: its requests share one QUIC connection per upstream.
"$ORVAK" validate --config proxy.json >validate.log 2>&1 || fail "validate: $(cat validate.log)"
taskset -c 0 "$ORVAK" run --config proxy.json >proxy.out 2>proxy.log </dev/null &
STARTED+=("$!")
wait_http "http://127.0.0.1:$port/"
site="http://127.0.0.1:$port"

# GET over HTTP/3, the upstream asked for by its address and, with a
# server name, by that name.
[[ $(curl -s -H 'X-Test: one' "$site/hello") == "hello HTTP/3.0 /hello  one" ]] ||
	fail "GET: $(curl -s "$site/hello")"
[[ $(curl -s "$site/by-name") == "hello HTTP/3.0 /by-name upstream.test " ]] || fail "by name: $(curl -s "$site/by-name")"
# An upstream dialed by host name: looked up, not taken for an address.
if [[ $(getent ahosts localhost | awk 'NR == 1 { print $1 }') == 127.0.0.1 ]]; then
	for i in 1 2; do
		[[ $(curl -s "$site/host-name") == "hello HTTP/3.0 /host-name upstream.test " ]] ||
			fail "host name: $(curl -s "$site/host-name"; tail -5 proxy.log)"
	done
fi

# A server name from placeholders, per request: connections of one name
# never serve another.
[[ $(curl -s -H 'X-Sni: upstream.test' "$site/sni") == "hello HTTP/3.0 /sni upstream.test " ]] || fail "sni"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'X-Sni: wrong.test' "$site/sni")
[[ $code == 502 ]] || fail "wrong server name: status $code"
[[ $(curl -s -H 'X-Sni: upstream.test' "$site/sni") == "hello HTTP/3.0 /sni upstream.test " ]] || fail "sni again"
# Unverified (the system's roots would not do), and said so in the log.
[[ $(curl -s "$site/insecure") == "hello HTTP/3.0 /insecure upstream.test " ]] || fail "insecure: $(curl -s "$site/insecure")"
grep -q 'insecure_skip_verify' proxyj.log || fail "no warning for insecure_skip_verify"

# A client certificate for the upstream that asks for one; none fails.
[[ $(curl -s "$site/mtls") == "client CN=client HTTP/3.0" ]] || fail "client certificate: $(curl -s "$site/mtls")"
code=$(curl -s -o /dev/null -w '%{http_code}' "$site/no-client-cert")
[[ $code == 502 ]] || fail "no client certificate: status $code"

# A request body of a few MB arrives whole.
want=$(sha256sum <upload.bin | cut -d' ' -f1)
got=$(curl -s --data-binary @upload.bin -H 'Content-Type: application/octet-stream' "$site/post")
[[ $got == "$want 3000000" ]] || fail "POST: got '$got', want '$want 3000000'"
# And one of unknown length (chunked from the client).
got=$(curl -s -H 'Transfer-Encoding: chunked' --data-binary @upload.bin "$site/post")
[[ $got == "$want 3000000" ]] || fail "chunked POST: got '$got'"

# A big download, read by a slow client: flow control follows the reader.
curl -s -o big.out "$site/big.bin" || fail "download"
cmp -s big.out www/big.bin || fail "download differs"
curl -s --limit-rate 2M -o slow.out "$site/big.bin" || fail "slow download"
cmp -s slow.out www/big.bin || fail "slow download differs"

# A response streams as it is made: its first part comes before the end,
# and the trailer follows the body.
start_s=$SECONDS
curl -s -N --raw "$site/stream" >stream.out &
stream_pid=$!
STARTED+=("$stream_pid")
deadline=$((SECONDS + 10))
until grep -q first stream.out 2>/dev/null || ((SECONDS > deadline)); do sleep 0.05; done
grep -q first stream.out || fail "no first part"
grep -q second stream.out && fail "the response was not streamed: $(cat stream.out)"
wait_exit "$stream_pid" 20
grep -q second stream.out || fail "no second part: $(cat stream.out)"
grep -qi '^X-Checksum: abc123' stream.out || fail "no trailer: $(cat stream.out)"

# Many requests at once, all over one QUIC connection: the upstream sees
# one client port for them.
urls=()
for i in $(seq 1 40); do urls+=("$site/c/$i"); done
curl -s -Z --parallel-max 40 "${urls[@]}" >parallel.out 2>/dev/null || fail "parallel requests"
[[ $(grep -o 'hello HTTP/3.0 /c/[0-9]*' parallel.out | sort -u | wc -l) == 40 ]] || fail "parallel: $(head -c 500 parallel.out)"
sleep 0.5
access() { jq -r "select((.logger // \"\") | startswith(\"http.log.access\")) | select($1) | .request.remote_port" upj.log | sort -u; }
ports=$(access '.request.uri | startswith("/c/")')
[[ $(echo "$ports" | grep -c .) == 1 ]] || fail "want one client port for the concurrent requests, got: $(echo $ports)"
# Every HTTP/3 request so far but those with other server names (pooled
# apart) took that one connection.
all_ports=$(access '.request.proto == "HTTP/3.0" and (.request.uri | IN("/by-name", "/host-name", "/sni", "/insecure") | not)' | grep -c .)
[[ $all_ports == 1 ]] || fail "the connection was not reused: $all_ports client ports"

# HTTP/3 has no upgrades: a WebSocket request is refused.
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' \
	-H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "$site/ws")
[[ $code == 502 ]] || fail "upgrade: status $code"
grep -q 'protocol upgrades and CONNECT are not possible over HTTP/3' proxyj.log || fail "no upgrade error in the log"

# An upstream whose certificate the configured CA did not sign.
code=$(curl -s -o /dev/null -w '%{http_code}' "$site/wrong-ca")
[[ $code == 502 ]] || fail "wrong CA: status $code"
grep -q 'failed to verify certificate' proxyj.log || fail "no verification error in the log"

# The upstream stopped: 502, and no wait for a connection that is gone.
kill -TERM "$up_pid"
wait_exit "$up_pid" 20
start_s=$SECONDS
code=$(curl -s -o /dev/null -w '%{http_code}' -m 20 "$site/after-stop")
[[ $code == 502 ]] || fail "upstream stopped: status $code"
((SECONDS - start_s < 10)) || fail "the stopped upstream took $((SECONDS - start_s))s to notice"

# Started again, it is reached over a new connection.
start_up
[[ $(curl -s "$site/again") == "hello HTTP/3.0 /again  " ]] || fail "after restart: $(curl -s "$site/again")"

# HTTP/3 only, and only with TLS.
bad() {
	sed "s|\"versions\":\[\"3\"\],\"tls\":{\"ca\":$(printf '%s' "$ca_up" | sed 's/[][\/.*^$]/\\&/g')}|$1|" proxy.json >bad.json
	"$ORVAK" validate --config bad.json >bad.log 2>&1 && fail "validate passed: $1"
	grep -qF "$2" bad.log || fail "$1: $(cat bad.log)"
}
bad '"versions":["1.1","3"],"tls":{}' "if HTTP/3 is enabled to the upstream, no other HTTP versions are supported"
bad '"versions":["3"]' "HTTP/3 to the upstream requires tls"
echo PASS
