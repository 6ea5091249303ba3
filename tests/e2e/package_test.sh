#!/usr/bin/env bash
# upgrade, add-package and remove-package against a fake download server on
# loopback HTTPS: the request, the new executable in place with the old
# mode, the backup kept or removed, the old executable back when the new one
# fails its check or the download is cut short.
#   tests/e2e/package_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# The executable under test is a hard link to the build in a directory of
# its own: replacing it there never touches the build itself.
mkdir bin
relink() {
  rm -f bin/*
  ln "$ORVAK" bin/orvak 2>/dev/null || fail "cannot link $ORVAK into the work directory"
}
inode() { stat -c %i "$1"; }
orig_inode=$(inode "$ORVAK")
orig_mode=$(stat -c %a "$ORVAK")

# The "new build": a script that lists one plug-in and a version, and one
# that fails its check.
cat >new_good <<'SH'
#!/bin/sh
case "$1" in
list-modules) echo "example.com/plugin v1.2.3" ;;
version) echo "v9.9.9-fake" ;;
*) exit 2 ;;
esac
SH
cat >new_bad <<'SH'
#!/bin/sh
echo "cannot run here" >&2
exit 1
SH

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=download test ca" \
  -addext "basicConstraints=critical,CA:TRUE" -keyout ca.key -out ca.crt 2>/dev/null || fail "ca"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" -keyout srv.key \
  -out srv.csr 2>/dev/null || fail "server request"
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -set_serial 5 -days 2 \
  -extfile <(echo "subjectAltName=IP:127.0.0.1") -out srv.crt 2>/dev/null || fail "server certificate"

# The download server answers by the word in the file `mode`; every
# request's target goes to requests.log.
cat >server.py <<'PY'
import http.server, ssl, sys
class H(http.server.BaseHTTPRequestHandler):
    def send(self, status, body, length=None, extra=()):
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        with open("requests.log", "a") as log:
            log.write(self.path + "\n")
        mode = open("mode").read().strip()
        if mode == "redirect" and self.path.startswith("/api/download"):
            return self.send(302, b"", extra=[("Location", "/moved/good")])
        if mode == "downgrade":
            return self.send(302, b"", extra=[("Location", "http://127.0.0.1:1/plain")])
        if mode in ("good", "redirect"):
            return self.send(200, open("new_good", "rb").read())
        if mode == "bad":
            return self.send(200, open("new_bad", "rb").read())
        if mode == "truncated":
            body = open("new_good", "rb").read()
            self.close_connection = True
            return self.send(200, body, length=len(body) + 1000)
        if mode == "error404":
            return self.send(404, b'{"status_code":404,"error":{"message":"no such build","id":"abc123"}}')
        return self.send(500, b"oops")
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("srv.crt", "srv.key")
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
PY
port=$(free_port)
echo good >mode
/usr/bin/python3 server.py "$port" >server.out 2>server.log </dev/null &
STARTED+=("$!")
deadline=$((SECONDS + 20))
until grep -q ready server.out 2>/dev/null; do
  ((SECONDS < deadline)) || fail "download server did not start"
  sleep 0.1
done
export ORVAK_DOWNLOAD_SERVER="https://127.0.0.1:$port" SSL_CERT_FILE="$WORK/ca.crt"

# pkg MODE ARGS...: runs bin/orvak ARGS... against the server in MODE,
# leaving its status in $status and its output in pkg.out and pkg.log.
pkg() {
  echo "$1" >mode
  shift
  : >requests.log
  timeout 120 bin/orvak "$@" >pkg.out 2>pkg.log </dev/null
  status=$?
}
# unchanged: the old executable is in place, with nothing beside it.
unchanged() {
  [[ $(inode bin/orvak) == "$orig_inode" ]] || fail "$1: the executable was replaced: $(cat pkg.log)"
  [[ $(ls bin) == orvak ]] || fail "$1: left in bin: $(ls bin)"
}

# A successful upgrade: the request names the platform alone, the new build
# is in place with the old mode and was run for its check, the backup is gone.
relink
pkg good upgrade
[[ $status == 0 ]] || fail "upgrade: status $status: $(cat pkg.log)"
[[ $(cat requests.log) == "/api/download?arch=amd64&os=linux" ]] || fail "request: $(cat requests.log)"
cmp -s bin/orvak new_good || fail "new executable not in place"
[[ $(stat -c %a bin/orvak) == "$orig_mode" ]] || fail "mode $(stat -c %a bin/orvak), want $orig_mode"
[[ $(ls bin) == orvak ]] || fail "backup left: $(ls bin)"
[[ $(inode "$ORVAK") == "$orig_inode" ]] && cmp -s "$ORVAK" new_good && fail "the build itself was replaced"
grep -q "example.com/plugin v1.2.3" pkg.out || fail "list-modules not shown: $(cat pkg.out)"
grep -q "v9.9.9-fake" pkg.out || fail "version not shown: $(cat pkg.out)"
for msg in "requesting build" "this executable will be replaced" "build acquired; backing up current executable" \
  "downloading binary" "download successful; displaying new binary details" \
  "upgrade successful; please restart any running Orvak instances"; do
  grep -qF "$msg" pkg.log || fail "no '$msg' in the log: $(cat pkg.log)"
done

# --keep-backup: the old executable stays beside the new one.
relink
pkg good upgrade --keep-backup
[[ $status == 0 ]] || fail "upgrade -k: status $status: $(cat pkg.log)"
cmp -s bin/orvak new_good || fail "-k: new executable not in place"
[[ $(inode bin/orvak.tmp) == "$orig_inode" ]] || fail "-k: no backup of the old executable: $(ls -i bin)"
grep -qF "skipped cleaning up the backup file" pkg.log || fail "-k: $(cat pkg.log)"

# A redirect is followed; through a symbolic link the target is replaced.
relink
ln -s orvak bin/link
pkg redirect add-package example.com/plugin@v1.2.3
[[ $status == 0 ]] || fail "redirected add-package: status $status: $(cat pkg.log)"
[[ $(head -1 requests.log) == "/api/download?arch=amd64&os=linux&p=example.com%2Fplugin%40v1.2.3" ]] ||
  fail "add-package request: $(cat requests.log)"
[[ $(sed -n 2p requests.log) == /moved/good ]] || fail "redirect not followed: $(cat requests.log)"
cmp -s bin/orvak new_good || fail "add-package: new executable not in place"
[[ -L bin/link ]] || fail "the symbolic link was replaced"

# Failures leave the old executable in place and no backup: a new build that
# fails its check, a body cut short, error answers with and without JSON, a
# redirect off HTTPS.
while IFS='|' read -r mode want; do
  relink
  pkg "$mode" upgrade
  [[ $status == 1 ]] || fail "$mode: status $status"
  grep -qF -- "$want" pkg.log || fail "$mode: no '$want' in $(cat pkg.log)"
  unchanged "$mode"
done <<'CASES'
bad|download succeeded, but unable to execute 'orvak list-modules': exit status 1
truncated|download failed: secure request failed:
error404|download failed: download failed: HTTP 404: no such build (id=abc123)
other|download failed: download and error decoding failed: HTTP 500:
downgrade|leaves HTTPS
CASES
relink
pkg bad upgrade
grep -qF "cannot run here" pkg.log || fail "the failing check's output is not shown"

# Refused before any request.
while IFS='|' read -r args want; do
  relink
  # shellcheck disable=SC2086
  pkg good $args
  [[ $status == 1 ]] || fail "$args: status $status"
  grep -qF -- "$want" pkg.log || fail "$args: no '$want' in $(cat pkg.log)"
  [[ ! -s requests.log ]] || fail "$args: a request was sent: $(cat requests.log)"
  unchanged "$args"
done <<'CASES'
add-package|at least one package name must be specified
remove-package|at least one package name must be specified
remove-package example.com/none|package is not added
add-package @v1|invalid module name: module name is required
CASES
relink
ORVAK_DOWNLOAD_SERVER="http://127.0.0.1:$port" pkg good upgrade
[[ $status == 1 && ! -s requests.log ]] || fail "a plain-HTTP download server was used"
grep -qF "must be an https:// URL" pkg.log || fail "plain HTTP: $(cat pkg.log)"
unchanged "plain HTTP"
# The server's certificate is verified: without the test's root it is refused.
relink
SSL_CERT_FILE=/nonexistent pkg good upgrade
[[ $status == 1 ]] || fail "an unverified download server was used"
unchanged "unverified server"

rm -f bin/*
echo PASS
