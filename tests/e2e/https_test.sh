#!/usr/bin/env bash
# HTTPS with certificates loaded by the tls app: the certificate chosen by
# SNI (exact, wildcard, default name), HTTP/2 and HTTP/1.1 by ALPN, and a
# policy chosen by SNI that allows TLS 1.3 only and drops the rest.
#   tests/e2e/https_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# cert NAME SAN: a self-signed P-256 certificate, its own root.
cert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$2" \
    -addext "subjectAltName=DNS:$2" -keyout "$1.key" -out "$1.crt" 2>/dev/null || fail "openssl req for $2"
}
cert a a.test
cert wild '*.wild.test'

port=$(free_port)
strict_port=$(free_port)
h1_port=$(free_port)
many_port=$(free_port)
# many N: a catch-all TLS 1.2 policy first, then N policies for other names,
# then a TLS 1.3-only one for a.test.
many() {
  local i out='{"protocol_max":"tls1.2"}'
  for ((i = 0; i < $1; i++)); do out+=",{\"match\":{\"sni\":[\"n$i.test\"]}}"; done
  printf '[%s,{"match":{"sni":["a.test"]},"protocol_min":"tls1.3"}]' "$out"
}
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[
    {"certificate":"$WORK/a.crt","key":"$WORK/a.key","tags":["a"]},
    {"certificate":"$WORK/wild.crt","key":"$WORK/wild.key"}]}},
  "http":{"servers":{
   "main":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"default_sni":"a.test"}],
     "routes":[{"handle":[{"handler":"static_response","body":"main"}]}]},
   "strict":{"listen":["127.0.0.1:$strict_port"],"automatic_https":{"disable":true},"strict_sni_host":true,"logs":{},
     "tls_connection_policies":[{"match":{"sni":["a.test"]},"protocol_min":"tls1.3"},{"drop":true}],
     "routes":[{"handle":[{"handler":"static_response",
       "body":"strict {http.request.scheme} {http.request.tls.version} {http.request.tls.Cipher_Suite} {http.request.tls.proto} {http.request.tls.server_name} {http.request.tls.resumed} {http.request.tls.client.serial}"}]}]},
   "many":{"listen":["127.0.0.1:$many_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":$(many 29),
     "routes":[{"handle":[{"handler":"static_response","body":"many"}]}]},
   "h1":{"listen":["127.0.0.1:$h1_port"],"protocols":["h1"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"certificate_selection":{"any_tag":["a"]}}],
     "routes":[{"handle":[{"handler":"static_response","body":"h1"}]}]}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_log srv '"server running"' 30 || true
resolve=(--resolve "a.test:$port:127.0.0.1" --resolve "x.wild.test:$port:127.0.0.1"
  --resolve "a.test:$strict_port:127.0.0.1" --resolve "a.test:$h1_port:127.0.0.1")
deadline=$((SECONDS + 60))
until curl -s -o /dev/null --cacert a.crt "${resolve[@]}" "https://a.test:$port/"; do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "no HTTPS answer on $port"
  sleep 0.1
done

# The certificate by SNI: each name verifies only against its own root.
# Each case: NAME ROOT WANT (ok or fail).
while read -r name root want; do
  if curl -s -o body.txt --cacert "$root.crt" "${resolve[@]}" "https://$name:$port/"; then got=ok; else got=fail; fi
  [[ $got == "$want" ]] || fail "$name with root $root: $got, want $want"
  [[ $got == fail || $(cat body.txt) == main ]] || fail "$name: body $(cat body.txt)"
done <<'CASES'
a.test a ok
a.test wild fail
x.wild.test wild ok
x.wild.test a fail
CASES

# Without SNI the default name picks the certificate.
subject=$(openssl s_client -connect "127.0.0.1:$port" -noservername </dev/null 2>/dev/null |
  openssl x509 -noout -subject 2>/dev/null)
[[ $subject == *CN*=*a.test* ]] || fail "no SNI: served $subject"
# An unknown name has no certificate: the handshake fails.
openssl s_client -connect "127.0.0.1:$port" -servername other.test </dev/null >unknown.out 2>&1 &&
  grep -q 'BEGIN CERTIFICATE' unknown.out && fail "a certificate for an unknown name: $(cat unknown.out)"

# ALPN: h2 when offered, HTTP/1.1 when not, and never h2 from a server
# that does not speak it.
while read -r flag p want; do
  got=$(curl -s -o /dev/null -w '%{http_version}' $flag --cacert a.crt "${resolve[@]}" "https://a.test:$p/")
  [[ $got == "$want" ]] || fail "curl $flag on $p: HTTP/$got, want $want"
done <<CASES
--http2 $port 2
--http1.1 $port 1.1
--http2 $h1_port 1.1
CASES
alpn=$(openssl s_client -connect "127.0.0.1:$port" -servername a.test -alpn h2,http/1.1 </dev/null 2>/dev/null |
  grep -a '^ALPN protocol')
[[ $alpn == *h2* ]] || fail "s_client ALPN: $alpn"

# Selection by tag: the tagged certificate even for a name it lacks.
subject=$(openssl s_client -connect "127.0.0.1:$h1_port" -servername x.wild.test </dev/null 2>/dev/null |
  openssl x509 -noout -subject 2>/dev/null)
[[ $subject == *CN*=*a.test* ]] || fail "selection by tag: served $subject"

# With more than 30 policies a name listed by an sni matcher tries only the
# policies that list it, so the catch-all in front does not take a.test.
openssl s_client -connect "127.0.0.1:$many_port" -servername a.test </dev/null >many.out 2>&1 ||
  fail "many policies: $(cat many.out)"
grep -q '^New, TLSv1.3' many.out || fail "many policies: the catch-all took a.test: $(cat many.out)"
openssl s_client -connect "127.0.0.1:$many_port" -servername A.test </dev/null >many.out 2>&1 ||
  fail "many policies, another case: $(cat many.out)"
grep -q '^New, TLSv1.2' many.out || fail "many policies: a name not listed as written was indexed: $(cat many.out)"

# nghttp (no SNI to an address: the default name's certificate) speaks h2.
nghttp -v "https://127.0.0.1:$port/" >nghttp.out 2>&1 || fail "nghttp: $(cat nghttp.out)"
grep -q 'negotiated protocol: h2' nghttp.out && grep -q ':status: 200' nghttp.out || fail "nghttp: $(cat nghttp.out)"
# An independent TLS stack verifies the certificate chosen by SNI.
gnutls-cli --x509cafile=wild.crt --sni-hostname=x.wild.test --verify-hostname=x.wild.test -p "$port" 127.0.0.1 \
  </dev/null >gnutls.out 2>&1 || fail "gnutls-cli: $(cat gnutls.out)"

# The strict server: TLS 1.3 only for a.test, every other name dropped.
openssl s_client -connect "127.0.0.1:$strict_port" -servername a.test -tls1_3 -verify_return_error \
  -CAfile a.crt </dev/null >t13.out 2>&1 || fail "TLS 1.3 refused: $(cat t13.out)"
grep -q '^New, TLSv1.3' t13.out || fail "not TLS 1.3: $(cat t13.out)"
openssl s_client -connect "127.0.0.1:$strict_port" -servername a.test -tls1_2 </dev/null >t12.out 2>&1 &&
  fail "TLS 1.2 accepted by a TLS 1.3-only policy: $(cat t12.out)"
openssl s_client -connect "127.0.0.1:$strict_port" -servername x.wild.test -tls1_3 </dev/null >drop.out 2>&1 &&
  fail "a dropped name got a handshake: $(cat drop.out)"
# What the request knows of its connection, and strict SNI: a Host other
# than the server name (letter case and port aside) is misdirected.
want="strict https tls1.3 TLS_AES_128_GCM_SHA256 h2 a.test false <nil>"
got=$(curl -s --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256 --cacert a.crt "${resolve[@]}" "https://a.test:$strict_port/")
[[ $got == "$want" ]] || fail "TLS placeholders: '$got', want '$want'"
while read -r host want; do
  got=$(curl -s -o /dev/null -w '%{http_code}' --http1.1 -H "Host: $host" --cacert a.crt "${resolve[@]}" \
    "https://a.test:$strict_port/")
  [[ $got == "$want" ]] || fail "strict SNI with Host $host: $got, want $want"
done <<CASES
A.Test:$strict_port 200
a.test 200
x.wild.test 421
CASES

# The access log tells of the TLS connection.
grep -q '"tls":{"resumed":false,"version":772,"cipher_suite":4865,"proto":"h2","server_name":"a.test","ech":false}' \
  "$WORK/srv.log" || fail "no tls object in the access log"

# Private keys never reach the log.
grep -q 'PRIVATE KEY' "$WORK/srv.log" && fail "a key in the log"
kill -INT "$srv_pid"
wait_exit "$srv_pid" 20
exit 0
