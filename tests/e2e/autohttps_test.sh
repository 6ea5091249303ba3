#!/usr/bin/env bash
# Automatic HTTPS from a JSON config without any TLS settings: localhost on
# the HTTPS port is served with a certificate of the local authority, and
# the HTTP port answers plain-HTTP requests with permanent redirects to
# HTTPS, from a server of its own when no configured server listens there,
# and from the configured server's routes when one does.
#   tests/e2e/autohttps_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
https_port=$(free_port)
other_port=$(free_port)
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "pki":{"certificate_authorities":{"local":{"install_trust":false}}},
  "http":{"http_port":$http_port,"https_port":$https_port,"servers":{
   "site":{"listen":["127.0.0.1:$https_port"],
     "routes":[{"match":[{"host":["localhost"]}],"handle":[{"handler":"static_response","body":"secure"}]}]},
   "other":{"listen":["127.0.0.1:$other_port"],"automatic_https":{"disable_certificates":true},
     "routes":[{"match":[{"host":["other.internal"]}],"handle":[{"handler":"static_response","body":"other"}]}]}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_log srv '"name":"remaining_auto_https_redirects"' 30
wait_http "http://127.0.0.1:$http_port/"

# redirect HOST PATH: "status location" of a plain-HTTP request to the HTTP
# port for HOST.
redirect() {
  curl -s -o /dev/null -w '%{http_code} %header{location}' --resolve "$1:$http_port:127.0.0.1" "http://$1:$http_port$2"
}
check() {
  local got
  got=$(redirect "$1" "$2")
  [[ $got == "$3" ]] || fail "GET http://$1:$http_port$2: got '$got', want '$3'"
}
check localhost '/a/b?c=d' '308 https://localhost/a/b?c=d'
check other.internal '/x' "308 https://other.internal:$other_port/x"
# Any other host takes the catch-all, to the standard HTTPS port.
check unknown.example '/' '308 https://unknown.example/'
grep -qF '"msg":"enabling automatic HTTP->HTTPS redirects","server_name":"site"' srv.log ||
  fail "no redirect log entry for site"
grep -qF '"msg":"enabling automatic TLS certificate management","domains":["localhost"]' srv.log ||
  fail "localhost not handed to the tls app"
# The internal issuer's certificate for localhost, trusted through the
# local authority's root in storage.
root="$XDG_DATA_HOME/orvak/pki/authorities/local/root.crt"
deadline=$((SECONDS + 60))
until body=$(curl -sf --cacert "$root" --resolve "localhost:$https_port:127.0.0.1" "https://localhost:$https_port/"); do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "no HTTPS answer for localhost with the local root"
  sleep 0.2
done
[[ $body == secure ]] || fail "https://localhost: got '$body'"
issuer=$(openssl s_client -connect "127.0.0.1:$https_port" -servername localhost </dev/null 2>/dev/null |
  openssl x509 -noout -issuer)
[[ $issuer == *"Local Authority"* ]] || fail "certificate issuer: $issuer"

# A configured server on the HTTP port serves the redirects itself, after
# its host routes and before its catch-all route.
kill -TERM "$srv_pid"
wait_exit "$srv_pid" 30
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "pki":{"certificate_authorities":{"local":{"install_trust":false}}},
  "http":{"http_port":$http_port,"https_port":$https_port,"servers":{
   "plain":{"listen":["127.0.0.1:$http_port"],
     "routes":[{"match":[{"host":["plain.internal"]}],"handle":[{"handler":"static_response","body":"plain"}]},
       {"handle":[{"handler":"static_response","body":"fallback"}]}]},
   "site":{"listen":["127.0.0.1:$https_port"],
     "routes":[{"match":[{"host":["localhost"]}],"handle":[{"handler":"static_response","body":"secure"}]}]}}}}}
JSON
start srv2 run --config config.json
srv_pid=$pid
wait_log srv2 '"name":"plain"' 30
wait_http "http://127.0.0.1:$http_port/"
check localhost '/z' '308 https://localhost/z'
body=$(curl -s --resolve "plain.internal:$http_port:127.0.0.1" "http://plain.internal:$http_port/")
[[ $body == plain ]] || fail "plain.internal: got '$body'"
body=$(curl -s --resolve "else.internal:$http_port:127.0.0.1" "http://else.internal:$http_port/")
[[ $body == fallback ]] || fail "else.internal: got '$body'"
grep -qF remaining_auto_https_redirects srv2.log && fail "a redirect server though plain listens on the HTTP port"
kill -TERM "$srv_pid"
wait_exit "$srv_pid" 30
echo PASS
