#!/usr/bin/env bash
# `orvak run --pingback`: once the configuration runs, the bytes read from
# standard input are sent to the given address, and the server goes on.
#   tests/e2e/run_pingback_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v python3 >/dev/null || {
  echo "SKIP: python3 is needed for the listener"
  exit 0
}

# A one-connection listener on a free loopback port: it writes the port to
# port.txt, then everything the peer sends to got.bin.
python3 -c '
import socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(30)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
c.settimeout(30)
data = b""
while True:
    b = c.recv(65536)
    if not b:
        break
    data += b
open(sys.argv[2], "wb").write(data)
' "$WORK/port.txt" "$WORK/got.bin" &
listener=$!
STARTED+=("$listener")

for _ in $(seq 100); do
  [[ -s $WORK/port.txt ]] && break
  sleep 0.1
done
[[ -s $WORK/port.txt ]] || fail "listener did not start"
port=$(cat "$WORK/port.txt")

echo '{}' >cfg.json
printf 'confirm-\x00-%s\n' "$RANDOM" >secret.bin
"$ORVAK" run --config cfg.json --pingback "127.0.0.1:$port" <secret.bin >"$WORK/ping.out" 2>"$WORK/ping.log" &
pid=$!
STARTED+=("$pid")

wait_exit "$listener" 20
[[ $status -eq 0 ]] || fail "listener exit status $status"
cmp -s secret.bin got.bin || fail "pingback bytes differ: $(od -c got.bin | head -3)"
grep -q "serving initial configuration" "$WORK/ping.log" || fail "confirmed before the configuration ran"
alive "$pid" || fail "run ended after confirming"
kill -INT "$pid"
wait_exit "$pid"
[[ $status -eq 0 ]] || fail "exit status $status, want 0"

# Nobody listening: start-up fails with the dial error.
"$ORVAK" run --config cfg.json --pingback "127.0.0.1:$port" <secret.bin >"$WORK/refused.out" 2>"$WORK/refused.log" &
pid=$!
STARTED+=("$pid")
wait_exit "$pid"
[[ $status -eq 1 ]] || fail "refused pingback: exit status $status, want 1"
grep -q "^Error: dialing confirmation address: " "$WORK/refused.log" || fail "refused pingback: unexpected error text"

echo PASS
