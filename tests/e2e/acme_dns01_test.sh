#!/usr/bin/env bash
# The DNS challenge against a local ACME server: orvak built with the
# test-only RFC 2136 provider publishes the challenge records in a Knot
# server on loopback, which pebble asks. A wildcard name gets its
# certificate; a name whose record goes elsewhere (override_domain) fails
# its order, and both leave no record behind.
#   tests/e2e/acme_dns01_test.sh path/to/orvak   (uses $ORVAK_DNSTEST_BIN)
set -u
source "$(dirname "$0")/run_lib.sh"

[[ -x ${ORVAK_DNSTEST_BIN:-} ]] || fail "ORVAK_DNSTEST_BIN does not name the test build of orvak"
command -v knotd >/dev/null && command -v kdig >/dev/null || fail "knot is not installed"
ORVAK=$ORVAK_DNSTEST_BIN

zone=dnstest.example
key_name=orvak-e2e
secret=$(head -c 32 /dev/urandom | base64)
dns_port=$(free_port)
mkdir -p knot
cat >knot/knot.conf <<CONF
server:
  rundir: "$WORK/knot"
  listen: 127.0.0.1@$dns_port
database:
  storage: "$WORK/knot/db"
log:
  - target: stderr
    any: info
key:
  - id: $key_name
    algorithm: hmac-sha256
    secret: $secret
acl:
  - id: update
    key: $key_name
    action: update
template:
  - id: default
    storage: "$WORK/knot"
    zonefile-sync: -1
    journal-content: none
zone:
  - domain: $zone
    file: zone.txt
    acl: update
CONF
cat >knot/zone.txt <<ZONE
\$ORIGIN $zone.
\$TTL 60
@ SOA ns1 hostmaster 1 3600 600 86400 60
@ NS ns1
ns1 A 127.0.0.1
ZONE
knotd -c knot/knot.conf 2>"$WORK/knotd.log" &
STARTED+=("$!")
deadline=$((SECONDS + 20))
until kdig +short @127.0.0.1 -p "$dns_port" SOA "$zone" | grep -q hostmaster; do
  ((SECONDS < deadline)) || fail "knotd does not answer"
  sleep 0.1
done

txt() { kdig +short +tcp @127.0.0.1 -p "$dns_port" TXT "$1"; }

pebble_dns=127.0.0.1:$dns_port
start_pebble "$(free_port)" "$(free_port)" PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0 PEBBLE_AUTHZREUSE=0

issuer() { # $1: extra members of the dns challenge
  cat <<JSON
{"module":"acme","ca":"$ca","trusted_roots_pem_files":["$WORK/pebble.crt"],
 "challenges":{"dns":{"provider":{"name":"rfc2136","server":"127.0.0.1:$dns_port","key_name":"$key_name","key":"$secret"},
   "resolvers":["127.0.0.1:$dns_port"],"ttl":"30s"$1}}}
JSON
}
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "apps":{"tls":{
   "certificates":{"automate":["*.$zone","fail.$zone"]},
   "automation":{"policies":[
     {"subjects":["fail.$zone"],"issuers":[$(issuer ',"override_domain":"_acme-challenge.elsewhere.'$zone'","propagation_timeout":-1')]},
     {"subjects":["*.$zone"],"issuers":[$(issuer "")]}]}}}}
JSON
start srv run --config config.json
srv_pid=$pid

# The wildcard certificate lands in storage. (The policy of fail.$zone comes
# first: the wildcard subject would match it too.)
deadline=$((SECONDS + 120))
until crt=$(find "$XDG_DATA_HOME" -name 'wildcard_.dnstest.example.crt' 2>/dev/null | head -1) && [[ -n $crt ]]; do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "no certificate for *.$zone"
  sleep 0.5
done
openssl x509 -in "$crt" -noout -ext subjectAltName | grep -q "DNS:\*\.$zone" || fail "certificate lacks *.$zone"
wait_log srv '"certificate obtained successfully"' 30

# The failing order presented its record under the override name, failed,
# and removed the record before its retry.
deadline=$((SECONDS + 90))
until grep -F '"will retry"' "$WORK/srv.log" | grep -qF 'fail.dnstest.example'; do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "the order for fail.$zone did not fail"
  sleep 0.5
done
grep -F '"creating DNS record"' "$WORK/srv.log" | grep -qF '"record_name":"_acme-challenge.elsewhere"' ||
  fail "the failing order published nothing under the override name"
grep -F '"deleting DNS record"' "$WORK/srv.log" | grep -qF '"record_name":"_acme-challenge.elsewhere"' ||
  fail "the failing order did not delete its record"
for name in "_acme-challenge.$zone" "_acme-challenge.elsewhere.$zone" "_acme-challenge.fail.$zone"; do
  [[ -z $(txt "$name") ]] || fail "a record remains at $name: $(txt "$name")"
done
grep -qF "$secret" "$WORK/srv.log" && fail "the TSIG secret was logged"
echo PASS
