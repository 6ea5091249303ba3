#!/usr/bin/env bash
# HTTP/3 on a TLS server's port, with gtlsclient as the client: pages over
# QUIC with the TLS placeholders, session resumption and early data from a
# session file (requests that depend on the client's address get 425 in
# early data), Alt-Svc on HTTP/1.1 and HTTP/2 responses, and a reload that
# keeps the UDP socket while a download in flight completes.
#   tests/e2e/http3_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v gtlsclient >/dev/null || fail "gtlsclient (ngtcp2-client) is not installed"

# gtlsclient sends "localhost" as the server name for an IP address.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,DNS:secure.test" -keyout a.key -out a.crt 2>/dev/null || fail "openssl req"
head -c $((24 << 20)) /dev/urandom >big.bin
# The client authority and a client certificate it signed, and one it did not.
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$ca root" \
    -addext "basicConstraints=critical,CA:TRUE" -keyout $ca.key -out $ca.crt 2>/dev/null || fail "$ca"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$ca client" -keyout $ca-client.key \
    -out $ca-client.csr 2>/dev/null || fail "request $ca"
  openssl x509 -req -in $ca-client.csr -CA $ca.crt -CAkey $ca.key -set_serial "$RANDOM$RANDOM" -days 2 \
    -extfile <(printf 'extendedKeyUsage=clientAuth\n') -out $ca-client.crt 2>/dev/null || fail "signing $ca"
done
ca_b64=$(openssl x509 -in ca.crt -outform der | base64 -w0)

# An upstream that sends its response with a trailer.
up_port=$(free_port)
cat >upstream.py <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-Checksum")
        self.end_headers()
        self.wfile.write(b"5\r\nhello\r\n0\r\nX-Checksum: abc123\r\n\r\n")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
/usr/bin/python3 upstream.py "$up_port" >upstream.log 2>&1 &
STARTED+=("$!")

port=$(free_port)
auth_port=$(free_port)
pinned_port=$(free_port)
admin_port=$(free_port)
multi_port=$(free_port)
optional_port=$(free_port)
refuse_port=$(free_port)
noearly_port=$(free_port)
# config BODY: the server's configuration, its default page saying BODY.
config() {
  cat <<JSON
{"admin":{"listen":"127.0.0.1:$admin_port","config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"grace_period":"30s","servers":{
   "main":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{}],
     "routes":[
      {"match":[{"path":["/big.bin"]}],"handle":[{"handler":"file_server","root":"$WORK"}]},
      {"match":[{"path":["/early"],"tls":{"handshake_complete":false}}],
       "handle":[{"handler":"static_response","body":"early"}]},
      {"match":[{"path":["/early"]}],"handle":[{"handler":"static_response","body":"late"}]},
      {"match":[{"path":["/trailers"]}],"handle":[{"handler":"reverse_proxy","upstreams":[{"dial":"127.0.0.1:$up_port"}]}]},
      {"match":[{"path":["/proto"],"protocol":"http/3"}],"handle":[{"handler":"static_response","body":"over h3"}]},
      {"match":[{"path":["/echo"]}],"handle":[{"handler":"static_response","body":"got {http.request.body}"}]},
      {"match":[{"path":["/ip"],"remote_ip":{"ranges":["127.0.0.1"]}}],
       "handle":[{"handler":"static_response","body":"ip ok"}]},
      {"handle":[{"handler":"static_response",
        "body":"$1 {http.request.proto} {http.request.tls.proto} {http.request.tls.resumed} {http.request.tls.server_name}"}]}]},
   "auth":{"listen":["127.0.0.1:$auth_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"client_authentication":{"mode":"require_and_verify","trusted_ca_certs":["$ca_b64"]}}],
     "routes":[{"handle":[{"handler":"static_response","body":"client {http.request.tls.client.subject}"}]}]},
   "pinned":{"listen":["127.0.0.1:$pinned_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"client_authentication":{"mode":"require","verifiers":[{"verifier":"leaf",
       "leaf_certs_loaders":[{"loader":"file","files":["$WORK/other-client.crt"]}]}]}}],
     "routes":[{"handle":[{"handler":"static_response","body":"pinned {http.request.tls.client.subject}"}]}]},
   "multi":{"listen":["127.0.0.1:$multi_port","127.0.0.2:$multi_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[
      {"match":{"local_ip":{"ranges":["127.0.0.2"]}},"client_authentication":{"mode":"require_and_verify","trusted_ca_certs":["$ca_b64"]}},
      {}],
     "routes":[{"handle":[{"handler":"static_response",
       "body":"multi {http.request.tls.resumed} {http.request.tls.server_name} {http.request.tls.client.subject}"}]}]},
   "optional":{"listen":["127.0.0.1:$optional_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"client_authentication":{"mode":"verify_if_given","trusted_ca_certs":["$ca_b64"]}}],
     "routes":[{"handle":[{"handler":"static_response","body":"optional {http.request.tls.client.subject}"}]}]},
   "refuse":{"listen":["127.0.0.1:$refuse_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"match":{"sni":["only.test"]}}],
     "routes":[{"handle":[{"handler":"static_response","body":"refuse"}]}]},
   "noearly":{"listen":["127.0.0.1:$noearly_port"],"automatic_https":{"disable":true},"allow_0rtt":false,
     "tls_connection_policies":[{}],
     "routes":[{"match":[{"tls":{"handshake_complete":false}}],"handle":[{"handler":"static_response","body":"early"}]},
      {"handle":[{"handler":"static_response","body":"late {http.request.tls.resumed}"}]}]}}}}}
JSON
}
config one >config.json
start srv run --config config.json
srv_pid=$pid
wait_log srv '"enabling HTTP/3 listener"' 30
wait_http -k --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/"

# h3get OUT URI... [-- OPTIONS]: fetches over HTTP/3; the client's trace
# goes to OUT.err, the bodies (hex dump) to OUT.body.
h3get() {
  local out=$1
  shift
  local uris=() opts=()
  while (($#)); do
    [[ $1 == -- ]] && {
      shift
      opts=("$@")
      break
    }
    uris+=("$1")
    shift
  done
  timeout 20 gtlsclient --exit-on-all-streams-close --no-quic-dump "${opts[@]+"${opts[@]}"}" "${H3HOST:-127.0.0.1}" "${H3PORT:-$port}" \
    "${uris[@]}" >"$out.out" 2>"$out.err"
  local rc=$?
  # The body as text: the hex dump's right-hand column.
  grep -a '^[0-9a-f]\{8\}  ' "$out.err" | sed 's/.*|\(.*\)|$/\1/' | tr -d '\n' >"$out.body"
  return $rc
}
status_of() { grep -a -o '\[:status: [0-9]*\]' "$1.err" | head -1 | tr -dc 0-9; }

# A page over HTTP/3, with the TLS placeholders filled from the QUIC
# handshake.
h3get plain "https://localhost:$port/" || fail "gtlsclient failed: $(tail -5 plain.err)"
[[ $(status_of plain) == 200 ]] || fail "status $(status_of plain): $(tail -20 plain.err)"
[[ $(cat plain.body) == "one HTTP/3.0 h3 false localhost" ]] || fail "body: $(cat plain.body)"
grep -aq '\[server: Orvak\]' plain.err || fail "no Server header"
grep -aiq '\[alt-svc:' plain.err && fail "Alt-Svc on an HTTP/3 response"

# The protocol matcher tells HTTP/3 apart; a request body reaches the
# handler.
h3get proto "https://localhost:$port/proto" || fail "proto"
[[ $(cat proto.body) == "over h3" ]] || fail "protocol http/3: $(cat proto.body)"
[[ $(curl -sk --http2 --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/proto") == "one HTTP/2.0 h2 false localhost" ]] ||
  fail "protocol http/3 matched HTTP/2"
printf 'posted body' >post.txt
h3get echo "https://localhost:$port/echo" -- -m POST -d post.txt || fail "echo: $(tail -5 echo.err)"
[[ $(cat echo.body) == "got posted body" ]] || fail "request body: $(cat echo.body)"

# Response trailers follow the body.
h3get trailers "https://localhost:$port/trailers" || fail "trailers: $(tail -5 trailers.err)"
[[ $(cat trailers.body) == hello ]] || fail "trailers: body $(cat trailers.body)"
sed -n '/trailers started/,/trailers ended/p' trailers.err | grep -aq '\[x-checksum: abc123\]' ||
  fail "no trailer: $(grep -a 'http: stream' trailers.err)"

# Client certificates from the policy's CA pool: required and verified.
H3PORT=$auth_port h3get auth_ok "https://localhost:$auth_port/" -- --cert=ca-client.crt --key=ca-client.key ||
  fail "client certificate: $(tail -5 auth_ok.err)"
[[ $(cat auth_ok.body) == "client CN=ca client" ]] || fail "client certificate: body $(cat auth_ok.body)"
for who in none other; do
  opts=()
  [[ $who == other ]] && opts=(--cert=other-client.crt --key=other-client.key)
  H3PORT=$auth_port h3get "auth_$who" "https://localhost:$auth_port/" -- "${opts[@]+"${opts[@]}"}"
  [[ -z $(status_of "auth_$who") ]] || fail "client certificate $who: status $(status_of "auth_$who")"
done

# The policy's verifiers run on QUIC handshakes too: only the pinned leaf
# passes, whoever signed it.
H3PORT=$pinned_port h3get pinned_ok "https://localhost:$pinned_port/" -- --cert=other-client.crt --key=other-client.key ||
  fail "pinned client: $(tail -5 pinned_ok.err)"
[[ $(cat pinned_ok.body) == "pinned CN=other client" ]] || fail "pinned client: body $(cat pinned_ok.body)"
H3PORT=$pinned_port h3get pinned_bad "https://localhost:$pinned_port/" -- --cert=ca-client.crt --key=ca-client.key
[[ -z $(status_of pinned_bad) ]] || fail "a client certificate the verifier refuses: status $(status_of pinned_bad)"

# A client certificate is optional with verify_if_given, over QUIC as over
# TCP; one that is sent must verify.
H3PORT=$optional_port h3get opt_none "https://localhost:$optional_port/" || fail "verify_if_given: $(tail -5 opt_none.err)"
[[ $(status_of opt_none) == 200 && $(cat opt_none.body) == "optional " ]] ||
  fail "verify_if_given without a certificate: status $(status_of opt_none) $(cat opt_none.body)"
[[ $(curl -sk --resolve "localhost:$optional_port:127.0.0.1" "https://localhost:$optional_port/") == "optional " ]] ||
  fail "verify_if_given over TCP"
H3PORT=$optional_port h3get opt_good "https://localhost:$optional_port/" -- --cert=ca-client.crt --key=ca-client.key ||
  fail "verify_if_given with a certificate: $(tail -5 opt_good.err)"
[[ $(cat opt_good.body) == "optional CN=ca client" ]] || fail "verify_if_given: body $(cat opt_good.body)"
H3PORT=$optional_port h3get opt_bad "https://localhost:$optional_port/" -- --cert=other-client.crt --key=other-client.key
# The client offers only a certificate of the CAs the server names: an
# untrusted one never counts.
[[ $(cat opt_bad.body) != *CN=* ]] || fail "verify_if_given took an untrusted certificate: $(cat opt_bad.body)"

# A session ticket resumes only into the policy that issued it: a public
# site's ticket does not let a client past the certificate another policy
# of the same server requires.
rm -f msess.pem mtp.txt
H3PORT=$multi_port h3get mpub "https://localhost:$multi_port/" -- --session-file=msess.pem --tp-file=mtp.txt ||
  fail "public policy: $(tail -5 mpub.err)"
[[ $(cat mpub.body) == "multi false localhost " ]] || fail "public policy: body $(cat mpub.body)"
[[ -s msess.pem ]] || fail "public policy: no session stored"
cp msess.pem msess-public.pem
H3PORT=$multi_port h3get mpub2 "https://localhost:$multi_port/" -- --session-file=msess.pem --tp-file=mtp.txt ||
  fail "public policy, resumed: $(tail -5 mpub2.err)"
[[ $(cat mpub2.body) == "multi true localhost " ]] || fail "public policy, resumed: body $(cat mpub2.body)"
cp msess-public.pem msess.pem
H3HOST=127.0.0.2 H3PORT=$multi_port h3get msecure "https://localhost:$multi_port/" -- --disable-early-data \
  --session-file=msess.pem --tp-file=mtp.txt
[[ -z $(status_of msecure) ]] ||
  fail "a public ticket entered the client certificate policy: status $(status_of msecure) $(cat msecure.body)"
rm -f msess.pem
H3HOST=127.0.0.2 H3PORT=$multi_port h3get msecure_ok "https://localhost:$multi_port/" -- --cert=ca-client.crt \
  --key=ca-client.key || fail "client certificate policy: $(tail -5 msecure_ok.err)"
[[ $(cat msecure_ok.body) == "multi false localhost CN=ca client" ]] || fail "client certificate policy: $(cat msecure_ok.body)"

# A handshake no policy takes ends with the TLS alert that says why
# (unrecognized_name, 112: QUIC error 0x100 + 112).
H3PORT=$refuse_port h3get refused "https://localhost:$refuse_port/"
[[ -z $(status_of refused) ]] || fail "a handshake no policy takes was served"
grep -aq 'CONNECTION_CLOSE.*error_code=CRYPTO_ERROR(0x170)' refused.err ||
  fail "no unrecognized_name alert: $(grep -a CONNECTION_CLOSE refused.err | tail -3)"

# Alt-Svc on HTTP/1.1 and HTTP/2 responses advertises the UDP port.
for proto in --http1.1 --http2; do
  curl -sk "$proto" -D hdrs.txt -o /dev/null --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/" ||
    fail "curl $proto"
  got=$(grep -i '^alt-svc:' hdrs.txt | tr -d '\r')
  [[ ${got,,} == "alt-svc: h3=\":$port\"; ma=2592000" ]] || fail "$proto: Alt-Svc '$got'"
done

# Resumption: the first connection stores its session and transport
# parameters; the next resumes, and its GET goes out as early data.
rm -f sess.pem tp.txt
h3get first "https://localhost:$port/early" -- --session-file=sess.pem --tp-file=tp.txt || fail "first: $(tail -5 first.err)"
[[ $(cat first.body) == late ]] || fail "first: body $(cat first.body)"
[[ -s sess.pem && -s tp.txt ]] || fail "no session stored"
h3get resumed "https://localhost:$port/early" "https://localhost:$port/" -- --session-file=sess.pem --tp-file=tp.txt ||
  fail "resumed: $(tail -5 resumed.err)"
grep -aq 'type=0RTT' resumed.err || fail "no early data sent"
[[ $(cat resumed.body) == "earlyone HTTP/3.0 h3 true localhost" ]] || fail "resumed: body $(cat resumed.body)"
# With allow_0rtt false, a resumed session's early data is refused.
rm -f nsess.pem ntp.txt
H3PORT=$noearly_port h3get nfirst "https://localhost:$noearly_port/" -- --session-file=nsess.pem --tp-file=ntp.txt ||
  fail "noearly first: $(tail -5 nfirst.err)"
H3PORT=$noearly_port h3get nresumed "https://localhost:$noearly_port/" -- --session-file=nsess.pem --tp-file=ntp.txt ||
  fail "noearly resumed: $(tail -5 nresumed.err)"
[[ $(cat nresumed.body) == "late true" ]] || fail "allow_0rtt false: body $(cat nresumed.body)"
# A request whose answer rests on the unproven address waits for the
# handshake: 425 in early data, an answer after it.
h3get ipearly "https://localhost:$port/ip" -- --session-file=sess.pem --tp-file=tp.txt || fail "ipearly"
[[ $(status_of ipearly) == 425 ]] || fail "/ip in early data: status $(status_of ipearly)"
# A request that is not safe to repeat waits for the handshake too.
h3get postearly "https://localhost:$port/echo" -- -m POST -d post.txt --session-file=sess.pem --tp-file=tp.txt ||
  fail "postearly"
grep -aq 'type=0RTT' postearly.err || fail "no early data sent"
[[ $(status_of postearly) == 425 ]] || fail "POST in early data: status $(status_of postearly)"
h3get iplate "https://localhost:$port/ip" -- --disable-early-data --session-file=sess.pem --tp-file=tp.txt ||
  fail "iplate"
[[ $(status_of iplate) == 200 && $(cat iplate.body) == "ip ok" ]] || fail "/ip after the handshake: $(cat iplate.body)"

# A body the handler never reads: the client is told to stop sending it,
# and the exchange ends with the answer.
mkdir -p up
timeout 20 gtlsclient -q --exit-on-all-streams-close --no-quic-dump --no-http-dump --download=up -m POST -d big.bin \
  127.0.0.1 "$port" "https://localhost:$port/unread" >unread.out 2>unread.err || fail "POST of an unread body: status $?"
[[ $(cat up/unread) == "one HTTP/3.0 h3 false localhost" ]] || fail "POST of an unread body: $(cat up/unread)"

# A reload keeps the UDP socket: a download in flight completes over the
# old configuration, and the same port serves the new one.
mkdir -p dl
timeout 60 gtlsclient --exit-on-all-streams-close --no-quic-dump --no-http-dump --max-stream-window=256K \
  --download=dl 127.0.0.1 "$port" "https://localhost:$port/big.bin" >dl.out 2>dl.err &
dl_pid=$!
STARTED+=("$dl_pid")
deadline=$((SECONDS + 20))
until [[ -s dl/big.bin ]]; do
  ((SECONDS < deadline)) || fail "the download did not start: $(tail -5 dl.err)"
  sleep 0.05
done
config two >config2.json
code=$(curl -s -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @config2.json "http://127.0.0.1:$admin_port/load")
[[ $code == 200 ]] || fail "reload: $code $(cat load.out)"
h3get after "https://localhost:$port/" || fail "after the reload: $(tail -5 after.err)"
[[ $(cat after.body) == "two HTTP/3.0 h3 false localhost" ]] || fail "after the reload: body $(cat after.body)"
wait_exit "$dl_pid" 60
((status == 0)) || fail "download: status $status $(tail -5 dl.err)"
cmp -s big.bin dl/big.bin || fail "the download is incomplete: $(stat -c %s dl/big.bin) bytes"

alive "$srv_pid" || fail "orvak ended"
echo PASS
