#!/usr/bin/env bash
# Expression matchers with curl: routes whose expressions read the path,
# header fields, the query and the remote address, and call other matchers
# as functions; evaluation errors (a value of a type no overload takes, also
# where constant folding meets it) go to the error routes and the log; a bad
# expression fails the config load.
#   tests/e2e/expression_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
base="http://127.0.0.1:$port"
eport=$(free_port)
ebase="http://127.0.0.1:$eport"

# route NAME EXPR: a route answering NAME when the expression (JSON string
# contents) holds.
route() { printf '{"match":[{"expression":"%s"}],"handle":[{"handler":"static_response","body":"%s"}]},' "$2" "$1"; }

routes=$(
  route path "{http.request.uri.path} == '/exact'"
  route prefix "{http.request.uri.path}.startsWith('/api/') && method('GET', 'HEAD')"
  route header "header({'X-Mode': ['beta', 'gamma']}) && path('/h')"
  route header-ph "{http.request.header.X-Token}.matches('^t[0-9]+$') && path('/t')"
  route query "{http.request.uri.query.n} != '' && int({http.request.uri.query.n}) * 2 == 10"
  route remote "remote_ip('127.0.0.0/8') && path('/ip')"
  route not-remote "!remote_ip('127.0.0.0/8') && path('/ip')"
  route host-ph "host({http.request.host}) && path('/host')"
  route regexp "path_regexp('^/users/[0-9]+$') && {http.request.uri.path}.split('/').size() == 3"
  printf '{"handle":[{"handler":"static_response","body":"fallback"}]}'
)

# On "e", every request meets an evaluation error: the port placeholder is
# an int, which startsWith does not take; /fold divides a folded dyn list.
eroutes=$(
  route fold "path('/fold') && dyn([1]) / 1 == 0"
  route port "{http.request.port}.startsWith('80')"
  printf '{"handle":[{"handler":"static_response","body":"fallback"}]}'
)

cat >config.json <<EOF2
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "routes":[$routes]},
  "e":{"listen":["127.0.0.1:$eport"],"automatic_https":{"disable":true},"routes":[$eroutes],
   "errors":{"routes":[{"handle":[{"handler":"static_response","body":"error: {http.error}\n"}]}]}}}}}}
EOF2

"$ORVAK" validate --config config.json >validate.out 2>validate.log || fail "validate: exit $? $(cat validate.log)"

start srv run --config config.json
srv_pid=$pid
deadline=$((SECONDS + 20))
until curl -s -o /dev/null "$base/"; do
  ((SECONDS < deadline)) || fail "nothing answers on $port"
  alive "$srv_pid" || fail "orvak exited"
  sleep 0.1
done

cases=(
  "path|$base/exact"
  "fallback|$base/exact/"
  "prefix|$base/api/x"
  "fallback|-X POST $base/api/x"
  "header|-H X-Mode:gamma $base/h"
  "fallback|-H X-Mode:delta $base/h"
  "header-ph|-H X-Token:t42 $base/t"
  "fallback|-H X-Token:x42 $base/t"
  "query|$base/q?n=5"
  "fallback|$base/q?n=4"
  "remote|$base/ip"
  "host-ph|-H Host:any.example $base/host"
  "regexp|$base/users/42"
  "fallback|$base/users/4x"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  read -r -a args <<<"${c#*|}"
  got=$(curl -s --max-time 10 "${args[@]}")
  [[ $got == "$want" ]] || fail "curl ${args[*]}: got '$got', want '$want'"
done

# A placeholder that cannot convert is an evaluation error: the request
# fails rather than falling through to a later route.
code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 "$base/q?n=abc")
[[ $code == 500 ]] || fail "evaluation error: got status $code, want 500"

# Both requests on one connection: an evaluation error is an answer of the
# error routes, not a dropped connection.
out=$(curl -s --max-time 10 -w '%{num_connects}\n' "$ebase/x" "$ebase/fold")
want=$'error: no such overload: startsWith\n1\nerror: no such overload: _/_\n0'
[[ $out == "$want" ]] || fail "evaluation errors: got '$out', want '$want'"
grep -q '"msg":"evaluating expression","error":"no such overload: startsWith"' "$WORK/srv.log" ||
  fail "no log of the evaluation error: $(cat "$WORK/srv.log")"

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"

# Provisioning errors fail the load with the engine's message.
cat >bad.json <<EOF2
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "routes":[{"match":[{"expression":"{http.request.uri.path}"}],"handle":[{"handler":"static_response"}]}]}}}}}
EOF2
out=$("$ORVAK" run --config bad.json 2>&1)
[[ $? -ne 0 ]] || fail "bad expression loaded"
[[ $out == *"CEL request matcher expects return type of bool, not google.protobuf.Any"* ]] || fail "unexpected output: $out"
echo PASS
