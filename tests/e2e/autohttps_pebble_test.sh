#!/usr/bin/env bash
# Automatic HTTPS against a local ACME server: pebble validates through
# names that pebble-challtestsrv resolves to loopback; a.test gets its
# certificate over HTTP-01 and b.test over TLS-ALPN-01, both on Orvak's own
# listeners, and curl gets both sites with pebble's root.
#   tests/e2e/autohttps_pebble_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
https_port=$(free_port)

start_pebble "$http_port" "$https_port" PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"automation":{"policies":[
    {"subjects":["a.test"],"issuers":[{"module":"acme","ca":"$ca","trusted_roots_pem_files":["$WORK/pebble.crt"],
      "challenges":{"tls-alpn":{"disabled":true}}}]},
    {"subjects":["b.test"],"issuers":[{"module":"acme","ca":"$ca","trusted_roots_pem_files":["$WORK/pebble.crt"],
      "challenges":{"http":{"disabled":true}}}]}]}},
  "http":{"http_port":$http_port,"https_port":$https_port,"servers":{
   "site":{"listen":["127.0.0.1:$https_port"],
     "routes":[{"match":[{"host":["a.test"]}],"handle":[{"handler":"static_response","body":"site a"}]},
       {"match":[{"host":["b.test"]}],"handle":[{"handler":"static_response","body":"site b"}]}]}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_log srv '"server running"' 30

curl -sk "https://127.0.0.1:$pebble_mgmt/roots/0" >pebble-root.pem || fail "no pebble root"
for site in a b; do
  deadline=$((SECONDS + 120))
  until body=$(curl -sf --cacert pebble-root.pem --resolve "$site.test:$https_port:127.0.0.1" \
    "https://$site.test:$https_port/"); do
    alive "$srv_pid" || fail "orvak ended"
    ((SECONDS < deadline)) || fail "no certificate for $site.test"
    sleep 0.5
  done
  [[ $body == "site $site" ]] || fail "$site.test: got '$body'"
done

got=$(curl -s -o /dev/null -w '%{http_code} %header{location}' --resolve "a.test:$http_port:127.0.0.1" \
  "http://a.test:$http_port/p?q=1")
[[ $got == "308 https://a.test/p?q=1" ]] || fail "redirect: got '$got'"
echo PASS
