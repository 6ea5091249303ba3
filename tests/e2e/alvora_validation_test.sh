#!/usr/bin/env bash
# The commercial CA's HTTP file validation through the real server: a
# process whose policy for a.test uses the `alvora` issuer answers the CA's
# file requests from the validation record in the shared storage, before
# any route; requests that are not the file's go on to the routes or get
# 404. The API key (given through the environment) shows in no output.
#   tests/e2e/alvora_validation_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
store="$WORK/store"
export ALVORA_TEST_KEY="e2e-secret-access-key-7731"

mkdir -p "$store/alvora/challenge_tokens"
cat >"$store/alvora/challenge_tokens/a.test.json" <<'JSON'
{"url":"http://a.test/.well-known/pki-validation/ABC123.txt","token":"first line\nsecond line","identifier":{"value":"a.test"}}
JSON

cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{
  "tls":{"automation":{"policies":[{"subjects":["a.test","b.test"],
    "issuers":[{"module":"alvora","api_key":"{env.ALVORA_TEST_KEY}","validity_days":90}]}]}},
  "http":{"servers":{"plain":{"listen":["127.0.0.1:$http_port"],
    "routes":[{"handle":[{"handler":"static_response","body":"route"}]}]}}}}}
JSON
start holder run --config config.json
wait_http "http://127.0.0.1:$http_port/"

# check DESCRIPTION WANT-STATUS WANT-BODY CURL-ARGS...: one request; an
# empty WANT-BODY skips the body check.
check() {
  local what=$1 want_status=$2 want_body=$3
  shift 3
  local out status body
  out=$(curl -s --max-time 10 -w '\n%{http_code}' "$@") || fail "$what: curl failed"
  status=${out##*$'\n'}
  body=${out%$'\n'*}
  [[ $status == "$want_status" ]] || fail "$what: status $status, want $want_status (body '$body')"
  [[ -z $want_body || $body == "$want_body" ]] || fail "$what: body '$body', want '$want_body'"
}

base="http://127.0.0.1:$http_port"
check "the file" 200 $'first line\nsecond line' -H "Host: a.test" "$base/.well-known/pki-validation/ABC123.txt"
check "the file, port in Host" 200 $'first line\nsecond line' -H "Host: a.test:$http_port" \
  "$base/.well-known/pki-validation/ABC123.txt"
check "another file of a.test" 404 "" -H "Host: a.test" "$base/.well-known/pki-validation/OTHER.txt"
check "a name without a record" 200 "route" -H "Host: b.test" "$base/.well-known/pki-validation/ABC123.txt"
check "not a GET" 200 "route" -X POST -H "Host: a.test" "$base/.well-known/pki-validation/ABC123.txt"
check "outside the validation path" 200 "route" -H "Host: a.test" "$base/ABC123.txt"

ctype=$(curl -s -o /dev/null -w '%{content_type}' -H "Host: a.test" "$base/.well-known/pki-validation/ABC123.txt")
[[ $ctype == text/plain* ]] || fail "content type '$ctype'"
grep -q "served HTTP validation credential" holder.log || fail "no log of the served file"
grep -q "looking up info for HTTP validation" holder.log || fail "no warning for the name without a record"
if grep -qF "$ALVORA_TEST_KEY" holder.log holder.out; then
  fail "the API key is in the output"
fi
echo "PASS"
