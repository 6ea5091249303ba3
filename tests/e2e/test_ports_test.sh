#!/usr/bin/env bash
# The tests' port allocator (free_port, free_ports): tests asking at once
# never share a port, a test's block stays taken while a child of it lives,
# ports someone else bound are passed over, and a used-up block fails aloud.
#   tests/e2e/test_ports_test.sh path/to/orvak
set -u
lib=$(cd "$(dirname "$0")" && pwd)/run_lib.sh
source "$lib"

# TAKER OUT: a test of its own that asks for ports one by one, from
# background jobs at once, and three in a row; writes "BASE PORT..." to OUT.
cat >taker.sh <<'SH'
source "$1" "$2"
out=$3
for _ in 1 2 3 4 5 6 7 8; do free_port >>"$WORK/got" & done
wait
free_port >>"$WORK/got"
run=$(free_ports 3)
echo "$run $((run + 1)) $((run + 2))" >>"$WORK/got"
echo "$PORT_BASE $(cat "$WORK/got" | tr '\n' ' ')" >"$out"
SH
takers=()
for i in 1 2 3 4 5 6; do
  bash taker.sh "$lib" "$ORVAK" "$WORK/taker$i.out" 2>"$WORK/taker$i.log" &
  takers+=("$!")
done
for t in "${takers[@]}"; do wait "$t" || fail "a taker failed"; done
all=()
for i in 1 2 3 4 5 6; do
  read -r base ports <"$WORK/taker$i.out" || fail "taker $i wrote nothing"
  read -ra mine <<<"$ports"
  ((${#mine[@]} == 12)) || fail "taker $i got ${#mine[@]} ports: $ports"
  for p in "${mine[@]}"; do
    ((p >= base && p < base + PORT_BLOCK_SIZE)) || fail "taker $i: $p outside its block at $base"
  done
  all+=("${mine[@]}")
done
dups=$(printf '%s\n' "${all[@]}" "$(free_port)" | sort | uniq -d)
[[ -z $dups ]] || fail "ports handed out twice: $dups"

# A block stays taken while a child that inherited it lives, and is free
# once it has gone.
cat >leaver.sh <<'SH'
source "$1" "$2"
sleep 60 &
echo "$PORT_BASE $!" >"$3"
SH
bash leaver.sh "$lib" "$ORVAK" "$WORK/leaver.out" 2>"$WORK/leaver.log" || fail "the leaver failed"
read -r base child <"$WORK/leaver.out"
STARTED+=("$child")
alive "$child" || fail "the leaver's child is gone"
flock -n "$ORVAK_TEST_PORT_DIR/$base.lock" true && fail "block $base free while a child of its test lives"
kill -KILL "$child"
forget "$child"
for _ in $(seq 100); do alive "$child" || break; sleep 0.1; done
flock -n "$ORVAK_TEST_PORT_DIR/$base.lock" true || fail "block $base still taken after its test and child ended"

# The next two ports of this test's block, bound behind the allocator's
# back (UDP, then a TCP listener), are passed over. The listener reuses the
# address: an earlier test that served on the port may have left connections
# in TIME_WAIT, which the allocator passes over but a plain bind refuses.
read -r next <"$PORT_NEXT"
((next + 3 <= PORT_BLOCK_SIZE)) || fail "block nearly used up: $next"
/usr/bin/python3 -c '
import socket, sys, time
p = int(sys.argv[1])
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", p))
t = socket.socket(); t.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
t.bind(("127.0.0.1", p + 1)); t.listen(1)
print("bound", flush=True)
time.sleep(60)
' $((PORT_BASE + next)) >binder.out 2>"$WORK/binder.log" &
binder=$!
STARTED+=("$binder")
for _ in $(seq 100); do [[ -s binder.out ]] && break; sleep 0.1; done
[[ -s binder.out ]] || fail "the binder did not bind"
got=$(free_port)
((got > PORT_BASE + next + 1)) || fail "after $((PORT_BASE + next)) and $((PORT_BASE + next + 1)) were bound: $got"

# More than a block holds: a clear failure, no port.
out=$( (free_ports $((PORT_BLOCK_SIZE + 1))) 2>err.txt) && fail "a run longer than a block: $out"
grep -qF "ports of this test's block are used up" err.txt || fail "used up: $(cat err.txt)"
echo "ok"
