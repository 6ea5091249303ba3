#!/usr/bin/env bash
# The tls request matcher over HTTPS and plain HTTP (in JSON and in the
# Orvakfile), and a connection policy chosen by sni_regexp.
#   tests/e2e/tls_matchers_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=a.test" \
  -addext "subjectAltName=DNS:a.test,DNS:*.a.test" -keyout a.key -out a.crt 2>/dev/null || fail "openssl req"

tls_port=$(free_port)
plain_port=$(free_port)
routes='[{"match":[{"tls":{"handshake_complete":false}}],"handle":[{"handler":"static_response","body":"early"}]},
  {"match":[{"tls":{"handshake_complete":true}}],"handle":[{"handler":"static_response","body":"complete {http.request.tls.server_name}"}]},
  {"match":[{"tls":{}}],"handle":[{"handler":"static_response","body":"tls"}]},
  {"handle":[{"handler":"static_response","body":"plain"}]}]'
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"servers":{
   "tls":{"listen":["127.0.0.1:$tls_port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[
       {"match":{"sni_regexp":{"name":"svc","pattern":"^(api|www)\\\\.a\\\\.test\$"}},"protocol_min":"tls1.3"},
       {"protocol_max":"tls1.2"}],
     "routes":$routes},
   "plain":{"listen":["127.0.0.1:$plain_port"],"routes":$routes}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
resolve=(--resolve "api.a.test:$tls_port:127.0.0.1" --resolve "www.a.test:$tls_port:127.0.0.1"
  --resolve "x.a.test:$tls_port:127.0.0.1" --resolve "apix.a.test:$tls_port:127.0.0.1")
deadline=$((SECONDS + 60))
until curl -s -o /dev/null --cacert a.crt "${resolve[@]}" "https://api.a.test:$tls_port/"; do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "no HTTPS answer"
  sleep 0.1
done

# The matcher: every TLS request has completed its handshake (no early
# data is taken), a plain one matches none of the tls routes.
got=$(curl -s --cacert a.crt "${resolve[@]}" "https://api.a.test:$tls_port/")
[[ $got == "complete api.a.test" ]] || fail "over TLS: '$got'"
got=$(curl -s "http://127.0.0.1:$plain_port/")
[[ $got == plain ]] || fail "plain HTTP: '$got'"

# The policy by regular expression: the names it matches get TLS 1.3, the
# others (a name that only begins like one too) the TLS 1.2 policy.
while read -r name want; do
  openssl s_client -connect "127.0.0.1:$tls_port" -servername "$name" </dev/null >sni.out 2>&1 ||
    fail "$name: $(cat sni.out)"
  grep -q "^New, $want" sni.out || fail "$name: want $want: $(grep '^New' sni.out)"
done <<'CASES'
api.a.test TLSv1.3
www.a.test TLSv1.3
x.a.test TLSv1.2
apix.a.test TLSv1.2
CASES
kill -INT "$srv_pid"
wait_exit "$srv_pid" 20

# The Orvakfile form of the matcher.
site_port=$(free_port)
plain_port=$(free_port)
cat >Orvakfile <<EOF
{
	admin off
	auto_https off
}
https://a.test:$site_port {
	tls $WORK/a.crt $WORK/a.key
	@secure tls
	respond @secure "secure"
	respond "insecure"
}
http://a.test:$plain_port {
	@secure tls
	respond @secure "secure"
	respond "plain"
}
EOF
"$ORVAK" adapt --config Orvakfile >adapted.json 2>adapt.log || fail "adapt: $(cat adapt.log)"
grep -q '"tls":{}' adapted.json || fail "no tls matcher in $(cat adapted.json)"
start ofile run --config Orvakfile
ofile_pid=$pid
deadline=$((SECONDS + 60))
until curl -s -o /dev/null --cacert a.crt --resolve "a.test:$site_port:127.0.0.1" "https://a.test:$site_port/"; do
  alive "$ofile_pid" || fail "orvak with the Orvakfile ended"
  ((SECONDS < deadline)) || fail "no HTTPS answer from the Orvakfile site"
  sleep 0.1
done
got=$(curl -s --cacert a.crt --resolve "a.test:$site_port:127.0.0.1" "https://a.test:$site_port/")
[[ $got == secure ]] || fail "Orvakfile over TLS: '$got'"
got=$(curl -s --resolve "a.test:$plain_port:127.0.0.1" "http://a.test:$plain_port/")
[[ $got == plain ]] || fail "Orvakfile plain: '$got'"
kill -INT "$ofile_pid"
wait_exit "$ofile_pid" 20
exit 0
