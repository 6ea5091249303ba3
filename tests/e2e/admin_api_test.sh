#!/usr/bin/env bash
# The admin endpoint driven with curl: reads and changes by path, /stop, a
# unix socket with its mode, an inherited socket, and reloads under load on
# one unchanged socket.
#   tests/e2e/admin_api_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# wait_http URL: waits until something answers at URL.
port=$(free_port)
admin="127.0.0.1:$port"
printf '{"admin":{"config":{"persist":false},"listen":"%s"}}' "$admin" >cfg.json
start tcp run --config cfg.json
tcp_pid=$pid
wait_http "http://$admin/config/"

body=$(curl -s "http://$admin/config/")
[[ $body == "$(cat cfg.json)" ]] || fail "GET /config/: $body"
code=$(curl -s -o out.json -w '%{http_code}' -H 'Host: example.com' "http://$admin/config/")
[[ $code == 403 && $(cat out.json) == '{"error":"host not allowed: example.com"}' ]] ||
  fail "foreign host: $code $(cat out.json)"

# A change by path reloads the configuration and shows in the next read.
code=$(curl -s -o out.json -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  -d '{"orvakevents_test":true}' "http://$admin/config/apps")
[[ $code == 500 ]] || fail "PUT of an unknown app: $code $(cat out.json)"
code=$(curl -s -o out.json -w '%{http_code}' -X PUT -H 'Content-Type: application/json' \
  -d '{"@id":"ev","subscriptions":[]}' "http://$admin/config/apps/events")
[[ $code == 200 ]] || fail "PUT events app: $code $(cat out.json)"
[[ $(curl -s "http://$admin/id/ev/subscriptions") == "[]" ]] || fail "read by @id"
etag=$(curl -s -D - -o /dev/null "http://$admin/config/apps/events" | tr -d '\r' | sed -n 's/^Etag: //Ip')
[[ $etag == '"/config/apps/events '* ]] || fail "etag: $etag"
code=$(curl -s -o /dev/null -w '%{http_code}' -X PATCH -H 'Content-Type: application/json' -H "If-Match: $etag" \
  -d '{"@id":"ev","subscriptions":[]}' "http://$admin/config/apps/events")
[[ $code == 200 ]] || fail "PATCH with a fresh etag: $code"

# One socket across reloads, also while wrk keeps the endpoint busy.
inode() { ss -ltne "sport = :$port" | sed -n 's/.*ino:\([0-9]*\).*/\1/p' | head -1; }
before=$(inode)
[[ -n $before ]] || fail "no listening socket on $port"
if command -v wrk >/dev/null; then
  wrk -t2 -c8 -d3s "http://$admin/config/" >wrk.txt 2>&1 &
  wrk_pid=$!
  STARTED+=("$wrk_pid")
  for i in 1 2 3 4 5 6; do
    curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H 'Cache-Control: must-revalidate' \
      --data-binary @cfg.json "http://$admin/config/" || fail "forced reload $i"
    sleep 0.3
  done
  wait_exit "$wrk_pid" 30
  grep -q "requests in" wrk.txt || fail "wrk: $(cat wrk.txt)"
  if grep -qE "Non-2xx|Socket errors" wrk.txt; then fail "requests failed during reloads: $(cat wrk.txt)"; fi
fi
[[ $(inode) == "$before" ]] || fail "the listening socket changed across reloads"

# A body beyond the admin limit (16 MiB) gets 413 whether its length is
# declared or it comes in chunks, on the config API and on /load alike; the
# running configuration stays as it was.
running=$(curl -s "http://$admin/config/")
head -c $((16 * 1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' >big.json
for target in config/ load; do
  for te in "" "Transfer-Encoding: chunked"; do
    code=$(curl -s -o out.json -w '%{http_code}' -X POST -H 'Content-Type: application/json' ${te:+-H "$te"} \
      --data-binary @big.json "http://$admin/$target")
    [[ $code == 413 ]] || fail "/$target, ${te:-declared length}, body over the limit: $code $(head -c 300 out.json)"
    grep -qF '"error":"reading request body: request body too large: the admin API takes at most 16777216 bytes' \
      out.json || fail "/$target, ${te:-declared length}: $(head -c 300 out.json)"
  done
done
[[ $(curl -s "http://$admin/config/") == "$running" ]] || fail "an oversized body changed the configuration"
rm -f big.json

code=$(curl -s -o out.json -w '%{http_code}' "http://$admin/stop")
[[ $code == 405 ]] || fail "GET /stop: $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://$admin/stop")
[[ $code == 200 ]] || fail "POST /stop: $code"
wait_exit "$tcp_pid"
[[ $status -eq 0 ]] || fail "exit status after /stop: $status"

# A unix socket with the mode written after the path; no host check there.
sock="$WORK/admin.sock"
printf '{"admin":{"listen":"unix/%s|0600","config":{"persist":false}}}' "$sock" >unix.json
start unix run --config unix.json
unix_pid=$pid
wait_http --unix-socket "$sock" "http://x/config/"
[[ $(stat -c %a "$sock") == 600 ]] || fail "socket mode $(stat -c %a "$sock")"
code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" -H 'Host: anything.example' "http://x/config/")
[[ $code == 200 ]] || fail "unix socket with any host: $code"
curl -s -o /dev/null -X POST --unix-socket "$sock" "http://x/stop"
wait_exit "$unix_pid"
[[ $status -eq 0 ]] || fail "unix: exit status $status"

# An inherited descriptor from a socket-activating parent.
if command -v systemd-socket-activate >/dev/null; then
  port=$(free_port)
  echo '{"admin":{"config":{"persist":false},"listen":"fd/3"}}' >fd.json
  systemd-socket-activate -l "127.0.0.1:$port" "$ORVAK" run --config fd.json >"$WORK/fd.out" 2>"$WORK/fd.log" &
  fd_pid=$!
  STARTED+=("$fd_pid")
  wait_http "http://127.0.0.1:$port/config/"
  [[ $(curl -s "http://127.0.0.1:$port/config/") == "$(cat fd.json)" ]] || fail "fd/3 read"
  curl -s -o /dev/null -X POST "http://127.0.0.1:$port/stop"
  wait_exit "$fd_pid"
  [[ $status -eq 0 ]] || fail "fd: exit status $status"
fi

# $ORVAK_ADMIN counts as the process had it at start: an environment file
# that sets it does not move the endpoint off the default address. The
# default port is held here (or by someone else) for the while, so the run
# shows the address it chose by failing to bind it, and this test never
# serves on localhost:2019 itself.
envport=$(free_port)
printf 'ORVAK_ADMIN=127.0.0.1:%s\n' "$envport" >admin.env
echo '{"admin":{"config":{"persist":false}}}' >noaddr.json
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket()
try:
    s.bind(("127.0.0.1", 2019))
    s.listen(1)
    print("held", flush=True)
except OSError:
    print("busy", flush=True)
time.sleep(60)
' >holder.out &
holder=$!
STARTED+=("$holder")
for _ in $(seq 100); do [[ -s holder.out ]] && break; sleep 0.1; done
[[ -s holder.out ]] || fail "the default admin port could not be checked"
(unset ORVAK_ADMIN; exec "$ORVAK" run --envfile admin.env --config noaddr.json) >"$WORK/envfile.out" 2>"$WORK/envfile.log" &
env_pid=$!
STARTED+=("$env_pid")
wait_exit "$env_pid" 20
[[ $status -eq 1 ]] || fail "run with ORVAK_ADMIN from an environment file: status $status"
grep -qF "localhost:2019" "$WORK/envfile.log" || fail "the default admin address was not used"
grep -qF "127.0.0.1:$envport" "$WORK/envfile.log" && fail "the environment file moved the admin endpoint"
kill "$holder"
wait_exit "$holder"

echo PASS
