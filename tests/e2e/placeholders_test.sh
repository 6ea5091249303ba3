#!/usr/bin/env bash
# The http.* placeholders through a real server: a static_response body
# echoes every request and response placeholder, one "name=value" per line,
# for curl requests with a query, repeated headers, cookies and an escaped
# path, over HTTP/1.1 and h2c; a request body large enough to arrive in
# many reads; error routes; and the shutdown placeholders during a shutdown delay.
#   tests/e2e/placeholders_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

names=(
  http.request.body http.request.body_base64 http.request.duration http.request.duration_ms
  http.request.host http.request.hostport http.request.port
  http.request.host.labels.0 http.request.host.labels.1 http.request.host.labels.3 http.request.host.labels.x
  http.request.local http.request.local.host http.request.local.port
  http.request.method http.request.orig_method http.request.proto http.request.scheme
  http.request.remote http.request.remote.host http.request.remote.port
  http.request.remote.host/24 "http.request.remote.host/8,64" http.request.remote.host/x
  http.request.uri http.request.uri_escaped http.request.uri.path http.request.uri.path_escaped
  http.request.uri.path.dir http.request.uri.path.file http.request.uri.path.file.base http.request.uri.path.file.ext
  http.request.uri.path.0 http.request.uri.path.1 http.request.uri.path.3 http.request.uri.path.4
  http.request.uri.path.-1
  http.request.uri.query http.request.uri.prefixed_query http.request.uri.query_escaped
  http.request.uri.query.a http.request.uri.query.b http.request.uri.query.c
  http.request.orig_uri http.request.orig_uri.path http.request.orig_uri.path.dir http.request.orig_uri.path.file
  http.request.orig_uri.query http.request.orig_uri.prefixed_query http.request.orig_uri.path.0
  http.request.header.x-forwarded-for http.request.header.Host
  http.request.cookie.session http.request.cookie.missing
  http.request.uuid http.vars.uuid http.vars.start_time http.vars.client_ip http.vars.nope
  http.response.header.Server http.response.header.X-Set
  http.shutting_down http.time_until_shutdown
  http.request.tls.version
)
echo_body=""
for n in "${names[@]}"; do echo_body+="$n={$n}\\n"; done

admin_port=$(free_port)
port=$(free_port)
big_port=$(free_port)
err_port=$(free_port)
down_port=$(free_port)

# config WITH_DOWN: the servers; the "down" server only with WITH_DOWN=1.
config() {
  local down=""
  if [[ $1 == 1 ]]; then
    down=$(printf ',"down":{"listen":["127.0.0.1:%s"],"routes":[{"handle":[{"handler":"static_response",
      "body":"{http.shutting_down} {http.time_until_shutdown}"}]}]}' "$down_port")
  fi
  printf '{"admin":{"config":{"persist":false},"listen":"127.0.0.1:%s"},"apps":{"http":{"http_port":%s,
    "shutdown_delay":"4s","servers":{
      "echo":{"listen":["127.0.0.1:%s"],"routes":[{"handle":[{"handler":"static_response",
        "headers":{"X-Set":["set-by-route"]},"body":"%s"}]}]},
      "big":{"listen":["127.0.0.1:%s"],"routes":[{"handle":[{"handler":"static_response",
        "body":"{http.request.body}"}]}]},
      "err":{"listen":["127.0.0.1:%s"],
        "routes":[{"handle":[{"handler":"error","status_code":404,"error":"no such thing"}]}],
        "errors":{"routes":[{"handle":[{"handler":"static_response",
          "body":"{http.error.status_code}|{http.error.message}|{http.request.uri}|{http.request.method}|{http.request.uri.query.k}"}]}]}}
      %s}}}}' \
    "$admin_port" "$port" "$port" "$echo_body" "$big_port" "$err_port" "$down"
}

config 1 >one.json
start srv run --config one.json
srv_pid=$pid
wait_http "http://127.0.0.1:$port/"

declare -A got
# fetch CURL_ARGS...: fills `got` from the echo server's answer.
fetch() {
  curl -s -o echo.txt "$@" || fail "curl $*"
  got=()
  local line
  while IFS= read -r line; do
    got[${line%%=*}]=${line#*=}
  done <echo.txt
  ((${#got[@]} == ${#names[@]})) || fail "echo has ${#got[@]} lines, not ${#names[@]}: $(cat echo.txt)"
}

# check NAME WANT: exact; checkre NAME REGEX: a full match.
check() { [[ ${got[$1]-<none>} == "$2" ]] || fail "$1: got '${got[$1]-<none>}', want '$2'"; }
checkre() { [[ ${got[$1]-<none>} =~ ^$2$ ]] || fail "$1: got '${got[$1]-<none>}', want /$2/"; }

target="/es%20c/a%2Fb/f.tar.gz?a=1&a=2&b="
req=(-H 'Host: a.B.c:8443' -H 'X-Forwarded-For: 198.51.100.1' -H 'X-Forwarded-For: 198.51.100.2'
  -H 'Cookie: a=1; Session="xyz"' -H 'Cookie: session=later')
uuid_re='[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}'

# HTTP/1.1 with a body, h2c without one.
for proto in 1.1 2; do
  if [[ $proto == 1.1 ]]; then
    fetch -X POST --data-binary 'hi there' "${req[@]}" "http://127.0.0.1:$port$target"
    method=POST body='hi there' body64=aGkgdGhlcmU=
  else
    fetch --http2-prior-knowledge "${req[@]}" "http://127.0.0.1:$port$target"
    method=GET body='' body64=''
  fi
  want=(
    "http.request.body|$body"
    "http.request.body_base64|$body64"
    "http.request.host|a.B.c"
    "http.request.hostport|a.B.c:8443"
    "http.request.port|8443"
    "http.request.host.labels.0|c"
    "http.request.host.labels.1|b"
    "http.request.host.labels.3|"
    "http.request.host.labels.x|{http.request.host.labels.x}"
    "http.request.local|127.0.0.1:$port"
    "http.request.local.host|127.0.0.1"
    "http.request.local.port|$port"
    "http.request.method|$method"
    "http.request.orig_method|$method"
    "http.request.proto|HTTP/$([[ $proto == 2 ]] && echo 2.0 || echo 1.1)"
    "http.request.scheme|http"
    "http.request.remote.host|127.0.0.1"
    "http.request.remote.host/24|127.0.0.0/24"
    "http.request.remote.host/8,64|127.0.0.0/8"
    "http.request.remote.host/x|"
    "http.request.uri|$target"
    "http.request.uri_escaped|%2Fes%2520c%2Fa%252Fb%2Ff.tar.gz%3Fa%3D1%26a%3D2%26b%3D"
    "http.request.uri.path|/es c/a/b/f.tar.gz"
    "http.request.uri.path_escaped|%2Fes+c%2Fa%2Fb%2Ff.tar.gz"
    "http.request.uri.path.dir|/es c/a/b/"
    "http.request.uri.path.file|f.tar.gz"
    "http.request.uri.path.file.base|f.tar"
    "http.request.uri.path.file.ext|.gz"
    "http.request.uri.path.0|es c"
    "http.request.uri.path.1|a"
    "http.request.uri.path.3|f.tar.gz"
    "http.request.uri.path.4|"
    "http.request.uri.path.-1|{http.request.uri.path.-1}"
    "http.request.uri.query|a=1&a=2&b="
    "http.request.uri.prefixed_query|?a=1&a=2&b="
    "http.request.uri.query_escaped|a%3D1%26a%3D2%26b%3D"
    "http.request.uri.query.a|1,2"
    "http.request.uri.query.b|"
    "http.request.uri.query.c|"
    "http.request.orig_uri|$target"
    "http.request.orig_uri.path|/es c/a/b/f.tar.gz"
    "http.request.orig_uri.path.dir|/es c/a/b/"
    "http.request.orig_uri.path.file|f.tar.gz"
    "http.request.orig_uri.query|a=1&a=2&b="
    "http.request.orig_uri.prefixed_query|?a=1&a=2&b="
    "http.request.orig_uri.path.0|es c"
    "http.request.header.x-forwarded-for|198.51.100.1,198.51.100.2"
    "http.request.header.Host|"
    "http.request.cookie.session|xyz"
    "http.request.cookie.missing|{http.request.cookie.missing}"
    "http.vars.client_ip|127.0.0.1"
    "http.vars.nope|"
    "http.response.header.Server|Orvak"
    "http.response.header.X-Set|set-by-route"
    "http.shutting_down|false"
    "http.time_until_shutdown|"
    "http.request.tls.version|{http.request.tls.version}"
  )
  for w in "${want[@]}"; do check "${w%%|*}" "${w#*|}"; done
  checkre http.request.remote '127\.0\.0\.1:[0-9]+'
  checkre http.request.remote.port '[0-9]+'
  check http.request.remote "127.0.0.1:${got[http.request.remote.port]}"
  checkre http.request.duration '[0-9.]+(ns|µs|ms|s)'
  checkre http.request.duration_ms '[0-9]+(\.[0-9]+)?'
  checkre http.request.uuid "$uuid_re"
  check http.vars.uuid "${got[http.request.uuid]}"
  checkre http.vars.start_time '[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ .*'
  [[ $proto == 1.1 ]] && first_uuid=${got[http.request.uuid]}
done
[[ ${got[http.request.uuid]} != "$first_uuid" ]] || fail "two requests share the ID $first_uuid"

# A body in many reads (and behind 100-continue, and over h2c): read whole
# by the placeholder.
head -c 300000 /dev/urandom | base64 -w 0 >big.txt
for args in "" "-H Expect:100-continue" "--http2-prior-knowledge"; do
  # shellcheck disable=SC2086
  curl -s $args --data-binary @big.txt -o big.out "http://127.0.0.1:$big_port/" || fail "big body $args"
  cmp -s big.txt big.out || fail "big body $args: $(stat -c %s big.out) bytes back of $(stat -c %s big.txt)"
done
# Past 1 MiB the placeholder gives the first MiB; the little that is left
# the server drains.
head -c 870000 /dev/urandom | base64 -w 0 >huge.txt
for args in "" "--http2-prior-knowledge"; do
  # shellcheck disable=SC2086
  curl -s --max-time 20 $args --data-binary @huge.txt -o huge.out "http://127.0.0.1:$big_port/" || fail "huge body $args"
  cmp -s <(head -c 1048576 huge.txt) huge.out || fail "huge body $args: $(stat -c %s huge.out) bytes back"
done

# Error routes: the error values, and the request as received.
[[ $(curl -s "http://127.0.0.1:$err_port/x?k=v") == "404|no such thing|/x?k=v|GET|v" ]] ||
  fail "error route: $(curl -s "http://127.0.0.1:$err_port/x?k=v")"

# The shutdown placeholders: a reload without the "down" server closes its
# listener after the shutdown delay, during which it still answers.
[[ $(curl -s "http://127.0.0.1:$down_port/") == "false " ]] || fail "before shutdown: $(curl -s "http://127.0.0.1:$down_port/")"
config 0 >two.json
curl -s -o load.out -X POST -H 'Content-Type: application/json' --data-binary @two.json \
  "http://127.0.0.1:$admin_port/load" &
load_pid=$!
STARTED+=("$load_pid")
deadline=$((SECONDS + 20))
answer=""
while ((SECONDS < deadline)); do
  answer=$(curl -s "http://127.0.0.1:$down_port/")
  [[ $answer == true* ]] && break
  sleep 0.1
done
[[ $answer =~ ^true\ [0-9.]+(ms|s)$ ]] || fail "during the shutdown delay: '$answer'"
wait_exit "$load_pid" 30
[[ $status -eq 0 ]] || fail "reload: curl status $status"

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
