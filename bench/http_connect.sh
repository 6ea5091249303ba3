#!/usr/bin/env bash
# New connections: one request per connection (wrk -H 'Connection: close')
# against the whole http app (`orvak run`, a static response) on the I/O back
# end it picks by default and on the other one, nginx and HAProxy, and the
# bare engine (bench/http1_hello.cpp) beside them with ENGINE=1 (the
# default). Same worker count, same CPUs, clients on the other CPUs, loopback
# only, one run in alternating slices.
#
#   bench/http_connect.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
# DURATION (per server, default 10s), SLICES (default 5), CONNECTIONS
# (default 64), CLIENT_THREADS (wrk -t, default: the client CPUs, at most
# twice the threads), ENGINE (0 or 1), ORVAK_BASE (another orvak binary, an
# earlier build, run beside the others on the same config: A/B of a change).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-10s}   # whole seconds
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-64}
ENGINE=${ENGINE:-1}
ORVAK_PORT=${ORVAK_PORT:-18191}
NGINX_PORT=${NGINX_PORT:-18192}
ENGINE_PORT=${ENGINE_PORT:-18194}
BASE_PORT=${BASE_PORT:-18195}
OTHER_PORT=${OTHER_PORT:-18196}
HAPROXY_PORT=${HAPROXY_PORT:-18197}
ORVAK_BASE=${ORVAK_BASE:-}

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg haproxy haproxy
install_pkg wrk wrk
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
HAPROXY=$(command -v haproxy || echo /usr/sbin/haproxy)

TARGETS=(orvak)
if [ "$ENGINE" = 1 ]; then TARGETS+=(http1_hello); fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target "${TARGETS[@]}" >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

split_cpus
make_work
# Closed connections wait in TIME_WAIT on the client's side: a client
# port range as wide as the system allows keeps wrk from running out.
ulimit -n 65536 2>/dev/null || true

cat >"$WORK/orvak.json" <<CONF
{
  "admin": {"disabled": true, "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "warn"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$ORVAK_PORT"],
    "automatic_https": {"disable": true},
    "routes": [{"handle": [{
      "handler": "static_response",
      "headers": {"Content-Type": ["text/plain"]},
      "body": "Hello, World!"
    }]}]
  }}}}
}
CONF

write_nginx_conf <<CONF
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
CONF

# HAProxy answers by itself, one thread a server CPU.
cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread $THREADS
  cpu-map auto:1/1-$THREADS 0-$((THREADS - 1))
  maxconn 8192
defaults
  mode http
  timeout client 30s
  timeout server 30s
  timeout connect 5s
frontend bench
  bind 127.0.0.1:$HAPROXY_PORT
  http-request return status 200 content-type text/plain string "Hello, World!"
CONF

# The back end orvak picks by default (its start-up log names it), and the
# other one.
sed 's/"level": "warn"/"level": "info"/' "$WORK/orvak.json" >"$WORK/default.json"
env -u ORVAK_IO_BACKEND taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/default.json" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
wait_port "$ORVAK_PORT" / || { cat "$WORK/orvak.log" >&2; exit 1; }
DEFAULT_BACKEND=$(grep -o '"backend": *"[a-z_]*"' "$WORK/orvak.log" | head -1 | sed 's/.*"\([a-z_]*\)"$/\1/')
if [ "$DEFAULT_BACKEND" = io_uring ]; then OTHER_BACKEND=epoll; else OTHER_BACKEND=io_uring; fi
sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$OTHER_PORT/" "$WORK/orvak.json" >"$WORK/other.json"
ORVAK_IO_BACKEND=$OTHER_BACKEND taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/other.json" \
  >"$WORK/other.log" 2>&1 &
OTHER_PID=$!
PIDS+=("$OTHER_PID")
taskset -c "$SERVER_CPUS" "$HAPROXY" -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
HAPROXY_PID=$!
PIDS+=("$HAPROXY_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
if [ "$ENGINE" = 1 ]; then
  taskset -c "$SERVER_CPUS" "$BUILD_DIR/platform/http/http1_hello" --listen "127.0.0.1:$ENGINE_PORT" \
    --threads "$THREADS" >/dev/null &
  ENGINE_PID=$!
  PIDS+=("$ENGINE_PID")
fi

if [ -n "$ORVAK_BASE" ]; then
  sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$BASE_PORT/" "$WORK/orvak.json" >"$WORK/base.json"
  taskset -c "$SERVER_CPUS" "$ORVAK_BASE" run --config "$WORK/base.json" >"$WORK/base.log" 2>&1 &
  BASE_PID=$!
  PIDS+=("$BASE_PID")
  wait_port "$BASE_PORT" / || { cat "$WORK/base.log" >&2; exit 1; }
fi

wait_port "$OTHER_PORT" / || { cat "$WORK/other.log" >&2; exit 1; }
wait_port "$NGINX_PORT" /
wait_port "$HAPROXY_PORT" / || { cat "$WORK/haproxy.log" >&2; exit 1; }
if [ "$ENGINE" = 1 ]; then wait_port "$ENGINE_PORT" /; fi

WRK_ARGS=(-H 'Connection: close')
SLICE=$(( ${DURATION%s} / SLICES ))
wrk_run 1 "$ORVAK_PORT" "$ORVAK_PID" >/dev/null  # warm-up
wrk_run 1 "$OTHER_PORT" "$OTHER_PID" >/dev/null
wrk_run 1 "$NGINX_PORT" "$NGINX_PID" >/dev/null
wrk_run 1 "$HAPROXY_PORT" "$HAPROXY_PID" >/dev/null

declare -A ALL FIXED
H1=(orvak_new "$ORVAK_PORT" "$ORVAK_PID" other_new "$OTHER_PORT" "$OTHER_PID" nginx_new "$NGINX_PORT" "$NGINX_PID"
  haproxy_new "$HAPROXY_PORT" "$HAPROXY_PID")
if [ "$ENGINE" = 1 ]; then H1+=(engine_new "$ENGINE_PORT" "$ENGINE_PID"); fi
if [ -n "$ORVAK_BASE" ]; then H1+=(base_new "$BASE_PORT" "$BASE_PID"); fi
for _ in $(seq "$SLICES"); do
  for ((i = 0; i < ${#H1[@]}; i += 3)); do ALL[${H1[i]}]+="$(wrk_run "$SLICE" "${H1[i + 1]}" "${H1[i + 2]}");"; done
done

echo "threads=$THREADS duration=${DURATION} per server in $SLICES slices; clients on CPUs $CLIENT_CPUS"
echo "new connection per request: wrk -t$CLIENT_THREADS -c$CONNECTIONS -H 'Connection: close' --latency"
echo "orvak app on its default I/O back end, $DEFAULT_BACKEND, and on the other, $OTHER_BACKEND"
line orvak_new "  orvak $DEFAULT_BACKEND"
line other_new "  orvak $OTHER_BACKEND"
line nginx_new "  nginx"
line haproxy_new "  haproxy"
if [ "$ENGINE" = 1 ]; then line engine_new "  engine alone"; fi
if [ -n "$ORVAK_BASE" ]; then line base_new "  orvak base"; fi
echo "ratios (req/s: mean of the slices; p99: median of the slices, lower is better)"
ratio "  orvak/nginx new" orvak_new nginx_new
ratio "  orvak/haproxy new" orvak_new haproxy_new
ratio "  $DEFAULT_BACKEND/$OTHER_BACKEND new" orvak_new other_new
if [ "$ENGINE" = 1 ]; then ratio "  engine/nginx new" engine_new nginx_new; fi
if [ -n "$ORVAK_BASE" ]; then ratio "  orvak/base new" orvak_new base_new; fi
