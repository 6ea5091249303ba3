#!/usr/bin/env bash
# Storage cleaning with two instances sharing one file storage: an expired
# certificate (long past the grace period) goes with its key, metadata and
# site folder, a certificate still within the grace period stays, a staple
# that does not parse goes; only one instance cleans, the other finds the
# last-clean record and skips, and the record names the cleaner.
#   tests/e2e/storage_clean_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

store="$WORK/shared"
mkdir -p ca/new
: >ca/index.txt
echo 1000 >ca/serial
cat >ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $WORK/ca
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
certificate = $WORK/ca.crt
private_key = $WORK/ca.key
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 -subj "/CN=Clean CA" \
  -keyout ca.key -out ca.crt 2>/dev/null || fail "making the CA"
# site NAME START END: a stored certificate for NAME valid between the dates.
site() {
  local dir="$store/certificates/some-ca/$1"
  mkdir -p "$dir"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" -keyout "$dir/$1.key" \
    -out "$1.csr" 2>/dev/null || fail "request for $1"
  openssl ca -batch -config ca.cnf -startdate "$2" -enddate "$3" -in "$1.csr" -out "$1.pem" 2>"ca-$1.log" ||
    fail "signing $1: $(cat "ca-$1.log")"
  openssl x509 -in "$1.pem" >"$dir/$1.crt"
  echo '{"sans":["'"$1"'"]}' >"$dir/$1.json"
}
fmt() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
site old.test "$(fmt '-120 days')" "$(fmt '-30 days')"
site recent.test "$(fmt '-90 days')" "$(fmt '-5 days')"
mkdir -p "$store/ocsp"
echo "not a response" >"$store/ocsp/junk.test-123"

for n in 1 2; do
  port=$(free_port)
  cat >"config$n.json" <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{
  "tls":{"automation":{"storage_clean_interval":"24h"}},
  "http":{"servers":{"s":{"listen":["127.0.0.1:$port"],
    "routes":[{"handle":[{"handler":"static_response","body":"ok"}]}]}}}}}
JSON
done
start one run --config config1.json
one_pid=$pid
start two run --config config2.json
two_pid=$pid
wait_log one '"finished cleaning storage units"' 30
wait_log two '"finished cleaning storage units"' 30

cleaned=$(grep -l '"cleaning storage unit"' one.log two.log | wc -l)
[[ $cleaned == 1 ]] || fail "$cleaned instances cleaned, want 1"
skipped=$(grep -l '"storage cleaning happened too recently; skipping for now"' one.log two.log | wc -l)
[[ $skipped == 1 ]] || fail "$skipped instances skipped, want 1"

[[ -e $store/certificates/some-ca/old.test ]] && fail "the expired site is still there"
[[ -e $store/certificates/some-ca/recent.test/recent.test.crt ]] || fail "the site within its grace period is gone"
[[ -e $store/ocsp/junk.test-123 ]] && fail "the corrupt staple is still there"
grep -q '"timestamp":"' "$store/last_clean.json" || fail "no last-clean record: $(cat "$store/last_clean.json")"
grep -q '"instance_id":"' "$store/last_clean.json" || fail "the record names no instance"
echo PASS
