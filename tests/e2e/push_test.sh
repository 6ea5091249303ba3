#!/usr/bin/env bash
# HTTP/2 server push with nghttp over cleartext HTTP/2: configured
# resources (with their methods and changed header fields) and same-site
# Link resources are promised; nopush and remote links are not; pushed
# requests carry the marker field and push nothing themselves; HTTP/1.1
# gets no pushes and still its response.
#   tests/e2e/push_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v nghttp >/dev/null || { echo "SKIP: no nghttp"; exit 0; }

port=$(free_port)
[[ -n $port ]] || fail "no free port"
mkdir -p site
printf 'body{}' >site/style.css
printf 'js' >site/app.js
printf 'a' >site/a.css
printf '<html>' >site/index.html
printf 'page' >site/page.html

cat >Orvakfile <<EOF
{
	admin off
	servers {
		protocols h1 h2c
	}
}
http://127.0.0.1:$port {
	bind 127.0.0.1
	root * $WORK/site
	push / /style.css {
		HEAD /app.js
		/{http.nope}/x.css
		headers {
			-User-Agent
			X-Pushed yes
		}
	}
	header /page.html Link "</a.css>; rel=preload, </app.js>; rel=preload; nopush, <https://example.com/y.js>; rel=preload, <//cdn.example/z.js>"
	push /page.html
	# Every pushed request passes through this one too: it must not push again.
	push * /style.css
	file_server
}
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/index.html"

# The promised requests of a page, one "METHOD PATH" per line in order.
promised() {
  timeout 20 nghttp -nv "http://127.0.0.1:$port$1" >"nghttp$2.txt" 2>&1 || fail "nghttp $1: $(cat "nghttp$2.txt")"
  awk '/recv \(stream_id=[0-9]+\) :method:/ {m=$NF} /recv \(stream_id=[0-9]+\) :path:/ {p=$NF}
       /recv PUSH_PROMISE frame/ {print m, p}' "nghttp$2.txt"
}

got=$(promised / 1 | paste -sd ',')
# The second push directive promises /style.css once more for the page;
# the promised requests pass through both directives and push nothing.
[[ $got == "GET /style.css,HEAD /app.js,GET /./x.css,GET /style.css" ]] || fail "promises of /: '$got'"
# Promised request fields: the copied client fields, the marker, the added
# field; User-Agent removed.
block=$(sed -n '/:path: \/style.css/,/PUSH_PROMISE/p' nghttp1.txt | sed '/PUSH_PROMISE/q')
for want in "orvak-push: 1" "accept: \*/\*" "accept-encoding: gzip, deflate" "x-pushed: yes"; do
  grep -q "$want" <<<"$block" || fail "pushed fields lack $want: $block"
done
grep -q "user-agent" <<<"$block" && fail "pushed fields kept user-agent: $block"
# The pushed streams were answered (the HEAD one without a body).
grep -q 'recv DATA frame <length=6, flags=0x01, stream_id=2>' nghttp1.txt || fail "style.css not served: $(cat nghttp1.txt)"

got=$(promised /page.html 2 | paste -sd ',')
[[ $got == "GET /style.css,GET /a.css" ]] || fail "promises of /page.html: '$got'"

# Link fields push once, though two handlers watch the response.
n=$(grep -c 'recv PUSH_PROMISE' nghttp2.txt)
[[ $n == 2 ]] || fail "want 2 promises, got $n: $(cat nghttp2.txt)"

# A client that disables push gets none, and the page all the same.
timeout 20 nghttp -nv --no-push "http://127.0.0.1:$port/page.html" >nopush.txt 2>&1 || fail "nghttp --no-push: $(cat nopush.txt)"
grep -q PUSH_PROMISE nopush.txt && fail "pushed to a client that disabled push: $(cat nopush.txt)"
grep -q 'recv DATA frame <length=4, flags=0x01, stream_id=13>' nopush.txt || fail "no page without push: $(cat nopush.txt)"

# HTTP/1.1 has no push, and the response comes all the same.
body=$(curl -s --http1.1 "http://127.0.0.1:$port/page.html")
[[ $body == page ]] || fail "HTTP/1.1 body: '$body'"

# Push headers take no default ('?') operation.
printf ':80 {\n\tpush {\n\t\theaders {\n\t\t\t?X 1\n\t\t}\n\t}\n}\n' >bad
"$ORVAK" adapt --config bad --adapter orvakfile >out.json 2>err.txt && fail "bad adapted"
grep -qF "the default header modifier ('?') can only be used on response headers" err.txt || fail "bad: $(cat err.txt)"

kill -INT "$pid"
wait_exit "$pid" 20
