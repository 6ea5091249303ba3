#!/usr/bin/env bash
# The remote admin endpoint: mutual TLS with the identity certificate the
# certificate manager obtains from the local authority, each client limited
# to the paths and methods of its access rule.
#   tests/e2e/remote_admin_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# self NAME: a self-signed client certificate.
self() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$1" \
    -addext "extendedKeyUsage=clientAuth" -keyout "$1.key" -out "$1.crt" 2>/dev/null || fail "certificate $1"
}
self ops
self reader
self stranger
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=team ca" \
  -addext "basicConstraints=critical,CA:TRUE" -keyout team.key -out team.crt 2>/dev/null || fail "team ca"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=member" -keyout member.key \
  -out member.csr 2>/dev/null || fail "member request"
openssl x509 -req -in member.csr -CA team.crt -CAkey team.key -set_serial 7 -days 2 \
  -extfile <(echo "extendedKeyUsage=clientAuth") -out member.crt 2>/dev/null || fail "member"
b64() { openssl x509 -in "$1" -outform der | base64 -w0; }

local_port=$(free_port)
remote_port=$(free_port)
cat >config.json <<JSON
{"admin":{"listen":"127.0.0.1:$local_port","config":{"persist":false},
  "identity":{"identifiers":["admin.test"],"issuers":[{"module":"internal"}]},
  "remote":{"listen":"127.0.0.1:$remote_port","access_control":[
    {"public_keys":["$(b64 ops.crt)"]},
    {"public_keys":["$(b64 reader.crt)"],"permissions":[{"paths":["/config/"],"methods":["GET"]}]},
    {"public_keys":["$(b64 team.crt)"],"permissions":[{"methods":[]}]}]}},
 "apps":{"pki":{"certificate_authorities":{"local":{"install_trust":false}}}}}
JSON
start srv run --config config.json
srv_pid=$pid
wait_http "http://127.0.0.1:$local_port/config/"

root="$XDG_DATA_HOME/orvak/pki/authorities/local/root.crt"
# call CLIENT METHOD PATH: "STATUS BODY" from the remote endpoint, or
# "refused" when the TLS handshake fails. The server's certificate must be
# the identity's, issued by the local authority.
call() {
  local cert=()
  [[ $1 != none ]] && cert=(--cert "$1.crt" --key "$1.key")
  local out
  out=$(curl -s --max-time 10 --cacert "$root" --resolve "admin.test:$remote_port:127.0.0.1" "${cert[@]}" \
    -X "$2" -w ' %{http_code}' "https://admin.test:$remote_port$3") || {
    echo refused
    return
  }
  echo "${out##* } ${out% *}"
}
# The identity certificate is obtained in the background.
deadline=$((SECONDS + 60))
until [[ $(call ops GET /config/) == 200* ]]; do
  alive "$srv_pid" || fail "orvak ended"
  ((SECONDS < deadline)) || fail "remote endpoint never answered: $(call ops GET /config/)"
  sleep 0.2
done
openssl s_client -connect "127.0.0.1:$remote_port" -servername admin.test -cert ops.crt -key ops.key </dev/null \
  2>/dev/null | openssl x509 -noout -subject -ext subjectAltName >served.txt
grep -q 'DNS:admin.test' served.txt || fail "served certificate: $(cat served.txt)"

# Each case: CLIENT METHOD PATH WANT (status and a part of the body, or refused).
while read -r who method path want; do
  got=$(call "$who" "$method" "$path")
  [[ $got == $want* ]] || fail "$who $method $path: got '$got', want '$want'"
done <<'CASES'
ops GET /config/ 200
ops GET /debug/vars 200
reader GET /config/ 200
reader GET /configure 403 {"error":"not authorized to access this path"}
reader GET /debug/vars 403 {"error":"not authorized to access this path"}
reader POST /config/ 403 {"error":"not authorized to use this method"}
member GET /config/ 403 {"error":"not authorized to use this method"}
stranger GET /config/ refused
none GET /config/ refused
CASES

# openssl s_client as the client: allowed and refused alike.
req=$'GET /config/ HTTP/1.1\r\nHost: admin.test\r\nConnection: close\r\n\r\n'
out=$(printf '%s' "$req" | timeout 10 openssl s_client -quiet -connect "127.0.0.1:$remote_port" \
  -servername admin.test -cert reader.crt -key reader.key 2>/dev/null)
[[ $out == *"HTTP/1.1 200"* ]] || fail "s_client reader: $out"
out=$(printf '%s' "$req" | timeout 10 openssl s_client -quiet -connect "127.0.0.1:$remote_port" \
  -servername admin.test -cert stranger.crt -key stranger.key 2>&1)
[[ $out != *"HTTP/1.1"* ]] || fail "s_client stranger was answered: $out"

# Dropping `remote` stops the endpoint at the next load.
curl -sf -X DELETE "http://127.0.0.1:$local_port/config/admin/remote" || fail "removing remote"
deadline=$((SECONDS + 20))
while [[ $(call ops GET /config/) != refused ]]; do
  ((SECONDS < deadline)) || fail "remote endpoint still serves after its removal"
  sleep 0.2
done
echo "remote admin: ok"
