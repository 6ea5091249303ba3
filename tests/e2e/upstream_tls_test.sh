#!/usr/bin/env bash
# The HTTP transport's upstream protocols against real peers on loopback:
# nginx over TLS verified against a test CA (and refused under a wrong CA
# or name, per-request server names pooled apart), nginx checking Orvak's
# client certificate, an nginx PROXY-protocol listener logging the client
# address of v1 and v2 headers, openssl s_server offering one group for
# curves, tinyproxy seeing CONNECT for an https upstream and plain
# forwarding for http, and a fixed local address.
#   tests/e2e/upstream_tls_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"
command -v tinyproxy >/dev/null || fail "tinyproxy is not installed"
command -v dnsmasq >/dev/null || fail "dnsmasq is not installed"

admin_port=$(free_port)
port=$(free_port)
tls_port=$(free_port)
mtls_port=$(free_port)
pp_port=$(free_port)
plain_port=$(free_port)
curve_port=$(free_port)
fp_port=$(free_port)
h2_port=$(free_port)
h2c_port=$(free_port)
dns_port=$(free_port)
silent_port=$(free_port)
automate_port=$(free_port)
reneg_port=$(free_port)
[[ $(printf '%s\n' "$admin_port" "$port" "$tls_port" "$mtls_port" "$pp_port" "$plain_port" "$curve_port" "$fp_port" \
	"$h2_port" "$h2c_port" "$dns_port" "$silent_port" "$automate_port" "$reneg_port" | sort -u | wc -l) == 14 ]] || fail "ports repeat"

# Two CAs: the upstream's and another; a client CA and its client.
mkca() {
	openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
		-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
		-keyout "$1.key" -out "$1.crt" 2>/dev/null || fail "openssl: CA $1"
}
# mkleaf NAME CA SAN EXT
mkleaf() {
	openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" \
		2>/dev/null || fail "openssl: key $1"
	printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$3" "$4" >"$1.ext"
	openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 -extfile "$1.ext" \
		-out "$1.crt" 2>/dev/null || fail "openssl: sign $1"
}
mkca upca
mkca otherca
mkca clientca
mkleaf upstream upca "DNS:upstream.test,IP:127.0.0.1" serverAuth
mkleaf client clientca "DNS:client.test" clientAuth

mkdir -p www
head -c 3000000 /dev/urandom >www/big.bin
start_nginx <<NGINX
	log_format proto '\$server_port \$ssl_protocol \$server_protocol \$ssl_server_name';
	log_format pp '\$proxy_protocol_addr \$proxy_protocol_port';
	log_format h2 '\$server_port \$server_protocol \$connection \$request_uri';
	server {
		listen 127.0.0.1:$h2_port ssl http2;
		ssl_certificate $WORK/upstream.crt;
		ssl_certificate_key $WORK/upstream.key;
		access_log $WORK/nginx/logs/h2.log h2;
		root $WORK/www;
		location / { return 200 "\$server_protocol \$request_method \$http_x_test"; }
		location /big.bin { }
	}
	server {
		listen 127.0.0.1:$h2c_port http2;
		access_log $WORK/nginx/logs/h2.log h2;
		root $WORK/www;
		location / { return 200 "\$server_protocol \$request_method \$http_x_test"; }
		location /big.bin { }
	}
	server {
		listen 127.0.0.1:$tls_port ssl;
		ssl_certificate $WORK/upstream.crt;
		ssl_certificate_key $WORK/upstream.key;
		access_log $WORK/nginx/logs/tls.log proto;
		location / { return 200 "tls \$ssl_server_name \$request_uri"; }
		location /host { return 200 "host \$http_host"; }
	}
	server {
		listen 127.0.0.1:$mtls_port ssl;
		ssl_certificate $WORK/upstream.crt;
		ssl_certificate_key $WORK/upstream.key;
		ssl_verify_client on;
		ssl_client_certificate $WORK/clientca.crt;
		location / { return 200 "client \$ssl_client_s_dn"; }
	}
	server {
		listen 127.0.0.1:$pp_port proxy_protocol;
		access_log $WORK/nginx/logs/pp.log pp;
		location / { return 200 "pp \$proxy_protocol_addr"; }
	}
	server {
		listen 127.0.0.1:$plain_port;
		location / { return 200 "plain \$remote_addr"; }
	}
NGINX

openssl s_server -accept "127.0.0.1:$curve_port" -cert upstream.crt -key upstream.key -www -groups X25519 \
	>s_server.log 2>&1 </dev/null &
STARTED+=("$!")

# TLS 1.2 only, so that "GET /reneg" makes it ask for a renegotiation.
openssl s_server -accept "127.0.0.1:$reneg_port" -cert upstream.crt -key upstream.key -www -tls1_2 -msg \
	>s_server_reneg.log 2>&1 </dev/null &
STARTED+=("$!")

cat >tinyproxy.conf <<TP
Port $fp_port
Listen 127.0.0.1
Timeout 30
LogLevel Info
LogFile "$WORK/tinyproxy.log"
MaxClients 20
Allow 127.0.0.1
ConnectPort $tls_port
TP
tinyproxy -d -c "$WORK/tinyproxy.conf" >tinyproxy.out 2>&1 &
STARTED+=("$!")

# A peer that accepts connections and never says a word.
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
held = []
while True:
    held.append(s.accept()[0])
' "$silent_port" &
STARTED+=("$!")

# A DNS server that knows one name the system's resolver does not.
dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces --listen-address=127.0.0.1 \
	--port="$dns_port" --address=/upstream.orvak-test/127.0.0.1 --log-queries --log-facility="$WORK/dnsmasq.log" \
	>dnsmasq.out 2>&1 &
STARTED+=("$!")

# route PATH UPSTREAM-PORT TRANSPORT-JSON
route() {
	printf '{"match":[{"path":["%s"]}],"terminal":true,"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:%s"}],"transport":%s}]}' \
		"$1" "$2" "$3"
}
ca_up="{\"provider\":\"file\",\"pem_files\":[\"$WORK/upca.crt\"]}"
ca_other="{\"provider\":\"file\",\"pem_files\":[\"$WORK/otherca.crt\"]}"
routes=(
	"$(route /verified "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route /host "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route /by-ip "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up}}")"
	"$(route /wrong-ca "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_other,\"server_name\":\"upstream.test\"}}")"
	"$(route /wrong-name "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"other.test\"}}")"
	"$(route /deprecated "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"root_ca_pem_files\":[\"$WORK/upca.crt\"],\"server_name\":\"upstream.test\"}}")"
	"{\"match\":[{\"path\":[\"/reneg\"],\"header\":{\"X-Reneg\":[\"freely\"]}}],\"terminal\":true,\"handle\":[{\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"127.0.0.1:$reneg_port\"}],\"transport\":{\"protocol\":\"http\",\"tls\":{\"insecure_skip_verify\":true,\"renegotiation\":\"freely\"}}}]}"
	"$(route /reneg "$reneg_port" '{"protocol":"http","tls":{"insecure_skip_verify":true}}')"
	"$(route /automate "$automate_port" '{"protocol":"http","tls":{"insecure_skip_verify":true,"client_certificate_automate":"client.test"}}')"
	"$(route /tls-timeout "$silent_port" '{"protocol":"http","tls":{"insecure_skip_verify":true,"handshake_timeout":"1s"}}')"
	"$(route /insecure "$tls_port" '{"protocol":"http","tls":{"insecure_skip_verify":true,"server_name":"any.test"}}')"
	"$(route /sni "$tls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"{http.request.header.X-Sni}\"}}")"
	"$(route /mtls "$mtls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\",\"client_certificate_file\":\"$WORK/client.crt\",\"client_certificate_key_file\":\"$WORK/client.key\"}}")"
	"$(route /no-client-cert "$mtls_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route /pp1 "$pp_port" '{"protocol":"http","proxy_protocol":"v1"}')"
	"$(route /pp2 "$pp_port" '{"protocol":"http","proxy_protocol":"v2"}')"
	"$(route /curve-ok "$curve_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\",\"curves\":[\"secp256r1\",\"x25519\"]}}")"
	"$(route /curve-bad "$curve_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\",\"curves\":[\"secp384r1\"]}}")"
	"$(route /fp-https "$tls_port" "{\"protocol\":\"http\",\"network_proxy\":{\"from\":\"url\",\"url\":\"http://127.0.0.1:$fp_port\"},\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route /fp-http "$plain_port" "{\"protocol\":\"http\",\"forward_proxy_url\":\"http://127.0.0.1:$fp_port\"}")"
	"$(route /fp-none "$plain_port" '{"protocol":"http","network_proxy":{"from":"none"}}')"
	"$(route /local "$plain_port" '{"protocol":"http","local_address":"127.0.0.2"}')"
	"$(route '/h2/*' "$h2_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route '/big.bin' "$h2_port" "{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route '/h1/*' "$h2_port" "{\"protocol\":\"http\",\"versions\":[\"1.1\"],\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}")"
	"$(route '/h2c/*' "$h2c_port" '{"protocol":"http","versions":["h2c"]}')"
	"{\"match\":[{\"path\":[\"/h1-var/*\"]}],\"terminal\":true,\"handle\":[{\"handler\":\"vars\",\"reverse_proxy.tls_h1_only\":true},{\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"127.0.0.1:$h2_port\"}],\"transport\":{\"protocol\":\"http\",\"tls\":{\"ca\":$ca_up,\"server_name\":\"upstream.test\"}}}]}"
	"{\"match\":[{\"path\":[\"/resolver\"]}],\"terminal\":true,\"handle\":[{\"handler\":\"reverse_proxy\",\"upstreams\":[{\"dial\":\"upstream.orvak-test:$plain_port\"}],\"transport\":{\"protocol\":\"http\",\"resolver\":{\"addresses\":[\"127.0.0.1:$dns_port\"]}}}]}"
)
cat >config.json <<JSON
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "logging":{"logs":{"default":{"level":"DEBUG","writer":{"output":"file","filename":"$WORK/srv.jsonl"}}}},
 "apps":{"tls":{"automation":{"policies":[{"subjects":["client.test"],"issuers":[{"module":"internal"}]}]}},
  "http":{"servers":{"up":{"listen":["127.0.0.1:$port"],"protocols":["h1","h2c"],"automatic_https":{"disable":true},
   "routes":[$(IFS=,; echo "${routes[*]}")]}}}}}
JSON
start srv run --config config.json
wait_http -k "https://127.0.0.1:$tls_port/"
wait_http "http://127.0.0.1:$plain_port/"
wait_http "http://127.0.0.1:$port/"
site="http://127.0.0.1:$port"

# expect PATH STATUS [BODY-PART] [CURL-ARGS...]
expect() {
	local path=$1 want=$2 part=${3:-} got body
	shift 3 2>/dev/null || shift $#
	got=$(curl -s -o body.out -w '%{http_code}' "$@" "$site$path")
	body=$(cat body.out)
	[[ $got == "$want" ]] || fail "$path: status $got, want $want (body: $body)"
	[[ -z $part || $body == *"$part"* ]] || fail "$path: body '$body' lacks '$part'"
}

# Server verification against the configured roots and name.
expect /verified 200 "tls upstream.test /verified"
expect /by-ip 200 "tls  /by-ip"
# Over TLS the upstream is asked for by its own address.
expect /host 200 "host 127.0.0.1:$tls_port"
expect /wrong-ca 502
expect /wrong-name 502
expect /deprecated 200 "tls upstream.test"
expect /insecure 200 "tls any.test"
grep -q 'insecure_skip_verify' srv.jsonl || fail "no warning for insecure_skip_verify"
grep -q 'root_ca_pool and root_ca_pem_files are deprecated' srv.jsonl || fail "no deprecation warning"
# A handshake that never ends is cut at its timeout.
start_s=$SECONDS
expect /tls-timeout 504
((SECONDS - start_s < 3)) || fail "the TLS handshake timeout took $((SECONDS - start_s))s"
grep -q 'HTTP transport TLS handshake 1s timeout' srv.jsonl || fail "no handshake timeout in the log"

# A server name from placeholders, per request; a reused connection of one
# name never serves another.
expect /sni 200 "tls upstream.test" -H "X-Sni: upstream.test"
expect /sni 502 "" -H "X-Sni: wrong.test"
expect /sni 200 "tls upstream.test" -H "X-Sni: upstream.test"

# Client certificates.
expect /mtls 200 "client CN=client"
expect /no-client-cert 400

# Key-exchange groups: the server takes X25519 only.
expect /curve-ok 200 "Supported groups: secp256r1:x25519"
expect /curve-bad 502

# Renegotiation: refused by default with an alert the server sees, allowed
# when asked for.
expect /reneg 200 "server renegotiates"
sleep 0.3
[[ $(grep -c 'warning no_renegotiation' s_server_reneg.log) == 1 ]] || fail "no refusal of the renegotiation: $(grep Alert s_server_reneg.log)"
expect /reneg 200 "server renegotiates" -H "X-Reneg: freely"
sleep 0.3
[[ $(grep -c 'warning no_renegotiation' s_server_reneg.log) == 1 ]] || fail "renegotiation refused though allowed"

# PROXY headers name the client's address, in both versions.
expect /pp1 200 "pp 127.0.0.1"
expect /pp2 200 "pp 127.0.0.1"
[[ $(grep -c '^127.0.0.1 ' "$WORK/nginx/logs/pp.log") -ge 2 ]] || fail "pp log: $(cat "$WORK/nginx/logs/pp.log")"

# Forward proxies: CONNECT for https, absolute-form requests for http,
# none at all for the none module.
expect /fp-https 200 "tls upstream.test /fp-https"
grep -q "CONNECT 127.0.0.1:$tls_port" tinyproxy.log || fail "tinyproxy saw no CONNECT: $(cat tinyproxy.log)"
expect /fp-http 200 "plain 127.0.0.1"
grep -q "GET http://127.0.0.1:$plain_port/fp-http" tinyproxy.log || fail "tinyproxy saw no proxied GET: $(cat tinyproxy.log)"
grep -q 'forward_proxy_url is deprecated; use network_proxy instead' srv.jsonl || fail "no forward_proxy_url warning"
expect /fp-none 200 "plain 127.0.0.1"
grep -q "fp-none" tinyproxy.log && fail "the none module went through the proxy"

# A fixed local address.
expect /local 200 "plain 127.0.0.2"

# Upstream names looked up with the chosen DNS server.
expect /resolver 200 "plain 127.0.0.1"
grep -q 'query\[A\] upstream.orvak-test' dnsmasq.log || fail "dnsmasq saw no query: $(cat dnsmasq.log)"

# HTTP/2 toward upstreams: by ALPN over TLS (unless only 1.1 is allowed),
# with prior knowledge in cleartext; fields go through, bodies come back
# whole, and concurrent requests share connections.
expect /h2/x 200 "HTTP/2.0 GET yes" -H "X-Test: yes"
expect /h2/x 200 "HTTP/2.0 POST" -d "some body"
expect /h1/x 200 "HTTP/1.1 GET"
# A request marked for HTTP/1.1 only (as upgrades are) offers no h2.
expect /h1-var/x 200 "HTTP/1.1 GET"
expect /h2c/x 200 "HTTP/2.0 GET yes" -H "X-Test: yes"
want_sum=$(sha256sum <www/big.bin | cut -d' ' -f1)
pids=()
for i in $(seq 1 6); do
	curl -s -m 60 "$site/big.bin" -o "big.$i" &
	pids+=("$!")
done
wait "${pids[@]}"
for i in $(seq 1 6); do
	[[ $(sha256sum <"big.$i" | cut -d' ' -f1) == "$want_sum" ]] || fail "big.bin $i differs ($(stat -c %s "big.$i") bytes)"
done
# Twelve streams of one client connection reach one worker at once, and
# share one upstream connection.
h2load -c 1 -m 12 -n 12 "$site/big.bin?shared" >h2load.out 2>&1 || fail "h2load: $(cat h2load.out)"
grep -q '12 succeeded' h2load.out || fail "h2load: $(cat h2load.out)"
conns=$(grep " /big.bin?shared" "$WORK/nginx/logs/h2.log" | awk '{print $3}' | sort -u | wc -l)
((conns == 1)) || fail "12 concurrent HTTP/2 requests used $conns connections"
grep -q "^$h2c_port HTTP/2.0 " "$WORK/nginx/logs/h2.log" || fail "no h2c request in $(cat "$WORK/nginx/logs/h2.log")"

# A client certificate the TLS app obtains (from the local CA) and keeps in
# its cache, offered when the upstream asks for one.
wait_log_json() {
	local deadline=$((SECONDS + 30))
	while ((SECONDS < deadline)); do
		grep -q "$1" srv.jsonl && return 0
		sleep 0.2
	done
	fail "no '$1' in the log"
}
wait_log_json 'certificate obtained successfully.*client.test'
root="$XDG_DATA_HOME/orvak/pki/authorities/local/root.crt"
[[ -f $root ]] || fail "no local CA root at $root"
openssl s_server -accept "127.0.0.1:$automate_port" -cert upstream.crt -key upstream.key -www -Verify 2 \
	-CAfile "$root" >s_server_automate.log 2>&1 </dev/null &
STARTED+=("$!")
deadline=$((SECONDS + 10))
until grep -q ACCEPT s_server_automate.log || ((SECONDS > deadline)); do sleep 0.1; done
expect /automate 200 "DNS:client.test"
grep -q 'Verify return code: 0 (ok)' body.out || fail "the client certificate did not verify: $(cat body.out)"

echo PASS
