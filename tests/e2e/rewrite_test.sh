#!/usr/bin/env bash
# Rewrites in an Orvakfile site run with `orvak run`: rewrite, method, uri
# (strip_prefix, query), handle_path and try_files change the request that
# the handlers after them see, and file_server serves the rewritten path;
# error routes see the request as it came in.
#   tests/e2e/rewrite_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
[[ -n $port ]] || fail "no free port"

# The site root is the working directory, Orvakfile included.
mkdir -p docs
printf 'target' >target.txt
printf 'page html' >page.html
printf 'docs index' >docs/index.html

cat >Orvakfile <<EOF
http://127.0.0.1:$port {
	bind 127.0.0.1
	root * $WORK
	method /m PUT
	rewrite /r /target.txt
	uri /strip/* strip_prefix /strip
	@q path /q
	uri @q query {
		+added yes
		-drop
	}
	try_files {path} {path}.html
	handle_path /api/* {
		respond "api {path} from {http.request.orig_uri.path}"
	}
	respond /m "method {method}"
	respond /q "query {query}"
	rewrite /broken /gone
	error /gone 500
	handle_errors {
		respond "{uri} was {http.request.orig_uri}"
	}
	file_server
}
EOF

"$ORVAK" adapt --config Orvakfile >adapted.json 2>adapt.log || fail "adapt: $(cat adapt.log)"
/usr/bin/python3 - adapted.json <<'EOF' || fail "adapted JSON: $(cat adapted.json)"
import json, sys
text = json.dumps(json.load(open(sys.argv[1])))
for want in ['"handler": "rewrite"', '"strip_path_prefix": "/api"', '"try_files": ["{http.request.uri.path}"',
             '"hide": ["./Orvakfile"]']:
    assert want in text, want
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/"

# path | status | body
cases=(
  "/r|200|target"
  "/target.txt|200|target"
  "/strip/target.txt|200|target"
  "/q?drop=1&keep=a%20b|200|query added=yes&keep=a+b"
  "/m|200|method PUT"
  "/page|200|page html"
  "/api/users|200|api /users from /api/users"
  "/docs/|200|docs index"
  "/Orvakfile|404|"
  "/nope|404|"
  "/broken|500|/broken was /broken"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path want_code want_body <<<"$c"
  code=$(curl -s -o body.txt -w '%{http_code}' "http://127.0.0.1:$port$path")
  [[ $code == "$want_code" ]] || fail "$path: status $code, want $want_code"
  [[ -z $want_body || $(cat body.txt) == "$want_body" ]] || fail "$path: body '$(cat body.txt)', want '$want_body'"
done

kill -INT "$pid"
wait_exit "$pid" 20
[[ $status -eq 0 ]] || fail "exit status after an interrupt: $status"

# Broken rewrites: adapt fails and names the file, the line and the problem.
cases=(
  $':8080 {\n\trewrite\n}|too few arguments; must have at least a rewrite URI, at Orvakfile:2'
  $':8080 {\n\turi frobnicate\n}|unrecognized URI manipulation \'frobnicate\', at Orvakfile:2'
  $':8080 {\n\thandle_path api/* {\n\t\trespond ok\n\t}\n}|path matcher must begin with \'/\', got api/*, at Orvakfile:2'
)
expect_adapt_errors "${cases[@]}"

echo PASS
