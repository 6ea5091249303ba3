#!/usr/bin/env bash
# A small static response through the whole http app (`orvak run` with a JSON
# config: server, route, static_response handler) against nginx over HTTP/1.1
# keep-alive and against h2o over h2c (prior knowledge). Same worker count,
# same CPUs, clients on the other CPUs, loopback only, one run. With ENGINE=1
# (the default) the bare platform engine (bench/http1_hello.cpp) runs beside
# them, so the cost of the app layer shows as orvak/engine.
#
#   bench/http_app.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release;
# RelWithDebInfo for profiling), DURATION (per server and protocol, default
# 10s), SLICES (default 5), CONNECTIONS (HTTP/1.1, default 256),
# H2_CONNECTIONS (default 64), STREAMS (h2load -m, default 10),
# CLIENT_THREADS (wrk -t and h2load -t, default: the client CPUs, at most
# twice the threads), ENGINE (0 or 1), ACCESS_LOG (0 or 1: orvak writes a
# JSON access log to a discarding writer), H2_LATENCY (0 or 1, default 1: a
# second h2load run per slice with the per-request log, for p99),
# FIXED_SHARE (default 0.5; 0 skips): p99 at an offered rate this share of the
# slowest server's rate, the same for all. ORVAK_BASE: another orvak binary
# (an earlier build) run beside the others on the same config, for A/B.
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-10s}   # whole seconds
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-256}
H2_CONNECTIONS=${H2_CONNECTIONS:-64}
STREAMS=${STREAMS:-10}
ENGINE=${ENGINE:-1}
H2_LATENCY=${H2_LATENCY:-1}
FIXED_SHARE=${FIXED_SHARE:-0.5}
ORVAK_PORT=${ORVAK_PORT:-18091}
NGINX_PORT=${NGINX_PORT:-18092}
H2O_PORT=${H2O_PORT:-18093}
ENGINE_PORT=${ENGINE_PORT:-18094}
BASE_PORT=${BASE_PORT:-18095}
ORVAK_BASE=${ORVAK_BASE:-}

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg wrk wrk
install_pkg h2load nghttp2-client
install_pkg h2o h2o
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
H2O=$(command -v h2o || echo /usr/sbin/h2o)

TARGETS=(orvak)
if [ "$ENGINE" = 1 ]; then TARGETS+=(http1_hello); fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target "${TARGETS[@]}" >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

split_cpus
make_work

# --- the servers -----------------------------------------------------------

# orvak: one server for HTTP/1.1 and h2c on one port, one route, one handler.
# With ACCESS_LOG=1 every request is access-logged as JSON to a discarding
# writer: the encoding is paid, the disk is not.
LOGGING='"logging": {"logs": {"default": {"level": "warn"}}},'
SERVER_LOGS=''
if [ "${ACCESS_LOG:-0}" = 1 ]; then
  LOGGING='"logging": {"logs": {"default": {"level": "warn", "exclude": ["http.log.access"]},
    "access": {"writer": {"output": "discard"}, "encoder": {"format": "json"}, "include": ["http.log.access"]}}},'
  SERVER_LOGS='"logs": {},'
fi
cat >"$WORK/orvak.json" <<CONF
{
  "admin": {"disabled": true, "config": {"persist": false}},
  $LOGGING
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$ORVAK_PORT"],
    "automatic_https": {"disable": true},
    $SERVER_LOGS
    "protocols": ["h1", "h2c"],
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

# h2o speaks h2c by prior knowledge on a plain listener; it serves the same
# 13 bytes from a file (it has no fixed-response directive without mruby).
mkdir -p "$WORK/h2o/www"
printf 'Hello, World!' >"$WORK/h2o/www/hello.txt"
chmod -R a+rX "$WORK/h2o"
cat >"$WORK/h2o/h2o.conf" <<CONF
user: nobody
num-threads: $THREADS
listen:
  host: 127.0.0.1
  port: $H2O_PORT
hosts:
  default:
    paths:
      /:
        file.dir: $WORK/h2o/www
CONF

# All servers up at once, measured in alternating slices, so that load
# drifting on the machine hits them alike.
taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/orvak.json" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
taskset -c "$SERVER_CPUS" "$H2O" -c "$WORK/h2o/h2o.conf" >"$WORK/h2o/h2o.log" 2>&1 &
H2O_PID=$!
PIDS+=("$H2O_PID")
if [ "$ENGINE" = 1 ]; then
  taskset -c "$SERVER_CPUS" "$BUILD_DIR/platform/http/http1_hello" --listen "127.0.0.1:$ENGINE_PORT" \
    --threads "$THREADS" --h2c 1 >/dev/null &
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
wait_port "$ORVAK_PORT" / || { cat "$WORK/orvak.log" >&2; exit 1; }
wait_port "$ORVAK_PORT" / --http2-prior-knowledge
wait_port "$NGINX_PORT" /
wait_port "$H2O_PORT" /hello.txt --http2-prior-knowledge || { cat "$WORK/h2o/h2o.log" >&2; exit 1; }
if [ "$ENGINE" = 1 ]; then wait_port "$ENGINE_PORT" /; fi

# --- the runs ----------------------------------------------------------------

SLICE=$(( ${DURATION%s} / SLICES ))
wrk_run 1 "$ORVAK_PORT" "$ORVAK_PID" >/dev/null  # warm-up
wrk_run 1 "$NGINX_PORT" "$NGINX_PID" >/dev/null
h2_run 1 "$ORVAK_PORT" / "$ORVAK_PID" >/dev/null
h2_run 1 "$H2O_PORT" /hello.txt "$H2O_PID" >/dev/null

# ALL[key]: one "req/s p99_ms cpu%" per slice, ';'-separated.
declare -A ALL
H1=(orvak_h1 "$ORVAK_PORT" "$ORVAK_PID" nginx_h1 "$NGINX_PORT" "$NGINX_PID")
H2=(orvak_h2 "$ORVAK_PORT" / "$ORVAK_PID" h2o_h2 "$H2O_PORT" /hello.txt "$H2O_PID")
if [ "$ENGINE" = 1 ]; then
  H1+=(engine_h1 "$ENGINE_PORT" "$ENGINE_PID")
  H2+=(engine_h2 "$ENGINE_PORT" / "$ENGINE_PID")
fi
if [ -n "$ORVAK_BASE" ]; then
  H1+=(base_h1 "$BASE_PORT" "$BASE_PID")
  H2+=(base_h2 "$BASE_PORT" / "$BASE_PID")
fi
for _ in $(seq "$SLICES"); do
  for ((i = 0; i < ${#H1[@]}; i += 3)); do ALL[${H1[i]}]+="$(wrk_run "$SLICE" "${H1[i + 1]}" "${H1[i + 2]}");"; done
done
for _ in $(seq "$SLICES"); do
  for ((i = 0; i < ${#H2[@]}; i += 4)); do
    read -r rate cpu <<<"$(h2_run "$SLICE" "${H2[i + 1]}" "${H2[i + 2]}" "${H2[i + 3]}")"
    p99=0
    if [ "$H2_LATENCY" = 1 ]; then
      p99=$(h2_p99 "$SLICE" "http://127.0.0.1:${H2[i + 1]}${H2[i + 2]}" -c"$H2_CONNECTIONS" -m"$STREAMS")
    fi
    ALL[${H2[i]}]+="$rate $p99 $cpu;"
  done
done

# p99 at one offered rate for all, a share of the slowest server's rate: at
# saturation a closed-loop client's latency mostly measures the queue that
# the rate difference builds, here it measures serving.
declare -A FIXED
FIXED_RATE_H1=0; FIXED_RATE_H2=0
if [ "$FIXED_SHARE" != 0 ]; then
  keys1=(); for ((i = 0; i < ${#H1[@]}; i += 3)); do keys1+=("${H1[i]}"); done
  keys2=(); for ((i = 0; i < ${#H2[@]}; i += 4)); do keys2+=("${H2[i]}"); done
  rps1=$(per_conn "$(slowest "${keys1[@]}")" "$CONNECTIONS")
  rps2=$(per_conn "$(slowest "${keys2[@]}")" "$H2_CONNECTIONS")
  FIXED_RATE_H1=$((rps1 * CONNECTIONS)); FIXED_RATE_H2=$((rps2 * H2_CONNECTIONS))
  for _ in $(seq "$SLICES"); do
    for ((i = 0; i < ${#H1[@]}; i += 3)); do
      FIXED[${H1[i]}]+="0 $(h2_p99 "$SLICE" "http://127.0.0.1:${H1[i + 1]}/" --h1 -c"$CONNECTIONS" --rps="$rps1");"
    done
    for ((i = 0; i < ${#H2[@]}; i += 4)); do
      FIXED[${H2[i]}]+="0 $(h2_p99 "$SLICE" "http://127.0.0.1:${H2[i + 1]}${H2[i + 2]}" -c"$H2_CONNECTIONS" \
        -m"$STREAMS" --rps="$rps2");"
    done
  done
fi

echo "threads=$THREADS duration=${DURATION} per server and protocol in $SLICES slices; clients on CPUs $CLIENT_CPUS"
echo "HTTP/1.1 keep-alive: wrk -t$CLIENT_THREADS -c$CONNECTIONS --latency"
line orvak_h1 "  orvak app"
line nginx_h1 "  nginx"
if [ "$ENGINE" = 1 ]; then line engine_h1 "  engine alone"; fi
if [ -n "$ORVAK_BASE" ]; then line base_h1 "  orvak base"; fi
echo "h2c (prior knowledge): h2load -t$CLIENT_THREADS -c$H2_CONNECTIONS -m$STREAMS" \
  "$([ "$H2_LATENCY" = 1 ] && echo '(p99 from a separate run with the per-request log)')"
line orvak_h2 "  orvak app"
line h2o_h2 "  h2o"
if [ "$ENGINE" = 1 ]; then line engine_h2 "  engine alone"; fi
if [ -n "$ORVAK_BASE" ]; then line base_h2 "  orvak base"; fi
if [ "$FIXED_SHARE" != 0 ]; then
  echo "fixed rate (h2load --rps, p99 from its per-request log): HTTP/1.1 $FIXED_RATE_H1 req/s over $CONNECTIONS" \
    "connections (h2load --h1), h2c $FIXED_RATE_H2 req/s"
fi
echo "ratios (req/s: mean of the slices; p99: median of the slices, lower is better)"
ratio "  orvak/nginx h1" orvak_h1 nginx_h1
ratio "  orvak/h2o h2c" orvak_h2 h2o_h2
if [ "$ENGINE" = 1 ]; then
  ratio "  orvak/engine h1" orvak_h1 engine_h1
  ratio "  orvak/engine h2c" orvak_h2 engine_h2
fi
if [ -n "$ORVAK_BASE" ]; then
  ratio "  orvak/base h1" orvak_h1 base_h1
  ratio "  orvak/base h2c" orvak_h2 base_h2
fi
