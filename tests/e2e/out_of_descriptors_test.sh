#!/usr/bin/env bash
# A server that runs out of file descriptors says so, once a second at most
# with a count of the failures it leaves out, and accepts again once
# descriptors are free.
#   tests/e2e/out_of_descriptors_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
port=$(free_port)
printf '{"admin":{"config":{"persist":false},"listen":"127.0.0.1:%s"},"apps":{"http":{"http_port":%s,
  "servers":{"s":{"listen":["127.0.0.1:%s"],"routes":[{"handle":[{"handler":"static_response","body":"ok"}]}]}}}}}' \
  "$admin_port" "$port" "$port" >config.json

start srv run --config config.json
srv_pid=$pid
wait_http "http://127.0.0.1:$port/"

# Leave the server a few descriptors more than it holds now (new ones take
# the lowest free numbers, below the limit; those it holds stay open).
held=$(ls "/proc/$srv_pid/fd" | wc -l)
prlimit --pid "$srv_pid" --nofile=$((held + 6)): || fail "prlimit"

# Idle connections take what is left; the rest wait in the backlog.
cat >hold.py <<'PY'
import socket, sys, time
held = [socket.create_connection(("127.0.0.1", int(sys.argv[1]))) for _ in range(40)]
time.sleep(60)
PY
/usr/bin/python3 hold.py "$port" &
hold_pid=$!
STARTED+=("$hold_pid")
sleep 3.5
curl -s --max-time 30 -o waiting.out "http://127.0.0.1:$port/" &
waiting_pid=$!
STARTED+=("$waiting_pid")
curl -s --max-time 30 -o admin.out "http://127.0.0.1:$admin_port/config/" &
admin_pid=$!
STARTED+=("$admin_pid")
sleep 1

reports=$(grep -c 'out of file descriptors' srv.log)
((reports >= 2 && reports <= 6)) || fail "$reports reports of the shortage in 4.5 s"
grep 'out of file descriptors' srv.log | grep -v '"level":"error"' && fail "a shortage report not at error level"
grep 'out of file descriptors' srv.log | grep -q "\"address\":\"127.0.0.1:$port\"" || fail "no address in the report"
grep 'out of file descriptors' srv.log | grep -q '"error":"Too many open files"' || fail "no error in the report"
grep 'out of file descriptors' srv.log | grep -qE '"suppressed":[1-9]' || fail "no count of suppressed failures"
# The admin endpoint reports through its own error log.
grep -q "\"logger\":\"admin\",\"msg\":\"http: accept 127.0.0.1:$admin_port: Too many open files; retrying" srv.log ||
  fail "no report from the admin endpoint"

# Descriptors free again: the waiting client is answered, and so are others.
kill -KILL "$hold_pid"
wait_exit "$hold_pid"
wait_exit "$waiting_pid" 30
[[ $status -eq 0 && $(cat waiting.out) == ok ]] || fail "the client in the backlog: status $status, $(cat waiting.out)"
wait_exit "$admin_pid" 30
[[ $status -eq 0 && $(cat admin.out) == *'"apps"'* ]] || fail "the admin client in the backlog: status $status"
[[ $(curl -s --max-time 10 "http://127.0.0.1:$port/") == ok ]] || fail "no answer after the shortage"

kill -TERM "$srv_pid"
wait_exit "$srv_pid"
[[ $status -eq 0 ]] || fail "exit status $status"
echo PASS
