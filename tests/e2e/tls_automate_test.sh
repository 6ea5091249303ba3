#!/usr/bin/env bash
# Names under the tls app's `automate` that do not qualify for public
# certificates (localhost, an IP address) get certificates from the local CA
# by themselves, with no ACME server anywhere: curl trusts only that CA's
# root and reaches the site by name and by address.
#   tests/e2e/tls_automate_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "storage":{"module":"file_system","root":"$WORK/storage"},
 "apps":{
  "pki":{"certificate_authorities":{"local":{"install_trust":false}}},
  "tls":{"certificates":{"automate":["localhost","127.0.0.1"]}},
  "http":{"servers":{
   "main":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{}],
     "routes":[{"handle":[{"handler":"static_response","body":"automated {http.request.tls.server_name}"}]}]}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_log srv '"server running"' 30 || true

root="$WORK/storage/pki/authorities/local/root.crt"
deadline=$((SECONDS + 60))
until [[ -s $root ]] && curl -s -o /dev/null --cacert "$root" --resolve "localhost:$port:127.0.0.1" \
  "https://localhost:$port/"; do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "no HTTPS answer for localhost on $port"
  sleep 0.2
done

got=$(curl -s --cacert "$root" --resolve "localhost:$port:127.0.0.1" "https://localhost:$port/")
[[ $got == "automated localhost" ]] || fail "localhost: body '$got'"
# The address has its own certificate; curl sends no server name for it.
got=$(curl -s --cacert "$root" "https://127.0.0.1:$port/") || fail "127.0.0.1: no verified answer"
[[ $got == "automated " ]] || fail "127.0.0.1: body '$got'"

# The certificates come from the local CA's intermediate.
issuer=$(openssl s_client -connect "127.0.0.1:$port" -servername localhost </dev/null 2>/dev/null |
  openssl x509 -noout -issuer 2>/dev/null)
[[ $issuer == *"ECC Intermediate"* ]] || fail "issuer: $issuer"
ls "$WORK"/storage/certificates/*/localhost/localhost.crt >/dev/null 2>&1 || fail "no stored certificate for localhost"

# Private keys never reach the log.
grep -q 'PRIVATE KEY' "$WORK/srv.log" && fail "a key in the log"
kill -INT "$srv_pid"
wait_exit "$srv_pid" 20
exit 0
