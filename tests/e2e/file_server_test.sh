#!/usr/bin/env bash
# The static file server and on-the-fly compression with curl (and a page
# load in headless chromium when it is installed).
#   tests/e2e/file_server_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# The site, and a secret beside it that no request may reach.
mkdir -p site/docs site/sub outside
echo '<html><head><link rel="stylesheet" href="style.css"></head><body><img src="pic.png" onload="document.title=`loaded`"></body></html>' >site/index.html
echo 'body { color: red; }' >site/style.css
# A 1x1 PNG, padded past the encoder's minimum length (decoders ignore what
# follows the image's end), so that only its type keeps it unencoded.
base64 -d >site/pic.png <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='
head -c 1000 /dev/urandom >>site/pic.png
echo 'docs index' >site/docs/index.html
echo 'SECRET=1' >site/.env
echo 'plain notes' >site/notes.txt
echo 'top secret' >outside/secret.txt
seq 1 20000 >site/big.txt
echo 'console.log("plain")' >site/app.js
printf 'GZ-SIDECAR' >site/app.js.gz
printf 'BR-SIDECAR' >site/app.js.br
printf 'ZS-SIDECAR' >site/app.js.zst
touch -d '2024-01-01 00:00:00 UTC' site/big.txt

port=$(free_port)
enc_port=$(free_port)
st_port=$(free_port)
m_port=$(free_port)
html_port=$(free_port)
admin_port=$(free_port)
cat >config.json <<JSON
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "apps":{"http":{"servers":{
  "files":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
    "routes":[{"handle":[{"handler":"file_server","root":"$WORK/site","hide":[".env"],
      "precompressed":{"gzip":{},"br":{},"zstd":{}},"precompressed_order":["br","zstd","gzip"]}]}]},
  "html":{"listen":["127.0.0.1:$html_port"],"automatic_https":{"disable":true},
    "routes":[{"match":[{"path":["*.html"]}],"handle":[{"handler":"file_server","root":"$WORK/site"}]},
              {"handle":[{"handler":"static_response","status_code":403}]}]},
  "enc":{"listen":["127.0.0.1:$enc_port"],"automatic_https":{"disable":true},
    "routes":[{"handle":[{"handler":"encode","encodings":{"gzip":{},"zstd":{}},"prefer":["zstd","gzip"]},
                         {"handler":"file_server","root":"$WORK/site"}]}]},
  "status":{"listen":["127.0.0.1:$st_port"],"automatic_https":{"disable":true},
    "routes":[{"handle":[{"handler":"encode","encodings":{"gzip":{}},"minimum_length":200000},
                         {"handler":"file_server","root":"$WORK/site","status_code":404}]}]},
  "match":{"listen":["127.0.0.1:$m_port"],"automatic_https":{"disable":true},
    "routes":[
     {"match":[{"file":{"root":"$WORK/site","try_files":["{http.request.uri.path}","{http.request.uri.path}.css","=410"]}}],
      "handle":[{"handler":"static_response","body":"{http.matchers.file.relative} {http.matchers.file.type}"}]},
     {"handle":[{"handler":"static_response","status_code":500}]}]},
  "expr":{"listen":["127.0.0.1:$(free_port)"],"automatic_https":{"disable":true},
    "routes":[
     {"match":[{"expression":"file({'root': '$WORK/site', 'try_files': [{http.request.uri.path} + '/index.html']})"}],
      "handle":[{"handler":"static_response","body":"dir {http.matchers.file.relative}"}]},
     {"handle":[{"handler":"static_response","status_code":404}]}]}}}}}
JSON
eport=$(jq -r '.apps.http.servers.expr.listen[0]' config.json | cut -d: -f2)
start srv run --config config.json
wait_http "http://127.0.0.1:$port/style.css"
base="http://127.0.0.1:$port"
ebase="http://127.0.0.1:$enc_port"

# status PATH [CURL ARGS...]: the status code only.
status() { local p=$1; shift; curl -s --path-as-is -o /dev/null -w '%{http_code}' "$@" "$base$p"; }
header() { grep -i "^$1:" head.txt | head -1 | cut -d' ' -f2- | tr -d '\r'; }

# Nothing outside the root, however the path is spelled.
for p in '/../outside/secret.txt' '/%2e%2e/outside/secret.txt' '/..%2foutside%2fsecret.txt' \
  '/docs/../../outside/secret.txt' '/%2e%2e%2f%2e%2e%2foutside/secret.txt' '/..%5coutside%5csecret.txt' \
  '//../outside/secret.txt' '/docs/%2e%2e/%2e%2e/outside/secret.txt'; do
  body=$(curl -s --path-as-is "$base$p")
  [[ $body != *'top secret'* ]] || fail "served outside the root: $p"
done
# Hidden, ADS and short names. A NUL names no file: what follows it must
# not fall away between the hide list and the file opened.
for c in '/.env 404' '/sub/../.env 404' '/missing.txt 404' '/a:b 400' '/a%3ab 400' '/PROGRA~1/x.txt 400' '/docs 308' \
  '/.env%00 400' '/.env%00.txt 400' '/sub/%2e%2e/.env%00 400' '/notes.txt%00 400'; do
  set -- $c
  [[ $(status "$1") == "$2" ]] || fail "$1: want $2, got $(status "$1")"
done
# A route for *.html sees the path the file server opens, NUL and all.
for c in '/index.html|200' '/notes.txt|403' '/notes.txt%00.html|400' '/notes.txt%00/x.html|400'; do
  IFS='|' read -r p want <<<"$c"
  got=$(curl -s --path-as-is -o body.txt -w '%{http_code}' "http://127.0.0.1:$html_port$p")
  [[ $got == "$want" ]] || fail "html route $p: want $want, got $got: $(cat body.txt)"
  [[ $(cat body.txt) != 'plain notes' ]] || fail "html route $p served notes.txt"
done

# Index files and canonical redirects (the query is kept).
curl -s -D head.txt -o /dev/null "$base/docs?x=1"
[[ $(header Location) == '/docs/?x=1' ]] || fail "index redirect: $(cat head.txt)"
[[ $(curl -s "$base/docs/") == 'docs index' ]] || fail "index file"
curl -s -D head.txt -o /dev/null "$base/style.css/"
[[ $(header Location) == '/style.css' ]] || fail "file redirect: $(cat head.txt)"

# Entity tag, Last-Modified and the conditional requests.
curl -s -D head.txt -o body.txt "$base/big.txt"
etag=$(header Etag)
[[ $etag =~ ^\"[0-9a-z]+\"$ ]] || fail "etag: $(cat head.txt)"
[[ $(header Last-Modified) == 'Mon, 01 Jan 2024 00:00:00 GMT' ]] || fail "last-modified: $(cat head.txt)"
[[ $(header Content-Type) == 'text/plain; charset=utf-8' ]] || fail "type: $(cat head.txt)"
cmp -s body.txt site/big.txt || fail "body differs"
for c in "If-None-Match: $etag|304" 'If-None-Match: "other"|200' "If-None-Match: W/$etag|304" \
  'If-Modified-Since: Mon, 01 Jan 2024 00:00:00 GMT|304' 'If-Modified-Since: Sun, 31 Dec 2023 00:00:00 GMT|200' \
  'If-Match: "other"|412' "If-Match: $etag|200" 'If-Unmodified-Since: Sun, 31 Dec 2023 00:00:00 GMT|412'; do
  h=${c%|*} want=${c##*|}
  got=$(status /big.txt -H "$h")
  [[ $got == "$want" ]] || fail "$h: want $want, got $got"
done

# Ranges: one, several, unsatisfiable, and If-Range.
curl -s -D head.txt -o body.txt -H 'Range: bytes=0-9' "$base/big.txt"
[[ $(head -1 head.txt) == *206* && $(header Content-Range) == "bytes 0-9/$(stat -c %s site/big.txt)" ]] ||
  fail "single range: $(cat head.txt)"
[[ $(cat body.txt) == "$(head -c 10 site/big.txt)" ]] || fail "range body"
curl -s -D head.txt -o body.txt -H 'Range: bytes=0-1,-3' "$base/big.txt"
[[ $(header Content-Type) == 'multipart/byteranges; boundary='* ]] || fail "multi range: $(cat head.txt)"
[[ $(header Content-Length) == "$(stat -c %s body.txt)" ]] || fail "multipart length"
size=$(stat -c %s site/big.txt)
grep -q "Content-Range: bytes 0-1/$size" body.txt && grep -q "Content-Range: bytes $((size - 3))-$((size - 1))/$size" body.txt ||
  fail "multi body: $(cat body.txt)"
[[ $(status /big.txt -H 'Range: bytes=999999-') == 416 ]] || fail "unsatisfiable range"
[[ $(curl -s -H 'Range: bytes=0-1' -H 'If-Range: "stale"' "$base/big.txt" | wc -c) == "$(stat -c %s site/big.txt)" ]] ||
  fail "If-Range mismatch must send the whole file"

# Sidecars by Accept-Encoding; precompressed_order breaks ties.
for c in 'gzip|gzip|GZ-SIDECAR' 'gzip, br, zstd|br|BR-SIDECAR' 'gzip;q=1, br;q=0.5|gzip|GZ-SIDECAR' \
  'zstd|zstd|ZS-SIDECAR' 'identity||console.log("plain")'; do
  IFS='|' read -r ae want_ce want_body <<<"$c"
  curl -s -D head.txt -o body.txt -H "Accept-Encoding: $ae" "$base/app.js"
  [[ $(header Content-Encoding) == "$want_ce" && $(cat body.txt) == "$want_body" ]] ||
    fail "sidecar for $ae: $(cat head.txt) $(cat body.txt)"
  grep -qi '^Vary: Accept-Encoding' head.txt || fail "no Vary for $ae"
done
# A failed serve leaves no sidecar headers behind.
curl -s -D head.txt -o /dev/null -X POST -H 'Accept-Encoding: gzip' "$base/app.js"
[[ $(head -1 head.txt) == *405* && -z $(header Content-Encoding) && $(header Allow) == 'GET, HEAD' ]] ||
  fail "405: $(cat head.txt)"

# On-the-fly compression: gzip and zstd by negotiation, the minimum length,
# the content type, never for ranges.
curl -s -D head.txt -o body.gz -H 'Accept-Encoding: gzip' "$ebase/big.txt"
[[ $(header Content-Encoding) == gzip && -z $(header Content-Length) ]] || fail "gzip: $(cat head.txt)"
[[ $(header Etag) == *'-gzip"' ]] || fail "gzip etag: $(cat head.txt)"
gzip -dc body.gz | cmp -s - site/big.txt || fail "gzip body"
if command -v zstd >/dev/null; then
  curl -s -D head.txt -o body.zst -H 'Accept-Encoding: gzip, zstd' "$ebase/big.txt"
  [[ $(header Content-Encoding) == zstd ]] || fail "zstd preferred: $(cat head.txt)"
  zstd -dcq body.zst | cmp -s - site/big.txt || fail "zstd body"
fi
getag=$(curl -s -D - -o /dev/null -H 'Accept-Encoding: gzip' "$ebase/big.txt" | grep -i '^Etag:' | cut -d' ' -f2 | tr -d '\r')
[[ $(curl -s -o /dev/null -w '%{http_code}' -H 'Accept-Encoding: gzip' -H "If-None-Match: $getag" "$ebase/big.txt") == 304 ]] ||
  fail "If-None-Match with the encoded tag"
for c in '/style.css|' '/pic.png|' '/big.txt|gzip'; do
  IFS='|' read -r p want <<<"$c"
  curl -s -D head.txt -o /dev/null -H 'Accept-Encoding: gzip' "$ebase$p"
  [[ $(header Content-Encoding) == "$want" ]] || fail "encode $p: want '$want': $(cat head.txt)"
done
curl -s -D head.txt -o body.txt -H 'Accept-Encoding: gzip' -H 'Range: bytes=0-9' "$ebase/big.txt"
[[ $(head -1 head.txt) == *206* && -z $(header Content-Encoding) && $(cat body.txt) == "$(head -c 10 site/big.txt)" ]] ||
  fail "a range must go out unencoded: $(cat head.txt)"

# status_code answers whole files with its status, but a partial or an
# unmodified answer keeps its own; minimum_length keeps big.txt plain.
sbase="http://127.0.0.1:$st_port"
curl -s -D head.txt -o body.txt -H 'Accept-Encoding: gzip' "$sbase/big.txt"
[[ $(head -1 head.txt) == *404* && -z $(header Content-Encoding) ]] || fail "status_code: $(cat head.txt)"
cmp -s body.txt site/big.txt || fail "status_code body"
for c in 'Range: bytes=0-9|206' "If-None-Match: $etag|304"; do
  h=${c%|*} want=${c##*|}
  got=$(curl -s -o /dev/null -w '%{http_code}' -H "$h" "$sbase/big.txt")
  [[ $got == "$want" ]] || fail "status_code with $h: want $want, got $got"
done

# The file matcher in a route and in an expression.
for c in '/style.css|200|/style.css file' '/style|200|/style.css file' '/nope|410|' '/docs|410|' \
  '/style.css%00|410|' '/style%00|410|'; do
  IFS='|' read -r p want body <<<"$c"
  got=$(curl -s -o body.txt -w '%{http_code}' "http://127.0.0.1:$m_port$p")
  [[ $got == "$want" && ($want != 200 || $(cat body.txt) == "$body") ]] || fail "file matcher $p: $got $(cat body.txt)"
done
[[ $(curl -s "http://127.0.0.1:$eport/docs") == 'dir /docs/index.html' ]] || fail "file() in an expression"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$eport/sub") == 404 ]] || fail "file() without index"
[[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$m_port/..%2foutside%2fsecret.txt") == 410 ]] ||
  fail "file matcher outside the root"

# HTTP/2 takes the copying path instead of sendfile.
if curl -s --http2-prior-knowledge -o body.txt "$base/big.txt"; then
  cmp -s body.txt site/big.txt || fail "h2 body"
fi

# A page with its stylesheet and image in a real browser.
chrome=$(command -v chromium || command -v chromium-browser || true)
if [[ -n $chrome ]]; then
  flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --user-data-dir="$WORK/chrome")
  [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
  timeout 60 "$chrome" "${flags[@]}" --virtual-time-budget=5000 --dump-dom "$base/" >dom.txt 2>chrome.err </dev/null || true
  grep -q '<title>loaded</title>' dom.txt || fail "chromium: $(head -c 500 dom.txt)"
else
  echo "chromium not installed: skipping the browser load"
fi
echo PASS
