#!/usr/bin/env bash
# TLS handshakes on a server, with openssl s_client and curl: a handshake
# that stalls is closed after the server's read header timeout; a refused
# ClientHello gets the alert that says why; TLS 1.2 sessions resume by
# ticket and by session ID when the client closes first, and keep their
# server name; a policy's key log gets the sessions' secrets.
#   tests/e2e/tls_handshake_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=a.test" \
  -addext "subjectAltName=DNS:a.test,DNS:drop.test" -keyout a.key -out a.crt 2>/dev/null || fail "openssl req"

port=$(free_port)
mkdir -p keys
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "read_header_timeout":"1s","strict_sni_host":true,
   "tls_connection_policies":[{"match":{"sni":["drop.test"]},"drop":true},
     {"match":{"sni":["a.test","nocert.test"]},"insecure_secrets_log":"$WORK/keys/{env.ORVAK_KEYLOG_NAME}"}],
   "routes":[{"handle":[{"handler":"static_response",
     "body":"name={http.request.tls.server_name} resumed={http.request.tls.resumed}"}]}]}}}}}
JSON
export ORVAK_KEYLOG_NAME=server.keys
start srv run --config config.json
srv_pid=$pid
wait_http --cacert a.crt --resolve "a.test:$port:127.0.0.1" "https://a.test:$port/"

# --- a handshake that does not go on is closed at the read header timeout
# (1 s); the bound below leaves room for a loaded machine ---
cat >stall.py <<'PY'
import socket, ssl, sys, time
port, what = int(sys.argv[1]), sys.argv[2]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(incoming, outgoing, server_hostname="a.test")
try:
    tls.do_handshake()
except ssl.SSLWantReadError:
    pass
hello = outgoing.read()
send = {"silent": b"", "partial": hello[:40], "hello": hello}[what]
s = socket.create_connection(("127.0.0.1", port))
s.settimeout(30)
start = time.monotonic()
s.sendall(send)
try:
    while s.recv(65536):
        pass
    print("closed after %.1f s" % (time.monotonic() - start))
except socket.timeout:
    print("still open after 30 s")
PY
for what in silent partial hello; do
  out=$(/usr/bin/python3 stall.py "$port" "$what") || fail "stall $what: $out"
  [[ $out == closed* ]] || fail "a stalled handshake ($what) is not closed: $out"
  secs=${out#closed after }
  secs=${secs%% *}
  ((${secs%.*} < 20)) || fail "a stalled handshake ($what) lasted $secs s with a 1 s timeout"
done
# A handshake that finished is not bound by it: a keep-alive connection that
# waits past it still gets its second answer.
out=$( (
  printf 'GET /1 HTTP/1.1\r\nHost: a.test\r\n\r\n'
  sleep 2
  printf 'GET /2 HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n'
) | timeout 20 openssl s_client -connect "127.0.0.1:$port" -servername a.test -quiet 2>/dev/null)
[[ $(grep -c 'name=a.test' <<<"$out") == 2 ]] || fail "an idle connection after its handshake: $out"

# --- refused ClientHellos get an alert: unrecognized_name (112) without a
# certificate for the name, handshake_failure (40) from a dropping policy,
# internal_error (80) without any policy ---
while read -r name alert; do
  timeout 10 openssl s_client -connect "127.0.0.1:$port" -servername "$name" </dev/null >alert.out 2>&1
  grep -q "alert number $alert" alert.out || fail "ClientHello for $name: no alert $alert: $(cat alert.out)"
done <<'CASES'
nocert.test 112
drop.test 40
other.test 80
CASES

# --- TLS 1.2 resumption ---
# hello OUT ARGS...: one request; the client ends the connection first,
# once the answer had time to come.
hello() {
  local out=$1
  shift
  (
    printf 'GET / HTTP/1.1\r\nHost: a.test\r\n\r\n'
    sleep 1
  ) | timeout 20 openssl s_client -connect "127.0.0.1:$port" -servername a.test -CAfile a.crt \
    -verify_return_error -tlsextdebug "$@" >"$out" 2>&1
}
while read -r kind args; do
  # shellcheck disable=SC2086
  hello "new_$kind.out" -sess_out "$kind.sess" $args || fail "$kind: first handshake: $(cat "new_$kind.out")"
  grep -q '^New,' "new_$kind.out" || fail "$kind: the first handshake resumed"
  grep -q 'name=a.test resumed=false' "new_$kind.out" || fail "$kind: first answer: $(cat "new_$kind.out")"
  # shellcheck disable=SC2086
  hello "again_$kind.out" -sess_in "$kind.sess" $args || fail "$kind: second handshake: $(cat "again_$kind.out")"
  grep -q '^Reused,' "again_$kind.out" || fail "$kind: the session did not resume: $(cat "again_$kind.out")"
  # strict_sni_host passes, and the server name is known.
  grep -q 'name=a.test resumed=true' "again_$kind.out" || fail "$kind: resumed answer: $(cat "again_$kind.out")"
done <<'CASES'
ticket12 -tls1_2
id12 -tls1_2 -no_ticket
ticket13 -tls1_3
CASES
# The server acknowledges the name of a full TLS 1.2 handshake.
grep -q 'TLS server extension "server name"' new_ticket12.out ||
  fail "the server did not acknowledge the server name: $(cat new_ticket12.out)"

# --- the key log: the secrets of curl's own sessions, written by the
# server in the same format, in a file only its owner can read ---
grep -q '"TLS SECURITY COMPROMISED: secrets logging is enabled!"' srv.log || fail "no key-log warning"
grep -q "\"log_filename\":\"$WORK/keys/server.keys\"" srv.log || fail "the warning names no file"
for v in --tlsv1.2 --tlsv1.3; do
  SSLKEYLOGFILE=$WORK/client.keys curl -s --max-time 10 --cacert a.crt "$v" --tls-max "${v#--tlsv}" \
    --resolve "a.test:$port:127.0.0.1" -o /dev/null "https://a.test:$port/" || fail "curl $v"
done
[[ $(stat -c %a keys/server.keys) == 600 ]] || fail "key log mode $(stat -c %a keys/server.keys)"
grep -q '^CLIENT_RANDOM ' client.keys && grep -q '^CLIENT_HANDSHAKE_TRAFFIC_SECRET ' client.keys ||
  fail "curl wrote no TLS 1.2 and TLS 1.3 secrets: $(cat client.keys)"
while read -r line; do
  [[ $line == '#'* || -z $line ]] && continue
  grep -qxF "$line" keys/server.keys || fail "the server's key log lacks: $line"
done <client.keys

kill -INT "$srv_pid"
wait_exit "$srv_pid" 20
echo PASS
