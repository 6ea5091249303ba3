#!/usr/bin/env bash
# The PKI admin endpoints against the real executable: an unconfigured
# default authority is created on first demand (once, even when the first
# two requests race), its certificates chain for openssl, keys are never
# served, and bad paths and methods get their statuses.
#   tests/e2e/pki_admin_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

PY=/usr/bin/python3
cd "$WORK" || exit 1

admin_port=$(free_port)
admin="127.0.0.1:$admin_port"
store="$WORK/store"

cat >config.json <<EOF2
{"admin":{"config":{"persist":false},"listen":"$admin"},
 "storage":{"module":"file_system","root":"$store"}}
EOF2
start srv run --config config.json
srv_pid=$pid
wait_http "http://$admin/config/"

# Two first requests at once: both see the one stored root.
curl -s -o race1.json "http://$admin/pki/ca/local" &
c1=$!
curl -s -o race2.json "http://$admin/pki/ca/local" &
c2=$!
wait "$c1" "$c2"
[[ -f "$store/pki/authorities/local/root.crt" ]] || fail "no root in storage"
for f in race1.json race2.json; do
  $PY - "$f" "$store/pki/authorities/local/root.crt" <<'PYEOF' || fail "$f: $(cat "$f")"
import json, sys
info = json.load(open(sys.argv[1]))
stored = open(sys.argv[2]).read()
assert list(info) == ["id", "name", "root_common_name", "intermediate_common_name",
                      "root_certificate", "intermediate_certificate"], list(info)
assert info["id"] == "local" and info["name"] == "Orvak Local Authority", info
assert info["root_common_name"].startswith("Orvak Local Authority - ") and info["root_common_name"].endswith(" ECC Root")
assert info["intermediate_common_name"] == "Orvak Local Authority - ECC Intermediate"
assert info["root_certificate"] == stored, "served root differs from the stored one"
PYEOF
done

curl -s -D certs.head -o chain.pem "http://$admin/pki/ca/local/certificates"
grep -qi '^Content-Type: application/pem-certificate-chain' certs.head || fail "certificates type: $(cat certs.head)"
grep -q 'PRIVATE KEY' chain.pem race1.json && fail "a key was served"
# The chain is the intermediate, then the root.
awk '/BEGIN CERT/{n++} {print > ("part" n ".pem")}' chain.pem
[[ -f part1.pem && -f part2.pem && ! -f part3.pem ]] || fail "want two certificates, have: $(grep -c BEGIN chain.pem)"
cmp -s part2.pem "$store/pki/authorities/local/root.crt" || fail "second certificate is not the root"
openssl x509 -noout -text -in part1.pem >inter.txt 2>&1 || fail "intermediate: $(cat inter.txt)"
openssl verify -CAfile part2.pem part1.pem >verify.txt 2>&1 || fail "verify: $(cat verify.txt)"

# status PATH [METHOD]: the answer's status code.
status() { curl -s -o body.txt -w '%{http_code}' -X "${2:-GET}" "http://$admin$1"; }
[[ $(status /pki/ca/nope) == 404 ]] || fail "unknown CA: $(cat body.txt)"
grep -q 'no certificate authority configured with id: nope' body.txt || fail "unknown CA body: $(cat body.txt)"
[[ $(status /pki/ca/local POST) == 405 ]] || fail "POST: $(cat body.txt)"
[[ $(status /pki/ca/local/keys) == 404 ]] || fail "unknown resource: $(cat body.txt)"
grep -q 'resource not found: /pki/ca/local/keys' body.txt || fail "unknown resource body: $(cat body.txt)"
[[ $(status /pki/ca/) == 404 ]] || fail "empty ID: $(cat body.txt)"

# A configured authority is served from the app, not created anew.
cat >config2.json <<EOF2
{"admin":{"config":{"persist":false},"listen":"$admin"},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{"pki":{"certificate_authorities":{"mine":{"name":"Mine","install_trust":false}}}}}
EOF2
curl -s -o load.txt -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @config2.json \
  "http://$admin/load" | grep -q 200 || fail "load: $(cat load.txt)"
[[ $(status /pki/ca/mine) == 200 ]] || fail "configured CA: $(cat body.txt)"
$PY -c 'import json,sys; i=json.load(open("body.txt")); assert i["id"]=="mine" and i["name"]=="Mine", i' ||
  fail "configured CA body: $(cat body.txt)"
[[ -f "$store/pki/authorities/mine/intermediate.crt" ]] || fail "configured CA not stored"
grep -q 'root certificate trust store installation disabled' "$WORK/srv.log" || fail "start did not run: $(cat "$WORK/srv.log")"

# The running maintenance does not hold the process up at stop.
curl -s -o /dev/null -X POST "http://$admin/stop"
wait_exit "$srv_pid" 20
[[ $status -eq 0 ]] || fail "exit status $status: $(tail -5 "$WORK/srv.log")"
grep -q 'PRIVATE KEY' "$WORK/srv.log" && fail "a key was logged"
echo PASS
