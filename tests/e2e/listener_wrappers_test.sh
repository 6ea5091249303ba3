#!/usr/bin/env bash
# Listener wrappers with curl: PROXY headers under the allow list and the
# fallback policies, the redirect of plain HTTP, and listeners of one HTTP
# version that close connections of the other.
#   tests/e2e/listener_wrappers_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
allowed=$(free_port)   # loopback allowed: its headers are used
ignored=$(free_port)   # loopback in no list: the default policy
required=$(free_port)  # loopback in no list, fallback REQUIRE
redirect=$(free_port)
h1=$(free_port)   # protocols h1
h2c=$(free_port)  # protocols h2c

# server NAME PORT WRAPPERS [MEMBERS]
server() {
  printf '"%s":{"listen":["127.0.0.1:%s"],"automatic_https":{"disable":true},"listener_wrappers":%s,%s
    "routes":[{"handle":[{"handler":"static_response","body":"%s"}]}]}' "$1" "$2" "$3" "${4:-}" "$1"
}
cat >config.json <<EOF
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},"apps":{"http":{"servers":{
  $(server allowed "$allowed" '[{"wrapper":"proxy_protocol","allow":["127.0.0.1/32"]}]'),
  $(server ignored "$ignored" '[{"wrapper":"proxy_protocol","allow":["10.0.0.0/8"]}]'),
  $(server required "$required" '[{"wrapper":"proxy_protocol","allow":["10.0.0.0/8"],"fallback_policy":"require"}]'),
  $(server redirect "$redirect" '[{"wrapper":"http_redirect"},{"wrapper":"tls"}]'),
  $(server h1 "$h1" '[]' '"protocols":["h1"],'),
  $(server h2c "$h2c" '[]' '"protocols":["h2c"],')
}}}}
EOF

start srv run --config config.json
srv_pid=$pid
deadline=$((SECONDS + 20))
until curl -s -o /dev/null "http://127.0.0.1:$allowed/"; do
  ((SECONDS < deadline)) || fail "nothing answers on $allowed"
  alive "$srv_pid" || fail "orvak exited"
  sleep 0.1
done

# get PORT CURL-ARGS...: "<status> <body>", or "refused <curl exit status>".
get() {
  local port=$1 out rc
  shift
  out=$(curl -s --noproxy '*' --max-time 10 -w ' %{http_code}' "$@" "http://127.0.0.1:$port/")
  rc=$?
  if ((rc != 0)); then echo "refused $rc"; else echo "${out##* } ${out% *}"; fi
}

while read -r port args want; do
  # shellcheck disable=SC2086
  got=$(get "$port" $args)
  [[ $got == "$want"* ]] || fail "port $port with '$args': got '$got', want '$want'"
done <<EOF
$allowed --haproxy-protocol 200 allowed
$allowed --http1.1 200 allowed
$ignored --haproxy-protocol 200 ignored
$ignored --http1.1 200 ignored
$required --haproxy-protocol 200 required
$required --http1.1 refused
$h1 --http1.1 200 h1
$h1 --http2-prior-knowledge refused
$h2c --http2-prior-knowledge 200 h2c
$h2c --http1.1 refused
EOF

# Each refused connection is logged on the http logger, at debug.
for msg in "h2/h2c connection detected, but h2/h2c is not enabled" "h1 connection detected, but h1 is not enabled"; do
  wait_log srv "$msg" 5
  line=$(grep -F -- "$msg" "$WORK/srv.log" | head -1)
  [[ $line == *'"level":"debug"'* && $line == *'"logger":"http"'* ]] || fail "log line: $line"
done

# Plain HTTP where TLS is expected: a redirect to the same host and target.
curl -s --noproxy '*' --max-time 10 -D head.txt -o body.txt -H 'Host: example.com:8443' \
  "http://127.0.0.1:$redirect/a?b=1" || fail "redirect: curl status $?"
tr -d '\r' <head.txt >head.lf
[[ $(head -1 head.lf) == "HTTP/1.0 308 Permanent Redirect" ]] || fail "redirect status: $(cat head.lf)"
grep -qx 'Location: https://example.com:8443/a?b=1' head.lf || fail "redirect location: $(cat head.lf)"
[[ ! -s body.txt ]] || fail "redirect body: $(cat body.txt)"

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
