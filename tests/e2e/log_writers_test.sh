#!/usr/bin/env bash
# Access logs through the file writer (rolled by size, gzip and zstd backups
# that the compressors accept, filtered and extended fields) and through the
# net writer against a socat listener that is killed and started again, and
# against one that is not up yet when the configuration loads (soft start).
#   tests/e2e/log_writers_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v curl >/dev/null || { echo "SKIP: no curl"; exit 0; }

# wait_grep FILE TEXT: waits until FILE holds TEXT.
wait_grep() {
  local deadline=$((SECONDS + 30))
  until grep -qF -- "$2" "$1" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "no '$2' in $1"
    sleep 0.1
  done
}

# ---- file writer ----

port=$(free_port)
export ORVAK_E2E_TAG=tagged
cat >cfg.json <<EOF
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{
   "default":{"writer":{"output":"stderr"},"exclude":["http.log.access"]},
   "gz":{"include":["http.log.access"],
     "writer":{"output":"file","filename":"logs/gz/access.log","mode":"0640","roll_size_mb":1,"roll_keep":2},
     "encoder":{"format":"append","fields":{"tag":"{env.ORVAK_E2E_TAG}"},
       "wrap":{"format":"filter","fields":{"request>headers>Authorization":{"filter":"delete"},
                                          "request>remote_ip":{"filter":"ip_mask","ipv4_cidr":8}}}}},
   "zst":{"include":["http.log.access"],
     "writer":{"output":"file","filename":"logs/zst/access.log","roll_size_mb":1,"roll_compression":"zstd"}}}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},"logs":{},
   "routes":[{"handle":[{"handler":"static_response","body":"ok"}]}]}}}}}
EOF
start srv run --config cfg.json
wait_http "http://127.0.0.1:$port/probe"

pad=$(head -c 1500 /dev/zero | tr '\0' 'p')
curl -s -o /dev/null -H 'Authorization: Basic c2VjcmV0' -H "X-Pad: $pad" "http://127.0.0.1:$port/r[1-3000]" ||
  fail "curl requests"
curl -s -o /dev/null "http://127.0.0.1:$port/last" || fail "curl last"
wait_grep logs/gz/access.log '"uri":"/last"'
wait_grep logs/zst/access.log '"uri":"/last"'
kill -INT "$pid"
wait_exit "$pid"

gz=(logs/gz/access-*.log.gz)
zst=(logs/zst/access-*.log.zst)
[[ -f ${gz[0]} ]] || fail "no gzip backups: $(ls logs/gz)"
[[ -f ${zst[0]} ]] || fail "no zstd backups: $(ls logs/zst)"
((${#gz[@]} <= 2)) || fail "roll_keep 2 kept ${#gz[@]} backups"
((${#zst[@]} >= 3)) || fail "4.5 MB at 1 MB per file gave only ${#zst[@]} zstd backups"
for f in "${gz[@]}"; do gzip -t "$f" || fail "gzip -t $f"; done
for f in "${zst[@]}"; do zstd -q -t "$f" || fail "zstd -t $f"; done
for f in logs/gz/access.log "${gz[@]}"; do
  [[ $(stat -c %a "$f") == 640 ]] || fail "$f has mode $(stat -c %a "$f"), want 640"
done
# The size limit holds for every rolled file.
for f in "${zst[@]}"; do
  size=$(zstd -dc "$f" | wc -c)
  ((size <= 1048576)) || fail "$f holds $size bytes"
done
grep -q 'Authorization' logs/gz/access.log && fail "the Authorization header was not filtered"
grep -q 'Authorization' logs/zst/access.log || fail "the unfiltered log lost the Authorization header"
grep -q '"remote_ip":"127.0.0.0"' logs/gz/access.log || fail "remote_ip was not masked"
grep -q '"tag":"tagged"' logs/gz/access.log || fail "no appended field"
# Every request is in the zstd log exactly once, backups included.
n=$( (zstd -dc "${zst[@]}"; cat logs/zst/access.log) | grep -c '"uri":"/r[0-9]*"')
[[ $n == 3000 ]] || fail "the zstd log holds $n request entries, want 3000"

# ---- net writer ----

if ! command -v socat >/dev/null; then
  echo "SKIP: net writer part: no socat"
  echo "log_writers_test: ok"
  exit 0
fi

lport=$(free_port)
port=$(free_port)
# listen FILE [PORT]: a single-connection socat listener on PORT ($lport
# by default) appending to FILE; ready once its socket is bound (ss lists
# it). Leaves its PID in $spid.
listen() {
  local p=${2:-$lport}
  socat -u "TCP-LISTEN:$p,bind=127.0.0.1,reuseaddr" "OPEN:$1,creat,append" 2>>socat.log &
  spid=$!
  STARTED+=("$spid")
  local deadline=$((SECONDS + 20))
  until ss -Hltn "sport = :$p" | grep -q LISTEN; do
    ((SECONDS < deadline)) || fail "socat does not listen"
    sleep 0.1
  done
}
listen up1.txt

cat >net.json <<EOF
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{
   "default":{"writer":{"output":"stdout"},"exclude":["http.log.access"]},
   "net":{"include":["http.log.access"],"writer":{"output":"net","address":"127.0.0.1:$lport"},
          "encoder":{"format":"json"}}}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},"logs":{},
   "routes":[{"handle":[{"handler":"static_response","body":"ok"}]}]}}}}}
EOF
start net run --config net.json
wait_http "http://127.0.0.1:$port/probe"
curl -s -o /dev/null "http://127.0.0.1:$port/up1-[1-5]" || fail "curl up1"
wait_grep up1.txt '"uri":"/up1-5"'

kill -TERM "$spid"
wait_exit "$spid"
sleep 0.3
curl -s -o /dev/null "http://127.0.0.1:$port/down-[1-5]" || fail "curl down"
wait_grep net.log '"uri":"/down-5"'
net_pid=$pid

# A second server whose net log has soft_start and nothing listening yet: it
# loads anyway, says so once on standard error, and writes its entries there
# until a listener is up and the redial hold-back has passed (the same wait
# as the first server's below).
sport=$(free_port)
port2=$(free_port)
cat >soft.json <<EOF
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{
   "default":{"writer":{"output":"stdout"},"exclude":["http.log.access"]},
   "net":{"include":["http.log.access"],"writer":{"output":"net","address":"127.0.0.1:$sport","soft_start":true},
          "encoder":{"format":"json"}}}},
 "apps":{"http":{"servers":{"s":{"listen":["127.0.0.1:$port2"],"automatic_https":{"disable":true},"logs":{},
   "routes":[{"handle":[{"handler":"static_response","body":"ok"}]}]}}}}}
EOF
start soft run --config soft.json
soft_pid=$pid
wait_http "http://127.0.0.1:$port2/probe"
wait_log soft "[ERROR] net log writer failed to connect: "
curl -s -o /dev/null "http://127.0.0.1:$port2/soft-down-[1-3]" || fail "curl soft-down"
wait_grep soft.log '"uri":"/soft-down-3"'
listen soft-up.txt "$sport"

listen up2.txt
# A redial waits for 10 seconds after the last attempt.
sleep 11
curl -s -o /dev/null "http://127.0.0.1:$port/up2-[1-5]" || fail "curl up2"
wait_grep up2.txt '"uri":"/up2-5"'
curl -s -o /dev/null "http://127.0.0.1:$port2/soft-up-[1-3]" || fail "curl soft-up"
wait_grep soft-up.txt '"uri":"/soft-up-3"'
for p in "$net_pid" "$soft_pid"; do
  kill -INT "$p"
  wait_exit "$p"
done

for i in 1 2 3 4 5; do
  [[ $(grep -c "\"uri\":\"/up1-$i\"" up1.txt) == 1 ]] || fail "/up1-$i not exactly once in the first listener's output"
  [[ $(grep -c "\"uri\":\"/down-$i\"" net.log) == 1 ]] || fail "/down-$i not exactly once on standard error"
  [[ $(grep -c "\"uri\":\"/up2-$i\"" up2.txt) == 1 ]] || fail "/up2-$i not exactly once in the second listener's output"
done
grep -q '/down-' up1.txt up2.txt && fail "entries written during the outage reached a listener"
grep -q '/up2-' net.log && fail "entries after the redial were copied to standard error"

[[ $(grep -c '\[ERROR\] net log writer failed to connect: ' soft.log) == 1 ]] ||
  fail "the soft start failure was not reported exactly once"
for i in 1 2 3; do
  [[ $(grep -c "\"uri\":\"/soft-down-$i\"" soft.log) == 1 ]] || fail "/soft-down-$i not exactly once on standard error"
  [[ $(grep -c "\"uri\":\"/soft-up-$i\"" soft-up.txt) == 1 ]] || fail "/soft-up-$i not exactly once at the listener"
done
grep -q '/soft-down-' soft-up.txt && fail "entries written before the listener was up reached it"
grep -q '/soft-up-' soft.log && fail "entries after the soft start's redial were copied to standard error"

echo "log_writers_test: ok"
