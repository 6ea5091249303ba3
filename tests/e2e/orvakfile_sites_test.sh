#!/usr/bin/env bash
# An Orvakfile site run with `orvak run`: the route directives (respond,
# redir, handle, route, invoke, named matchers, handle_errors, encode) answer
# as the adapted JSON says; `orvak adapt` of a broken Orvakfile names the file, the
# line and the problem.
#   tests/e2e/orvakfile_sites_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
[[ -n $port ]] || fail "no free port"
# Long enough for the encoder's minimum length.
long=$(printf 'compressible text %.0s' {1..60})

cat >Orvakfile <<EOF
&(named) {
	respond "named route" 202
}

http://127.0.0.1:$port {
	bind 127.0.0.1
	@api path /api/*
	handle @api {
		respond /api/ping "pong"
		respond "api {http.request.uri.path}"
	}
	route /r/* {
		respond /r/first "first"
		respond "second"
	}
	redir /old /new permanent
	invoke /named named
	error /fail "broken" 503
	handle_errors 5xx {
		respond "handled {http.error.status_code}"
	}
	handle_errors {
		respond "other error" 299
	}
	error /missing 404
	handle /z/* {
		encode gzip zstd
		respond "$long"
	}
	respond /new "new" 201
	respond "site"
}
EOF

# The adapted JSON holds what the answers below rely on.
"$ORVAK" adapt --config Orvakfile >adapted.json 2>adapt.log || fail "adapt: $(cat adapt.log)"
/usr/bin/python3 - "$port" adapted.json <<'EOF' || fail "adapted JSON: $(cat adapted.json)"
import json, sys
port, path = sys.argv[1], sys.argv[2]
cfg = json.load(open(path))
servers = cfg["apps"]["http"]["servers"]
assert len(servers) == 1, servers
srv = next(iter(servers.values()))
assert srv["listen"] == ["127.0.0.1:" + port], srv["listen"]
text = json.dumps(srv)
handlers = []
def walk(v):
    if isinstance(v, dict):
        if "handler" in v:
            handlers.append(v)
        for x in v.values():
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
walk(srv)
names = {h["handler"] for h in handlers}
assert {"subroute", "static_response", "error", "invoke", "encode"} <= names, names
assert any(h.get("status_code") == 301 and h.get("headers", {}).get("Location") == ["/new"] for h in handlers)
assert any(h["handler"] == "invoke" and h["name"] == "named" for h in handlers)
assert srv["named_routes"]["named"]["handle"][0]["status_code"] == 202, srv["named_routes"]
errs = srv["errors"]["routes"]
exprs = [m["expression"] for r in errs for sub in r.get("handle", []) for rr in sub.get("routes", []) for m in rr.get("match", [])]
assert any("{http.error.status_code} >= 500 && {http.error.status_code} <= 599" in e for e in exprs), errs
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/"

# path | status | body | a header line the answer must hold
cases=(
  "/|200|site|"
  "/api/ping|200|pong|"
  "/api/x/y|200|api /api/x/y|"
  "/r/first|200|first|"
  "/r/other|200|second|"
  "/old|301||Location: /new"
  "/new|201|new|"
  "/named|202|named route|"
  "/fail|503|handled 503|"
  "/missing|299|other error|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path want_code want_body want_header <<<"$c"
  code=$(curl -s -D head.txt -o body.txt -w '%{http_code}' "http://127.0.0.1:$port$path")
  [[ $code == "$want_code" && $(cat body.txt) == "$want_body" ]] ||
    fail "$path: $code '$(cat body.txt)', want $want_code '$want_body'"
  if [[ -n $want_header ]]; then
    tr -d '\r' <head.txt | grep -qiF -- "$want_header" || fail "$path: no '$want_header' in $(cat head.txt)"
  fi
done

# encode: the coding the client asks for, and the same text once decoded.
for coding in gzip zstd; do
  curl -s -D head.txt -o body.bin -H "Accept-Encoding: $coding" "http://127.0.0.1:$port/z/text"
  tr -d '\r' <head.txt | grep -qix "content-encoding: $coding" || fail "/z/text for $coding: $(cat head.txt)"
done
[[ $(curl -s --compressed -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/z/text") == "$long" ]] ||
  fail "/z/text: gzip body does not decode to the text"
[[ $(curl -s "http://127.0.0.1:$port/z/text") == "$long" ]] || fail "/z/text without Accept-Encoding"

kill -INT "$pid"
wait_exit "$pid" 20
[[ $status -eq 0 ]] || fail "exit status after an interrupt: $status"

# A broken Orvakfile: adapt fails and names the file, the line and the problem.
cases=(
  $':8080 {\n\trespond ok\n\tredir /a /b 200\n}|Redir code not in the 3xx range or 401: \'200\', at Orvakfile:3'
  $':8080 {\n\thandle {\n\t\trespond ok {\n\t\t\tbody x\n\t\t}\n\t}\n}|body already specified, at Orvakfile:4'
  $':8080 {\n\thandle_errors 40 {\n\t\trespond ok\n\t}\n}|bad status value \'40\', at Orvakfile:2'
)
expect_adapt_errors "${cases[@]}"

echo PASS
