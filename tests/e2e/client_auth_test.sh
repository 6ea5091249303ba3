#!/usr/bin/env bash
# Client certificates: each mode and each source of trusted authorities
# (inline, PEM files, the pki app's root and intermediate, storage, an HTTP
# endpoint), leaf pinning, and the client placeholders, driven by curl
# --cert/--key and openssl s_client -cert.
#   tests/e2e/client_auth_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=a.test" \
  -addext "subjectAltName=DNS:a.test" -keyout a.key -out a.crt 2>/dev/null || fail "server certificate"
# The client authority, and a second one nobody trusts.
for ca in ca other; do
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Test/CN=$ca root" \
    -addext "basicConstraints=critical,CA:TRUE" -keyout $ca.key -out $ca.crt 2>/dev/null || fail "$ca"
done
# client NAME ISSUER SUBJECT [SAN]: a client certificate from ISSUER's key.
client() {
  local ext="extendedKeyUsage=clientAuth"
  [[ -n ${4:-} ]] && ext+=$'\n'"subjectAltName=$4"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "$3" -keyout "$1.key" -out "$1.csr" \
    2>/dev/null || fail "request for $1"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -set_serial "$RANDOM$RANDOM" -days 2 \
    -extfile <(printf '%s\n' "$ext") -out "$1.crt" 2>/dev/null || fail "signing $1"
}
client alice ca "/C=NL/O=Acme, Inc./CN=alice" \
  "DNS:alice.test,DNS:alt.test,email:alice@a.test,IP:127.0.0.7,URI:spiffe://a.test/alice"
client bob ca "/CN=bob"
client stranger other "/CN=stranger"
b64() { openssl x509 -in "$1" -outform der | base64 -w0; }

# The storage source reads the default storage; the HTTP source an endpoint.
mkdir -p "$XDG_DATA_HOME/orvak/clientca" www
cp ca.crt "$XDG_DATA_HOME/orvak/clientca/ca.pem"
cp ca.crt www/ca.pem
echo '<html>not found</html>' >www/missing.html
pem_port=$(free_port)
/usr/bin/python3 -m http.server "$pem_port" --bind 127.0.0.1 --directory www >pem_server.log 2>&1 &
pem_pid=$!
STARTED+=("$pem_pid")
wait_http "http://127.0.0.1:$pem_port/ca.pem"

names=(request require verify_if_given require_and_verify default_mode storage http pki_root pki_intermediate
  pinned legacy_pin)
declare -A port
for n in "${names[@]}"; do port[$n]=$(free_port); done
body='{http.request.tls.client.subject}|{http.request.tls.client.serial}'
# server NAME CLIENT_AUTHENTICATION
server() {
  printf '"%s":{"listen":["127.0.0.1:%s"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"client_authentication":%s}],
     "routes":[{"handle":[{"handler":"static_response","body":"%s %s"}]}]}' "$1" "${port[$1]}" "$2" "$1" "$body"
}
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "pki":{"certificate_authorities":{"local":{"install_trust":false}}},
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"servers":{
   $(server request '{"mode":"request"}'),
   $(server require '{"mode":"require"}'),
   $(server verify_if_given "{\"mode\":\"verify_if_given\",\"trusted_ca_certs\":[\"$(b64 ca.crt)\"]}"),
   $(server require_and_verify "{\"mode\":\"require_and_verify\",\"ca\":{\"provider\":\"file\",\"pem_files\":[\"$WORK/ca.crt\"]}}"),
   $(server default_mode "{\"trusted_ca_certs_pem_files\":[\"$WORK/ca.crt\"]}"),
   $(server storage '{"ca":{"provider":"storage","pem_keys":["clientca/ca.pem"]}}'),
   $(server http "{\"ca\":{\"provider\":\"http\",\"endpoints\":[\"http://127.0.0.1:$pem_port/ca.pem\"]}}"),
   $(server pki_root '{"ca":{"provider":"pki_root","authority":["local"]}}'),
   $(server pki_intermediate '{"ca":{"provider":"pki_intermediate","authority":["local"]}}'),
   $(server pinned "{\"mode\":\"require\",\"verifiers\":[{\"verifier\":\"leaf\",\"leaf_certs_loaders\":[{\"loader\":\"file\",\"files\":[\"$WORK/alice.crt\"]}]}]}"),
   $(server legacy_pin "{\"ca\":{\"provider\":\"inline\",\"trusted_ca_certs\":[\"$(b64 ca.crt)\"]},\"trusted_leaf_certs\":[\"$(b64 bob.crt)\"]}")
  }}}}
JSON
start srv run --config config.json
srv_pid=$pid
for n in "${names[@]}"; do
  deadline=$((SECONDS + 60))
  until openssl s_client -connect "127.0.0.1:${port[$n]}" -servername a.test </dev/null >/dev/null 2>&1; do
    alive "$srv_pid" || fail "orvak ended"
    ((SECONDS < deadline)) || fail "no TLS on ${port[$n]} ($n)"
    sleep 0.1
  done
done

# The local authority made its root and intermediate while provisioning:
# clients signed by either, for the pki sources.
pki="$XDG_DATA_HOME/orvak/pki/authorities/local"
cp "$pki/root.crt" pkiroot.crt && cp "$pki/root.key" pkiroot.key || fail "no local authority root"
cp "$pki/intermediate.crt" pkiinter.crt && cp "$pki/intermediate.key" pkiinter.key || fail "no intermediate"
client by_root pkiroot "/CN=by root"
client by_inter pkiinter "/CN=by intermediate"
# It sends the intermediate along, for the root source to chain up to.
cat pkiinter.crt >>by_inter.crt
cp pkiinter.crt by_inter.chain

# get NAME CLIENT: the answer's body through curl, or "fail".
get() {
  local cert=()
  [[ $2 != none ]] && cert=(--cert "$2.crt" --key "$2.key")
  curl -sf --max-time 10 --cacert a.crt --resolve "a.test:${port[$1]}:127.0.0.1" "${cert[@]}" \
    "https://a.test:${port[$1]}/" 2>/dev/null || echo fail
}
# Each case: SERVER CLIENT WANT (ok or fail), for curl and openssl s_client.
while read -r srv who want; do
  got=$(get "$srv" "$who")
  if [[ $got == "$srv "* ]]; then got=ok; fi
  [[ $got == "$want" ]] || fail "curl $who on $srv: $got, want $want"
  cert=()
  [[ $who != none ]] && cert=(-cert "$who.crt" -key "$who.key")
  [[ -f $who.chain ]] && cert+=(-cert_chain "$who.chain")
  out=$(printf 'GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n' |
    timeout 10 openssl s_client -quiet -connect "127.0.0.1:${port[$srv]}" -servername a.test "${cert[@]}" 2>&1)
  if [[ $out == *"$srv "* ]]; then got=ok; else got=fail; fi
  [[ $got == "$want" ]] || fail "s_client $who on $srv: $got, want $want: $out"
done <<'CASES'
request none ok
request stranger ok
require none fail
require stranger ok
verify_if_given none ok
verify_if_given alice ok
verify_if_given stranger fail
require_and_verify none fail
require_and_verify alice ok
require_and_verify stranger fail
default_mode none fail
default_mode bob ok
default_mode stranger fail
storage alice ok
storage stranger fail
http bob ok
http stranger fail
pki_root by_root ok
pki_root by_inter ok
pki_root alice fail
pki_intermediate by_inter ok
pki_intermediate by_root fail
pinned alice ok
pinned bob fail
pinned stranger fail
pinned none fail
legacy_pin bob ok
legacy_pin alice fail
legacy_pin stranger fail
CASES

# The client placeholders carry the presented certificate's fields.
expect_serial=$(/usr/bin/python3 -c "print(int('$(openssl x509 -in alice.crt -noout -serial | cut -d= -f2)', 16))")
got=$(get require_and_verify alice)
[[ $got == "require_and_verify CN=alice,O=Acme\\, Inc.,C=NL|$expect_serial" ]] || fail "subject and serial: $got"
fp=$(openssl x509 -in alice.crt -outform der | sha256sum | cut -d' ' -f1)
pk=$(openssl x509 -in alice.crt -noout -pubkey | openssl ec -pubin -outform der 2>/dev/null | tail -c 65 | xxd -p -c 200)
cat >fields.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"servers":{"f":{"listen":["127.0.0.1:${port[request]}"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"client_authentication":{"mode":"request"}}],
     "routes":[{"handle":[{"handler":"static_response","body":
       "{http.request.tls.client.issuer}|{http.request.tls.client.san.dns_names}|{http.request.tls.client.san.dns_names.1}|{http.request.tls.client.san.emails.0}|{http.request.tls.client.san.ips}|{http.request.tls.client.san.uris.0}|{http.request.tls.client.san.uris.9}|{http.request.tls.client.fingerprint}|{http.request.tls.client.public_key}|{http.request.tls.client.certificate_der_base64}"}]}]}}}}}
JSON
kill -TERM "$srv_pid"
wait_exit "$srv_pid"
start srv2 run --config fields.json
deadline=$((SECONDS + 60))
until got=$(curl -sf --cacert a.crt --resolve "a.test:${port[request]}:127.0.0.1" --cert alice.crt --key alice.key \
  "https://a.test:${port[request]}/"); do
  alive "$pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "fields server does not answer"
  sleep 0.1
done
want="CN=ca root,O=Test|[alice.test alt.test]|alt.test|alice@a.test|[127.0.0.7]|spiffe://a.test/alice||$fp|$pk|$(b64 alice.crt)"
[[ $got == "$want" ]] || fail "client fields: got $got, want $want"
# Without a certificate the fields describe an empty one.
got=$(curl -sf --cacert a.crt --resolve "a.test:${port[request]}:127.0.0.1" "https://a.test:${port[request]}/")
[[ $got == "|[]|||[]|||e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855||" ]] ||
  fail "no client certificate: $got"
echo "client auth: ok"
