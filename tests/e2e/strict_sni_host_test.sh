#!/usr/bin/env bash
# A site that requires client certificates shares a server with one that
# does not: a client that names the open site in SNI and the protected one
# in Host gets 421 over HTTP/1.1, HTTP/2 and HTTP/3, whether the server
# comes from JSON or from an Orvakfile, and the protected site still
# answers a client with a certificate.
#   tests/e2e/strict_sni_host_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v gtlsclient >/dev/null || fail "gtlsclient (ngtcp2-client) is not installed"
probe=${ORVAK_H3PROBE_BIN:-}
[[ -x $probe ]] || fail "ORVAK_H3PROBE_BIN does not name the HTTP/3 probe"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=pub.test" \
  -addext "subjectAltName=DNS:pub.test,DNS:sec.test,DNS:localhost" -keyout site.key -out site.crt 2>/dev/null || fail "site cert"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=client root" \
  -addext "basicConstraints=critical,CA:TRUE" -keyout ca.key -out ca.crt 2>/dev/null || fail "client CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=alice" -keyout alice.key \
  -out alice.csr 2>/dev/null || fail "client request"
openssl x509 -req -in alice.csr -CA ca.crt -CAkey ca.key -set_serial 7 -days 2 \
  -extfile <(printf 'extendedKeyUsage=clientAuth\n') -out alice.crt 2>/dev/null || fail "client cert"
ca_b64=$(openssl x509 -in ca.crt -outform der | base64 -w0)

# check PORT: the bypass is refused on each protocol; the open site and the
# protected one with a certificate still answer.
check() {
  local port=$1 code body proto
  local to=(--cacert site.crt --resolve "pub.test:$port:127.0.0.1" --resolve "sec.test:$port:127.0.0.1")
  body=$(curl -s --max-time 10 "${to[@]}" "https://pub.test:$port/")
  [[ $body == public ]] || fail "$port: open site: '$body'"
  body=$(curl -s --max-time 10 "${to[@]}" --cert alice.crt --key alice.key "https://sec.test:$port/")
  [[ $body == secret ]] || fail "$port: protected site with a certificate: '$body'"
  curl -s --max-time 10 "${to[@]}" -o /dev/null "https://sec.test:$port/" &&
    fail "$port: protected site answered without a certificate"
  for proto in --http1.1 --http2; do
    code=$(curl -s --max-time 10 "${to[@]}" "$proto" -H 'Host: sec.test' -o bypass.out \
      -w '%{http_code} %{http_version}' "https://pub.test:$port/")
    [[ $code == "421 ${proto#--http}" ]] || fail "$port $proto: SNI pub.test, Host sec.test: $code $(cat bypass.out)"
    grep -q secret bypass.out && fail "$port $proto: the protected site answered"
  done
  timeout 30 "$probe" --sni pub.test --authority sec.test 127.0.0.1 "$port" >h3.out 2>&1 ||
    fail "$port h3: SNI pub.test, :authority sec.test: $(cat h3.out)"
  grep -qx 'status 421' h3.out || fail "$port h3: SNI pub.test, :authority sec.test: $(cat h3.out)"
  grep -q secret h3.out && fail "$port h3: the protected site answered"
  # gtlsclient sends "localhost" whatever its --sni says: the open site
  # answers to that name too.
  timeout 20 gtlsclient --exit-on-all-streams-close --no-quic-dump 127.0.0.1 "$port" \
    "https://sec.test:$port/" >h3.out 2>h3.err
  grep -aq secret h3.err && fail "$port h3: the protected site answered"
  grep -aq '\[:status: 421\]' h3.err || fail "$port h3: SNI localhost, :authority sec.test: $(tail -20 h3.err)"
  return 0
}

# --- JSON: the policy with client authentication comes second ---
port=$(free_port)
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/site.crt","key":"$WORK/site.key"}]}},
  "http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "tls_connection_policies":[{"match":{"sni":["pub.test","localhost"]}},
     {"match":{"sni":["sec.test"]},"client_authentication":{"trusted_ca_certs":["$ca_b64"]}}],
   "routes":[{"match":[{"host":["sec.test"]}],"handle":[{"handler":"static_response","body":"secret"}]},
     {"handle":[{"handler":"static_response","body":"public"}]}]}}}}}
JSON
start json run --config config.json
json_pid=$pid
wait_log json '"enabling HTTP/3 listener"' 30
wait_http --cacert site.crt --resolve "pub.test:$port:127.0.0.1" "https://pub.test:$port/"
grep -q 'enabling strict SNI-Host enforcement because TLS client auth is configured' json.log ||
  fail "no warning about strict SNI-Host enforcement"
check "$port"
kill -INT "$json_pid"
wait_exit "$json_pid" 20

# --- Orvakfile: two sites on one port ---
port=$(free_port)
cat >Orvakfile <<EOF
{
	admin off
	auto_https disable_redirects
}

https://sec.test:$port {
	bind 127.0.0.1
	tls site.crt site.key {
		client_auth {
			mode require_and_verify
			trusted_ca_cert_file ca.crt
		}
	}
	respond "secret"
}

https://pub.test:$port, https://localhost:$port {
	bind 127.0.0.1
	tls site.crt site.key
	respond "public"
}
EOF
start file run --config Orvakfile --adapter orvakfile
file_pid=$pid
wait_log file '"enabling HTTP/3 listener"' 30
wait_http --cacert site.crt --resolve "pub.test:$port:127.0.0.1" "https://pub.test:$port/"
check "$port"
kill -INT "$file_pid"
wait_exit "$file_pid" 20
echo PASS
