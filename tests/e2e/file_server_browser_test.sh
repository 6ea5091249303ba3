#!/usr/bin/env bash
# A small site (a page with a stylesheet and an image) behind `encode` and
# the file server, loaded by headless chromium: the page's script sees the
# stylesheet applied and the image decoded, and the access log shows both
# served with 200, the stylesheet compressed.
#   tests/e2e/file_server_browser_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

chrome=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $chrome ]]; then
  SUDO=""
  [[ $(id -u) == 0 ]] || SUDO="sudo -n"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends chromium >/dev/null 2>&1 || true
  chrome=$(command -v chromium || true)
fi
if [[ -z $chrome ]]; then
  echo "SKIP: chromium cannot be installed"
  exit 0
fi

mkdir -p site
cat >site/index.html <<'HTML'
<!doctype html>
<html><head><title>waiting</title><link rel="stylesheet" href="style.css"></head>
<body><p id="p">hello</p><img id="img" src="pic.png">
<script>
window.addEventListener('load', () => {
  const color = getComputedStyle(document.getElementById('p')).color;
  const img = document.getElementById('img');
  document.title = (color === 'rgb(255, 0, 0)' ? 'css-ok' : 'css-missing:' + color) + ' ' +
                   (img.complete && img.naturalWidth === 1 ? 'img-ok' : 'img-missing');
});
</script></body></html>
HTML
# Long enough for the encoder's minimum length.
{
  echo '#p { color: rgb(255, 0, 0); }'
  for i in $(seq 1 40); do echo ".unused-rule-$i { margin: ${i}px; padding: ${i}px; }"; done
} >site/style.css
# A 1x1 PNG.
base64 -d >site/pic.png <<<'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

port=$(free_port)
admin_port=$(free_port)
cat >config.json <<JSON
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "logging":{"logs":{
   "default":{"writer":{"output":"stdout"},"exclude":["http.log.access"]},
   "access":{"writer":{"output":"stderr"},"encoder":{"format":"json"},"include":["http.log.access"]}}},
 "apps":{"http":{"servers":{
  "site":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},"logs":{},
    "routes":[{"handle":[{"handler":"encode","encodings":{"gzip":{},"zstd":{}},"prefer":["zstd","gzip"]},
                         {"handler":"file_server","root":"$WORK/site"}]}]}}}}}
JSON
start srv run --config config.json
wait_http "http://127.0.0.1:$port/"

flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --user-data-dir="$(mktemp -d -p "$WORK")")
[[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
timeout 90 "$chrome" "${flags[@]}" --virtual-time-budget=10000 --dump-dom "http://127.0.0.1:$port/" \
  >dom.txt 2>chrome.err </dev/null || true
grep -q '<title>css-ok img-ok</title>' dom.txt || fail "page: $(grep -o '<title>[^<]*</title>' dom.txt) $(tail -5 chrome.err)"

# The browser's requests, from the access log.
deadline=$((SECONDS + 20))
until grep -q '"uri":"/pic.png"' srv.log; do
  ((SECONDS < deadline)) || fail "no access entry for /pic.png"
  sleep 0.1
done
jq -c 'select(.logger=="http.log.access")' srv.log >access.jsonl
check() {
  jq -e -s --arg uri "$1" "[.[] | select(.request.uri==\$uri)] | any($2)" access.jsonl >/dev/null ||
    fail "$1: not ($2): $(cat access.jsonl)"
}
check / '.status==200 and (.request.headers["User-Agent"][0]|test("Chrome"))'
check /style.css '.status==200 and (.resp_headers["Content-Encoding"][0]|IN("gzip","zstd"))'
check /pic.png '.status==200 and .resp_headers["Content-Type"]==["image/png"] and (.resp_headers["Content-Encoding"]==null)'
echo PASS
