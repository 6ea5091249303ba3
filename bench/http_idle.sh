#!/usr/bin/env bash
# Memory per idle keep-alive connection: CONNS connections (default 10,000)
# each send one request, read its response and stay open; the server's
# resident memory (nginx: master and workers) before and after, divided by
# CONNS. The whole http app (`orvak run`, a static response) against nginx,
# same worker count, loopback only.
#
#   bench/http_idle.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
# CONNS (default 10000; the client and each server need that many
# descriptors), SETTLE (seconds the connections stay idle before the
# measure, default 4), ORVAK_BASE (another orvak binary, an earlier build, measured
# the same way for A/B).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
CONNS=${CONNS:-10000}
ORVAK_PORT=${ORVAK_PORT:-18291}
NGINX_PORT=${NGINX_PORT:-18292}
BASE_PORT=${BASE_PORT:-18295}
SETTLE=${SETTLE:-4}
ORVAK_BASE=${ORVAK_BASE:-}

source bench/lib.sh
install_pkg nginx nginx-light
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvak >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

split_cpus
make_work
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" -le "$CONNS" ]; then
  echo "CONNS=$CONNS needs more descriptors than the limit of $(ulimit -n)" >&2
  exit 1
fi

orvak_conf() {  # port
  cat <<CONF
{
  "admin": {"disabled": true, "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "warn"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$1"],
    "automatic_https": {"disable": true},
    "routes": [{"handle": [{"handler": "static_response", "body": "Hello, World!"}]}]
  }}}}
}
CONF
}
orvak_conf "$ORVAK_PORT" >"$WORK/orvak.json"
orvak_conf "$BASE_PORT" >"$WORK/base.json"

write_nginx_conf <<CONF
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
CONF
sed -i "s/worker_connections 8192;/worker_connections $((CONNS + 1024));/" "$WORK/nginx/nginx.conf"

# The client: opens the connections, one request each, then holds them
# until its standard input closes.
cat >"$WORK/idle.py" <<'PY'
import socket, sys
port, n = int(sys.argv[1]), int(sys.argv[2])
conns, req = [], b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
    if len(conns) % 500 == 0 or len(conns) == n:
        for c in conns[-(len(conns) % 500 or 500):]:
            c.recv(4096)
print("open", flush=True)
sys.stdin.read()
PY

rss_kb() {  # pid: resident KB of it and its children
  local total=0 p
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    total=$((total + $(awk '/^VmRSS/ { print $2 }' /proc/"$p"/status 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# Bytes per connection of the server `pid` on `port`.
measure() {  # port pid
  local before after fifo="$WORK/hold.$1"
  curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$1/"
  before=$(rss_kb "$2")
  mkfifo "$fifo"
  taskset -c "$CLIENT_CPUS" /usr/bin/python3 "$WORK/idle.py" "$1" "$CONNS" <"$fifo" >"$WORK/idle.$1.out" &
  local client=$!
  exec 9>"$fifo"
  for _ in $(seq 600); do grep -q open "$WORK/idle.$1.out" 2>/dev/null && break; sleep 0.1; done
  # Settled: a server may let go of memory once connections stay idle.
  sleep "$SETTLE"
  after=$(rss_kb "$2")
  exec 9>&-
  wait "$client" || true
  echo $(( (after - before) * 1024 / CONNS ))
}

declare -A BYTES
start_and_measure() {  # key port command...
  local key=$1 port=$2
  shift 2
  taskset -c "$SERVER_CPUS" "$@" >"$WORK/$key.log" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  wait_port "$port" / || { cat "$WORK/$key.log" >&2; exit 1; }
  BYTES[$key]=$(measure "$port" "$pid")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

start_and_measure orvak "$ORVAK_PORT" "$ORVAK" run --config "$WORK/orvak.json"
start_and_measure nginx "$NGINX_PORT" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf"
if [ -n "$ORVAK_BASE" ]; then start_and_measure base "$BASE_PORT" "$ORVAK_BASE" run --config "$WORK/base.json"; fi

echo "threads=$THREADS; $CONNS idle keep-alive connections, one request each; resident memory added per connection"
printf '  orvak app   %7d bytes\n' "${BYTES[orvak]}"
printf '  nginx       %7d bytes\n' "${BYTES[nginx]}"
if [ -n "$ORVAK_BASE" ]; then printf '  orvak base  %7d bytes\n' "${BYTES[base]}"; fi
awk -v o="${BYTES[orvak]}" -v n="${BYTES[nginx]}" 'BEGIN { printf "ratios\n  orvak/nginx idle   %.1fx\n", (n > 0 ? o / n : 0) }'
if [ -n "$ORVAK_BASE" ]; then
  awk -v o="${BYTES[orvak]}" -v b="${BYTES[base]}" 'BEGIN { printf "  orvak/base idle    %.2fx\n", (b > 0 ? o / b : 0) }'
fi
