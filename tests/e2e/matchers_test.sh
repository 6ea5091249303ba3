#!/usr/bin/env bash
# Request matchers with real clients: one server of many routes, each
# answering its own name, and curl requests that check which route answered.
#   tests/e2e/matchers_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
base="http://127.0.0.1:$port"

# route NAME MATCH: a route answering NAME (placeholders allowed) when the
# matcher set MATCH holds.
route() { printf '{"match":[%s],"handle":[{"handler":"static_response","body":"%s"}]},' "$2" "$1"; }

routes=$(
  route idn '{"host":["bücher.example"]}'
  route wildcard '{"host":["*.wild.example"]}'
  route placeholder-host '{"host":["www.{env.MATCHERS_TEST_HOST}"],"path":["/ph"]}'
  route escaped '{"path":["/files/a%2Fb"]}'
  route decoded '{"path":["/files/a/b"]}'
  route raw-wildcard '{"path":["/raw/%*/end"]}'
  route glob '{"path":["/glob/*.txt"]}'
  route class '{"path":["/class/[0-9][0-9]"]}'
  route prefix '{"path":["/pre/*"]}'
  route suffix '{"path":["*.PHP"]}'
  route contains '{"path":["*/inner/*"]}'
  route exact '{"path":["/Exact"]}'
  route 'user {http.regexp.user.id} {http.regexp.1}' '{"path_regexp":{"name":"user","pattern":"^/users/(?P<id>[0-9]+)$"}}'
  route 'token {http.regexp.tok.1} on {http.regexp.area.0}' \
    '{"path_regexp":{"name":"area","pattern":"^/api/[a-z]+$"},"header_regexp":{"X-Token":{"name":"tok","pattern":"^Bearer (\\w+)$"}}}'
  route not-get-nor-skip '{"path":["/not/*"],"not":[{"method":["GET"]},{"header":{"X-Skip":[]}}]}'
  route not-both '{"path":["/notboth"],"not":[{"method":["GET"],"query":{"v":["1"]}}]}'
  route query '{"path":["/search"],"query":{"q":["*"],"lang":["en","de"]}}'
  route empty-query '{"path":["/bare"],"query":{}}'
  route method '{"path":["/m"],"method":["PUT","PATCH"]}'
  route header '{"path":["/h"],"header":{"X-Mode":["*beta*"],"X-Off":null}}'
  route h2 '{"path":["/proto"],"protocol":"http/2"}'
  route h1 '{"path":["/proto"],"protocol":"http/1.1"}'
  route tls '{"path":["/tls"],"tls":{}}'
  printf '{"handle":[{"handler":"static_response","body":"fallback"}]}'
)

cat >config.json <<EOF
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "routes":[$routes]}}}}}
EOF

export MATCHERS_TEST_HOST=chosen.example
start srv run --config config.json
srv_pid=$pid
deadline=$((SECONDS + 20))
until curl -s -o /dev/null "$base/"; do
  ((SECONDS < deadline)) || fail "nothing answers on $port"
  alive "$srv_pid" || fail "orvak exited"
  sleep 0.1
done

# Each case: the route's answer, then curl's arguments.
cases=(
  "idn|-H Host:xn--bcher-kva.example $base/"
  "idn|-H Host:XN--BCHER-KVA.EXAMPLE:$port $base/"
  "wildcard|-H Host:a.wild.example $base/"
  "wildcard|-H Host:A.WILD.EXAMPLE $base/"
  "fallback|-H Host:a.b.wild.example $base/"
  "fallback|-H Host:wild.example $base/"
  "placeholder-host|-H Host:www.chosen.example $base/ph"
  "fallback|-H Host:chosen.example $base/ph"
  "escaped|--path-as-is $base/files/a%2Fb"
  "escaped|--path-as-is $base/files/a%2fb"
  "decoded|$base/files/a/b"
  "decoded|$base/FILES/A/B"
  "raw-wildcard|--path-as-is $base/raw/x%2Fy/end"
  "fallback|--path-as-is $base/raw/x/y/end"
  "glob|$base/glob/notes.TXT"
  "fallback|$base/glob/dir/notes.txt"
  "class|$base/class/42"
  "fallback|$base/class/4x"
  "prefix|$base/pre/a/b"
  "fallback|$base/pre"
  "suffix|$base/site/index.php"
  "contains|$base/x/INNER/y"
  "exact|$base/exact"
  "exact|$base/exact."
  "exact|--path-as-is $base/a/../exact"
  "exact|--path-as-is $base//exact"
  "user 42 42|$base/users/42"
  "fallback|$base/users/4x2"
  "token abc on /api/things|-H X-Token:Bearer%20abc $base/api/things"
  "fallback|-H X-Token:Basic%20abc $base/api/things"
  "not-get-nor-skip|-X POST $base/not/x"
  "fallback|$base/not/x"
  "fallback|-X POST -H X-Skip; $base/not/x"
  "not-both|$base/notboth?v=2"
  "not-both|-X POST $base/notboth?v=1"
  "fallback|$base/notboth?v=1"
  "query|$base/search?q=&lang=de"
  "query|$base/search?lang=fr&q=x&lang=en"
  "fallback|$base/search?q=x&lang=fr"
  "fallback|$base/search?q=x&lang=en;a=1"
  "empty-query|$base/bare"
  "empty-query|$base/bare?"
  "fallback|$base/bare?a=1"
  "method|-X PATCH $base/m"
  "fallback|-X put $base/m"
  "header|-H X-Mode:the-beta-one $base/h"
  "fallback|-H X-Mode:the-BETA-one $base/h"
  "fallback|-H X-Mode:beta -H X-Off:1 $base/h"
  "h2|--http2-prior-knowledge $base/proto"
  "h1|--http1.1 $base/proto"
  "fallback|$base/tls"
)
for c in "${cases[@]}"; do
  want=${c%%|*}
  # A %20 in an argument stands for a space inside a header value.
  read -r -a args <<<"${c#*|}"
  for i in "${!args[@]}"; do args[i]=${args[i]//%20/ }; done
  got=$(curl -s --max-time 10 "${args[@]}")
  [[ $got == "$want" ]] || fail "curl ${args[*]}: got '$got', want '$want'"
done

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
