#!/usr/bin/env bash
# Session resumption with the ticket key service: a session resumes on
# another connection policy's server and across one rotation, not once its
# key has rotated out; the distributed keys let a session from one orvak
# resume on another that shares the storage; `disabled` resumes nothing.
#   tests/e2e/session_tickets_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=a.test" \
  -addext "subjectAltName=DNS:a.test,DNS:b.test" -keyout a.key -out a.crt 2>/dev/null || fail "openssl req"

# config PORT_A PORT_B SESSION_TICKETS [ADMIN]: two servers, each with its own
# policy (so its own TLS context), on storage shared by every instance.
config() {
  local admin=${4:-'{"disabled":true,"config":{"persist":false}}'}
  cat <<JSON
{"admin":$admin,
 "storage":{"module":"file_system","root":"$WORK/shared"},
 "apps":{
  "tls":{"session_tickets":$3,
    "certificates":{"load_files":[{"certificate":"$WORK/a.crt","key":"$WORK/a.key"}]}},
  "http":{"servers":{
   "a":{"listen":["127.0.0.1:$1"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"match":{"sni":["a.test"]}}],
     "routes":[{"handle":[{"handler":"static_response","body":"a {http.request.tls.resumed}"}]}]},
   "b":{"listen":["127.0.0.1:$2"],"automatic_https":{"disable":true},
     "tls_connection_policies":[{"match":{"sni":["a.test","b.test"]},"protocol_min":"tls1.2"}],
     "routes":[{"handle":[{"handler":"static_response","body":"b {http.request.tls.resumed}"}]}]}}}}}
JSON
}

# serve NAME SESSION_TICKETS [ADMIN]: starts an instance; its ports in
# $NAME_a and $NAME_b.
serve() {
  pa=$(free_port)
  pb=$(free_port)
  config "$pa" "$pb" "$2" "${3:-}" >"$1.json"
  start "$1" run --config "$1.json"
  local p=$pid deadline=$((SECONDS + 60))
  until curl -s -o /dev/null --cacert a.crt --resolve "a.test:$pa:127.0.0.1" "https://a.test:$pa/"; do
    alive "$p" || fail "$1 ended"
    ((SECONDS < deadline)) || fail "$1: no HTTPS answer"
    sleep 0.1
  done
  eval "${1}_pid=$p ${1}_a=$pa ${1}_b=$pb"
}

# hello PORT VERSION OUT [s_client args...]: one request over a fresh
# connection, waiting for the server to close it, so that TLS 1.3 tickets
# are in before the session is written.
hello() {
  local port=$1 version=$2 out=$3
  shift 3
  printf 'GET / HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n' |
    timeout 20 openssl s_client -connect "127.0.0.1:$port" -servername a.test "-$version" -ign_eof \
      -CAfile a.crt -verify_return_error "$@" >"$out" 2>&1
}

# resumes PORT VERSION SESSION: whether the session resumes there.
resumes() {
  hello "$1" "$2" resume.out -sess_in "$3" || fail "s_client on $1: $(cat resume.out)"
  grep -q '^Reused,' resume.out
}

sleep_until() {
  local left=$(($1 - SECONDS))
  ((left > 0)) && sleep "$left"
  return 0
}

# --- standard keys: across policies and across one rotation ---
serve std '{"rotation_interval":"6s","max_keys":2}'
ready=$SECONDS
for v in tls1_3 tls1_2; do
  hello "$std_a" "$v" "new_$v.out" -sess_out "$v.sess" || fail "first $v handshake: $(cat "new_$v.out")"
  grep -q '^New,' "new_$v.out" || fail "$v: the first handshake resumed"
  resumes "$std_b" "$v" "$v.sess" || fail "$v: no resumption on the other policy's server: $(cat resume.out)"
  grep -q 'b true' resume.out || fail "$v: the request does not know it resumed: $(cat resume.out)"
done
# The keys rotate every 6 s from provisioning (just before $ready); two are
# kept. After the first rotation the old key still decrypts, after the
# second it is gone.
sleep_until $((ready + 7))
for v in tls1_3 tls1_2; do
  resumes "$std_a" "$v" "$v.sess" || fail "$v: no resumption after one rotation: $(cat resume.out)"
done
sleep_until $((ready + 14))
for v in tls1_3 tls1_2; do
  resumes "$std_a" "$v" "$v.sess" && fail "$v: resumed with a key rotated out"
done
kill -INT "$std_pid"
wait_exit "$std_pid" 20

# --- a reload keeps the standard keys; one that disables tickets ends
# resumption ---
admin_port=$(free_port)
admin="{\"listen\":\"127.0.0.1:$admin_port\",\"config\":{\"persist\":false}}"
serve rl '{}' "$admin"
hello "$rl_a" tls1_3 rl.out -sess_out rl.sess || fail "reload: first handshake: $(cat rl.out)"
# load SESSION_TICKETS: the same servers with other ticket settings.
load() {
  config "$rl_a" "$rl_b" "$1" "$admin" >reload.json
  local code
  code=$(curl -s --max-time 20 -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data-binary @reload.json "http://127.0.0.1:$admin_port/load")
  [[ $code == 200 ]] || fail "reload: $code $(cat load.out)"
}
load '{"max_keys":3}'
resumes "$rl_b" tls1_3 rl.sess || fail "no resumption after a reload: $(cat resume.out)"
load '{"disabled":true}'
resumes "$rl_a" tls1_3 rl.sess && fail "resumed after a reload that disabled session tickets"
hello "$rl_a" tls1_3 rl2.out -sess_out rl2.sess || fail "reload: handshake without tickets: $(cat rl2.out)"
grep -q 'TLS session ticket:' rl2.out && fail "a ticket was issued with session tickets disabled: $(cat rl2.out)"
kill -INT "$rl_pid"
wait_exit "$rl_pid" 20

# --- distributed keys: one instance's session resumes on the other ---
serve d1 '{"key_source":{"provider":"distributed"}}'
serve d2 '{"key_source":{"provider":"distributed"}}'
[[ -f shared/stek/stek.bin ]] || fail "no shared ticket keys in storage"
[[ $(stat -c %a shared/stek/stek.bin) == 600 ]] || fail "ticket keys readable by others: $(stat -c %a shared/stek/stek.bin)"
for v in tls1_3 tls1_2; do
  hello "$d1_a" "$v" d1.out -sess_out "d_$v.sess" || fail "d1 $v: $(cat d1.out)"
  resumes "$d2_a" "$v" "d_$v.sess" || fail "$v: a session of one instance does not resume on the other: $(cat resume.out)"
  resumes "$d1_b" "$v" "d_$v.sess" || fail "$v: no resumption on d1's other policy"
done
# Without the service each instance has keys of its own.
kill -INT "$d2_pid"
wait_exit "$d2_pid" 20
serve own '{"disable_rotation":true}'
for v in tls1_3 tls1_2; do
  resumes "$own_a" "$v" "d_$v.sess" && fail "$v: resumed on an instance with its own keys"
done
kill -INT "$d1_pid" "$own_pid"
wait_exit "$d1_pid" 20
wait_exit "$own_pid" 20

# --- disabled: nothing resumes ---
serve off '{"disabled":true}'
for v in tls1_3 tls1_2; do
  hello "$off_a" "$v" off.out -sess_out "off_$v.sess" || fail "off $v: $(cat off.out)"
  if [[ -s off_$v.sess ]]; then
    resumes "$off_a" "$v" "off_$v.sess" && fail "$v: resumed with session tickets disabled"
  fi
done

# Ticket keys never reach the log.
grep -qi 'stek\.bin\|ticket key' "$WORK"/*.log && fail "ticket keys mentioned in a log"
kill -INT "$off_pid"
wait_exit "$off_pid" 20
exit 0
