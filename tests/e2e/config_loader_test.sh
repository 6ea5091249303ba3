#!/usr/bin/env bash
# A running configuration pulls its successor over HTTP and HTTPS: headers
# with placeholders, an Orvakfile adapted by content type, load_delay with a
# failing first pull, a server that wants the identity certificate, a
# custom root, and failures that keep the running configuration.
#   tests/e2e/config_loader_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# A config server: GET /c/NAME serves the file NAME with the type in
# NAME.type; /flaky/NAME answers 404 the first time. Every request line and
# its X-Test header go to requests.log. With a certificate it speaks TLS,
# and with a CA file it requires a client certificate from that CA.
cat >server.py <<'PY'
import http.server, os, ssl, sys, threading
port, cert, key, client_ca = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
seen = set()
lock = threading.Lock()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with lock, open("requests.log", "a") as log:
            log.write("%s %s %s %s\n" % (port, self.command, self.path, self.headers.get("X-Test", "-")))
        kind, _, name = self.path.strip("/").partition("/")
        if kind == "flaky" and name not in seen:
            seen.add(name)
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        try:
            body = open(name, "rb").read()
        except OSError:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200)
        if os.path.exists(name + ".type"):
            self.send_header("Content-Type", open(name + ".type").read().strip())
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", port), H)
if cert != "-":
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    if client_ca != "-":
        ctx.verify_mode = ssl.CERT_REQUIRED
        ctx.load_verify_locations(client_ca)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print("ready", flush=True)
srv.serve_forever()
PY

# serve NAME PORT [CERT KEY [CLIENT_CA]]: starts a config server.
serve() {
  local name=$1 port=$2
  /usr/bin/python3 server.py "$port" "${3:--}" "${4:--}" "${5:--}" >"$name.out" 2>"$name.log" </dev/null &
  STARTED+=("$!")
  local deadline=$((SECONDS + 20))
  until grep -q ready "$name.out" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "config server $name did not start"
    sleep 0.1
  done
}

# A CA of the test's own and a server certificate for 127.0.0.1.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=loader test ca" \
  -addext "basicConstraints=critical,CA:TRUE" -keyout ca.key -out ca.crt 2>/dev/null || fail "ca"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" -keyout srv.key \
  -out srv.csr 2>/dev/null || fail "server request"
openssl x509 -req -in srv.csr -CA ca.crt -CAkey ca.key -set_serial 9 -days 2 \
  -extfile <(echo "subjectAltName=IP:127.0.0.1") -out srv.crt 2>/dev/null || fail "server certificate"

site_port=$(free_port)
admin_port=$(free_port)
http_port=$(free_port)
https_port=$(free_port)
mtls_port=$(free_port)
serve plain "$http_port"
serve tls "$https_port" srv.crt srv.key

# site TEXT [LOADER_JSON]: a config whose site answers TEXT and whose admin
# pulls with the loader, if one is given.
site() {
  local config='"persist":false'
  [[ -n ${2:-} ]] && config="$config,$2"
  cat <<JSON
{"admin":{"listen":"127.0.0.1:$admin_port","config":{$config}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$site_port"],
  "routes":[{"handle":[{"handler":"static_response","body":"$1"}]}]}}}}}
JSON
}
answer() { curl -s --max-time 5 "http://127.0.0.1:$site_port/"; }
# expect_answer TEXT [SECONDS]: waits until the site answers TEXT.
expect_answer() {
  local deadline=$((SECONDS + ${2:-30}))
  until [[ $(answer) == "$1" ]]; do
    ((SECONDS < deadline)) || fail "site answers '$(answer)', want '$1'"
    sleep 0.2
  done
}
# run_with NAME CONFIG_FILE: a fresh orvak on that config.
run_with() {
  [[ -n ${srv_pid:-} ]] && { kill -TERM "$srv_pid"; wait_exit "$srv_pid"; }
  start "$1" run --config "$2"
  srv_pid=$pid
  wait_http "http://127.0.0.1:$admin_port/config/"
}

# 1. Plain HTTP, at once: the header's placeholder is replaced, the pulled
#    Orvakfile is adapted by its content type (with a charset), and its
#    adapter's warnings are logged.
export LOADER_E2E_VALUE=from-env
cat >next.orvakfile <<EOF
{
	admin 127.0.0.1:$admin_port
	persist_config off
}
http://127.0.0.1:$site_port {
	bind 127.0.0.1
    respond "pulled orvakfile"
}
EOF
echo "text/orvakfile; charset=utf-8" >next.orvakfile.type
site first "\"load\":{\"module\":\"http\",\"url\":\"http://127.0.0.1:$http_port/c/next.orvakfile\",
  \"header\":{\"X-Test\":[\"{env.LOADER_E2E_VALUE}\"]}}" >a.json
run_with plain a.json
expect_answer "pulled orvakfile"
grep -q "^$http_port GET /c/next.orvakfile from-env$" requests.log || fail "request: $(cat requests.log)"
wait_log plain "successfully applied dynamically-loaded config"
# The adapter's warning (spaces where the formatter puts a tab) is logged.
grep '"level":"warn"' plain.log | grep -q "Orvakfile input is not formatted" || fail "no adapter warning"

# 2. load_delay: the first pull fails (404) and the running config stays;
#    the next one, a load_delay later, is applied.
site second >second.json
site first "\"load\":{\"module\":\"http\",\"url\":\"http://127.0.0.1:$http_port/flaky/second.json\"},
  \"load_delay\":\"1s\"" >b.json
run_with delayed b.json
wait_log delayed "failed loading dynamic config; will retry"
grep -q "server responded with HTTP 404" delayed.log || fail "404 not reported: $(cat delayed.log)"
[[ $(answer) == first ]] || fail "running config lost after a failed pull: $(answer)"
expect_answer second
[[ $(grep -c "GET /flaky/second.json" requests.log) == 2 ]] || fail "pulls: $(cat requests.log)"

# 3. A failing pull with no delay fails the new config: the running one
#    stays, and the admin API says why.
site third "\"load\":{\"module\":\"http\",\"url\":\"http://127.0.0.1:$http_port/c/missing.json\"}" >c.json
code=$(curl -s -o load.out -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @c.json \
  "http://127.0.0.1:$admin_port/load")
[[ $code != 200 ]] || fail "a config whose pull fails was applied"
grep -q "server responded with HTTP 404" load.out || fail "load error: $(cat load.out)"
[[ $(answer) == second ]] || fail "running config lost: $(answer)"

# 4. HTTPS with the test's own root; without it the system roots refuse
#    the server and the running config stays.
site "over https" >d_next.json
site first "\"load\":{\"module\":\"http\",\"url\":\"https://127.0.0.1:$https_port/c/d_next.json\",
  \"tls\":{\"root_ca_pem_files\":[\"$WORK/ca.crt\"]}}" >d.json
run_with custom_root d.json
expect_answer "over https"
site "never" >e_next.json
site first "\"load\":{\"module\":\"http\",\"url\":\"https://127.0.0.1:$https_port/c/e_next.json\",
  \"tls\":{}},\"load_delay\":\"10s\"" >e.json
run_with system_roots e.json
wait_log system_roots "failed loading dynamic config; will retry" 40
grep -q "problem calling http loader url" system_roots.log || fail "TLS failure: $(cat system_roots.log)"
[[ $(answer) == first ]] || fail "running config lost: $(answer)"
grep -q "GET /c/e_next.json" requests.log && fail "a request went to an unverified server"

# 5. A server that requires a client certificate from the local authority:
#    the identity certificate gets in, a loader without it does not.
identity="\"identity\":{\"identifiers\":[\"loader.test\"],\"issuers\":[{\"module\":\"internal\"}]}"
pki='"pki":{"certificate_authorities":{"local":{"install_trust":false}}}'
mtls_site() {
  cat <<JSON
{"admin":{"listen":"127.0.0.1:$admin_port","config":{"persist":false$2},$identity},
 "apps":{$pki,"http":{"servers":{"s":{"listen":["127.0.0.1:$site_port"],
  "routes":[{"handle":[{"handler":"static_response","body":"$1"}]}]}}}}}
JSON
}
mtls_site "with identity" "" >f_next.json
mtls_site first ",\"load\":{\"module\":\"http\",\"url\":\"https://127.0.0.1:$mtls_port/c/f_next.json\",
  \"tls\":{\"use_server_identity\":true,\"root_ca_pem_files\":[\"$WORK/ca.crt\"]}},\"load_delay\":\"1s\"" >f.json
run_with identity f.json
root="$XDG_DATA_HOME/orvak/pki/authorities/local/root.crt"
deadline=$((SECONDS + 30))
until [[ -s $root ]]; do
  ((SECONDS < deadline)) || fail "no local root"
  sleep 0.1
done
serve mtls "$mtls_port" srv.crt srv.key "$root"
expect_answer "with identity" 60

mtls_site "without identity" "" >g_next.json
site first "\"load\":{\"module\":\"http\",\"url\":\"https://127.0.0.1:$mtls_port/c/g_next.json\",
  \"tls\":{\"root_ca_pem_files\":[\"$WORK/ca.crt\"]}},\"load_delay\":\"10s\"" >g.json
run_with anonymous g.json
wait_log anonymous "failed loading dynamic config; will retry" 40
grep -q "problem calling http loader url" anonymous.log || fail "mTLS refusal: $(cat anonymous.log)"
[[ $(answer) == first ]] || fail "running config lost: $(answer)"
grep -q "GET /c/g_next.json" requests.log && fail "the server answered a client without a certificate"

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
echo PASS
