#!/usr/bin/env bash
# Two Orvak processes sharing one storage manage the same name against
# pebble (rejecting 30 % of nonces, and with its random validation delays
# of up to 15 s left on): the storage lock lets only one obtain
# it, the other loads it from storage, and the HTTP-01 validation reaches a
# third process that holds the HTTP port and answers from the shared
# challenge record.
#   tests/e2e/autohttps_shared_storage_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
tls_port=$(free_port)
store="$WORK/store"

start_pebble "$http_port" "$tls_port" PEBBLE_WFE_NONCEREJECT=30

# issuer_json ALT_PORT: the ACME issuer; its own challenge listener is on a
# port pebble never calls, so validation only succeeds through storage.
issuer_json() {
  echo "{\"module\":\"acme\",\"ca\":\"$ca\",\"trusted_roots_pem_files\":[\"$WORK/pebble.crt\"],
    \"challenges\":{\"http\":{\"alternate_port\":$1},\"tls-alpn\":{\"disabled\":true}}}"
}

# The holder of the HTTP port: no names of its own, only the policy that
# lets it answer a.test's challenges from storage.
cat >holder.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{
  "tls":{"automation":{"policies":[{"subjects":["a.test"],"issuers":[$(issuer_json "$(free_port)")]}]}},
  "http":{"servers":{"plain":{"listen":["127.0.0.1:$http_port"],
    "routes":[{"handle":[{"handler":"static_response","body":"holder"}]}]}}}}}
JSON
start holder run --config holder.json
wait_http "http://127.0.0.1:$http_port/"

# site_json HTTPS_PORT: a server for a.test on its own HTTPS port.
site_json() {
  cat <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{
  "tls":{"automation":{"policies":[{"subjects":["a.test"],"issuers":[$(issuer_json "$(free_port)")]}]}},
  "http":{"https_port":$1,"servers":{"site":{"listen":["127.0.0.1:$1"],
    "automatic_https":{"disable_redirects":true},
    "routes":[{"match":[{"host":["a.test"]}],"handle":[{"handler":"static_response","body":"site a"}]}]}}}}}
JSON
}
port1=$(free_port)
port2=$(free_port)
site_json "$port1" >one.json
site_json "$port2" >two.json
start one run --config one.json
pid1=$pid
start two run --config two.json
pid2=$pid

curl -sk "https://127.0.0.1:$pebble_mgmt/roots/0" >pebble-root.pem || fail "no pebble root"
for port in "$port1" "$port2"; do
  deadline=$((SECONDS + 120))
  until body=$(curl -sf --cacert pebble-root.pem --resolve "a.test:$port:127.0.0.1" "https://a.test:$port/"); do
    alive "$pid1" && alive "$pid2" || fail "a site process ended"
    ((SECONDS < deadline)) || fail "no certificate for a.test on $port"
    sleep 0.5
  done
  [[ $body == "site a" ]] || fail "port $port: got '$body'"
done

# One certificate for both: the same serial on both ports, one issuance at
# the CA, one resource in storage.
serial() {
  openssl s_client -connect "127.0.0.1:$1" -servername a.test </dev/null 2>/dev/null |
    openssl x509 -noout -serial
}
[[ $(serial "$port1") == "$(serial "$port2")" ]] || fail "the two processes serve different certificates"
issued=$(grep -c "Issued certificate serial" pebble.log)
[[ $issued == 1 ]] || fail "pebble issued $issued certificates: $(grep -i issued pebble.log)"
[[ $(find "$store/certificates" -name 'a.test.crt' | wc -l) == 1 ]] || fail "stored: $(find "$store/certificates")"
# The challenge record is gone once validation is over.
[[ -z $(find "$store/acme" -path '*challenge_tokens*' -name '*.json' 2>/dev/null) ]] ||
  fail "challenge records left: $(find "$store/acme" -path '*challenge_tokens*')"
echo PASS
