#!/usr/bin/env bash
# Access logs of the http app with real clients: JSON lines that jq reads,
# with status, size, duration, bytes read, user ID and redacted credentials,
# routed to the loggers named per host.
#   tests/e2e/access_log_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v jq >/dev/null || { echo "SKIP: no jq"; exit 0; }

port=$(free_port)
cat >cfg.json <<EOF
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{
   "default":{"writer":{"output":"stdout"},"exclude":["http.log.access"]},
   "access":{"writer":{"output":"stderr"},"encoder":{"format":"json"},"include":["http.log.access"]}}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "logs":{"logger_names":{"*.named.test":["site",""]},"skip_hosts":["*.quiet.test"]},
   "routes":[
     {"match":[{"path":["/echo"]}],"handle":[{"handler":"static_response","body":"got {http.request.body}"}]},
     {"match":[{"path":["/id"]}],"handle":[{"handler":"static_response","body":"{http.request.uuid}"}]},
     {"match":[{"path":["/gone"]}],"handle":[{"handler":"static_response","status_code":502}]},
     {"handle":[{"handler":"vars","http.auth.user.id":"alice"},
                {"handler":"static_response","body":"hello","headers":{"Set-Cookie":["sid=1"]}}]}]}}}}}
EOF
start srv run --config cfg.json
wait_http -H 'Host: probe.quiet.test' "http://127.0.0.1:$port/"

# One access entry per request, in this order.
url="http://127.0.0.1:$port"
curl -s -o /dev/null -H 'Authorization: Basic c2VjcmV0' -H 'Cookie: a=1' -H 'X-Trace: t1' "$url/hello" ||
  fail "curl hello"
curl -s -o /dev/null --data-binary 'twelve bytes' -H 'Content-Type: text/plain' "$url/echo" || fail "curl echo"
# The body of a request to another route is never read, though the
# configuration uses the body placeholder.
curl -s -o /dev/null --data-binary 'unread body' "$url/unread" || fail "curl unread"
id=$(curl -s "$url/id") || fail "curl id"
curl -s -o /dev/null -H 'Host: www.named.test:8080' "$url/gone" || fail "curl gone"
curl -s -o /dev/null -H 'Host: a.quiet.test' "$url/skipped" || fail "curl skipped"
curl -s -o /dev/null -H 'X-Last: yes' "$url/last" || fail "curl last"

# The last request's entry marks the end of the log so far.
deadline=$((SECONDS + 20))
until grep -q '"uri":"/last"' srv.log; do
  ((SECONDS < deadline)) || fail "no entry for /last"
  sleep 0.1
done

# Every line of the log is JSON.
jq -e . srv.log >/dev/null || fail "a log line is not JSON: $(cat srv.log)"
jq -c 'select(.logger|startswith("http.log.access"))' srv.log >access.jsonl
count() { jq -s "[.[] | select($1)] | length" access.jsonl; }

[[ $(count '.request.uri=="/skipped"') == 0 ]] || fail "skipped host was logged"
[[ $(count 'true') == 7 ]] || fail "want 7 access entries (gone twice): $(cat access.jsonl)"

# check URI JQ-EXPR: the entry of URI satisfies the expression.
check() {
  jq -e -s --arg uri "$1" "[.[] | select(.request.uri==\$uri)] | first | $2" access.jsonl >/dev/null ||
    fail "$1: not ($2): $(jq -c --arg uri "$1" 'select(.request.uri==$uri)' access.jsonl)"
}

check /hello '.logger=="http.log.access" and .level=="info" and .msg=="handled request"'
check /hello '.status==200 and .size==5 and .bytes_read==0 and .user_id=="alice"'
check /hello '(.duration|type)=="number" and .duration>=0'
check /hello '.request.headers.Authorization==["REDACTED"] and .request.headers.Cookie==["REDACTED"]'
check /hello '.request.headers["X-Trace"]==["t1"] and .request.method=="GET" and .request.proto=="HTTP/1.1"'
check /hello '.request.remote_ip=="127.0.0.1" and (.request.remote_port|length)>0'
check /hello '.resp_headers["Set-Cookie"]==["REDACTED"] and .resp_headers.Server==["Orvak"]'
check /echo '.status==200 and .bytes_read==12 and .size==("got twelve bytes"|length)'
check /unread '.status==200 and .bytes_read==0 and (has("uuid")|not)'
# The request ID a handler used is in the entry.
check /id ".uuid==\"$id\" and (.uuid|length)==36"
check /gone '.level=="error" and .status==502 and .request.host=="www.named.test:8080"'
[[ $(jq -s -c '[.[] | select(.request.uri=="/gone") | .logger] | sort' access.jsonl) == \
   '["http.log.access","http.log.access.site"]' ]] || fail "loggers of /gone: $(cat access.jsonl)"

echo PASS
