#!/usr/bin/env bash
# A site on localhost served with the local CA's certificate, whose root
# the pki app installed at start into the trust stores of this test (its
# NSS database): headless chromium loads the page without a certificate
# error, and without the root it refuses.
#   tests/e2e/pki_chromium_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

chrome=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $chrome ]]; then
  echo "SKIP: chromium is not installed"
  exit 0
fi
command -v certutil >/dev/null || fail "certutil (libnss3-tools) is not installed"

# Chromium reads $HOME/.pki/nssdb; the installer writes the trust root's
# nssdb: make them one database.
mkdir -p "$ORVAK_TRUST_ROOT/nssdb" "$HOME/.pki"
certutil -N -d "sql:$ORVAK_TRUST_ROOT/nssdb" --empty-password || fail "certutil -N"
ln -s "$ORVAK_TRUST_ROOT/nssdb" "$HOME/.pki/nssdb"

http_port=$(free_port)
https_port=$(free_port)
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{"http":{"http_port":$http_port,"https_port":$https_port,"servers":{
   "site":{"listen":["127.0.0.1:$https_port"],
     "routes":[{"match":[{"host":["localhost"]}],"handle":[{"handler":"static_response",
       "headers":{"Content-Type":["text/html"]},
       "body":"<!doctype html><title>trusted-page</title><p>hello</p>"}]}]}}}}}
JSON
start srv run --config config.json
wait_log srv "installing root certificate (you might be prompted for password)" 30
root="$XDG_DATA_HOME/orvak/pki/authorities/local/root.crt"
deadline=$((SECONDS + 60))
until curl -sf --cacert "$root" "https://localhost:$https_port/" >/dev/null; do
  ((SECONDS < deadline)) || fail "no HTTPS answer for localhost with the local root"
  sleep 0.3
done
# The pki app installs while the servers start.
deadline=$((SECONDS + 30))
until certutil -L -d "sql:$ORVAK_TRUST_ROOT/nssdb" | grep -q '^orvak-'; do
  ((SECONDS < deadline)) || fail "root not in the NSS database"
  sleep 0.2
done

# load NAME HOME: the page as chromium sees it with that home's NSS store.
load() {
  local flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --user-data-dir="$(mktemp -d -p "$WORK")")
  [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
  HOME=$2 timeout 90 "$chrome" "${flags[@]}" --virtual-time-budget=5000 --dump-dom \
    "https://localhost:$https_port/" >"$1.html" 2>"$1.err" </dev/null || true
}
load trusted "$HOME"
grep -q "<title>trusted-page</title>" trusted.html ||
  fail "chromium did not load the page: $(grep -Ei 'net_error|ERR_' trusted.err | tail -3)"

mkdir -p "$WORK/bare/.pki/nssdb"
certutil -N -d "sql:$WORK/bare/.pki/nssdb" --empty-password
load untrusted "$WORK/bare"
grep -q '<title>trusted-page</title>' untrusted.html && fail "chromium loaded the page without the root"
echo PASS
