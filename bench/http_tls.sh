#!/usr/bin/env bash
# The bare HTTP/1.1 engine over TLS (bench/http1_hello.cpp with a
# certificate) against nginx over HTTPS keep-alive: the same small response,
# the same ECDSA P-256 certificate, the same worker count and CPUs, no
# session cache or tickets on either, clients on the other CPUs, loopback
# only. Connections are kept alive, so this measures record encryption and
# the engine, not handshakes.
#
#   bench/http_tls.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
# DURATION (per server, default 20s), SLICES (default 5), CONNECTIONS
# (default 256), CLIENT_THREADS (wrk -t and h2load -t, default: the client
# CPUs, at most twice the threads), FIXED_SHARE (default 0.5; 0 skips): p99
# at an offered rate this share of the slower server's rate, the same for
# both. ENGINE_BASE: another http1_hello binary (an earlier build) run beside
# them, for A/B in one run.
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-20s}   # whole seconds
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-256}
FIXED_SHARE=${FIXED_SHARE:-0.5}
ORVAK_PORT=${ORVAK_PORT:-18451}
NGINX_PORT=${NGINX_PORT:-18452}
BASE_PORT=${BASE_PORT:-18453}
ENGINE_BASE=${ENGINE_BASE:-}
SCHEME=https

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg wrk wrk
install_pkg h2load nghttp2-client
install_pkg openssl openssl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target http1_hello >/dev/null

split_cpus
make_work

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null

write_nginx_conf <<CONF
  server {
    listen 127.0.0.1:$NGINX_PORT ssl reuseport;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
CONF

# Both servers up at once, measured in alternating slices, so that load
# drifting on the machine hits them alike.
taskset -c "$SERVER_CPUS" "$BUILD_DIR/platform/http/http1_hello" --listen "127.0.0.1:$ORVAK_PORT" \
  --threads "$THREADS" --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")

if [ -n "$ENGINE_BASE" ]; then
  taskset -c "$SERVER_CPUS" "$ENGINE_BASE" --listen "127.0.0.1:$BASE_PORT" --threads "$THREADS" \
    --tls-cert "$WORK/cert.pem" --tls-key "$WORK/key.pem" >"$WORK/base.log" 2>&1 &
  BASE_PID=$!
  PIDS+=("$BASE_PID")
  wait_port "$BASE_PORT" / --cacert "$WORK/cert.pem" || { cat "$WORK/base.log" >&2; exit 1; }
fi
wait_port "$ORVAK_PORT" / --cacert "$WORK/cert.pem" || { cat "$WORK/orvak.log" >&2; exit 1; }
wait_port "$NGINX_PORT" / --cacert "$WORK/cert.pem" || { cat "$WORK/nginx/logs/error.log" >&2; exit 1; }

# What each handshake settled, to show that both negotiate alike.
negotiated() {  # port
  openssl s_client -alpn http/1.1 -connect "127.0.0.1:$1" </dev/null 2>&1 |
    awk -F': ' '/^New, / { sub(/^New, /, ""); sub(/, Cipher is/, ""); v = $0 } /^ALPN protocol/ { a = $2 }
      END { printf "%s ALPN %s", v, (a == "" ? "none" : a) }'
}

# --- the runs ----------------------------------------------------------------

SLICE=$(( ${DURATION%s} / SLICES ))
wrk_run 1 "$ORVAK_PORT" "$ORVAK_PID" >/dev/null  # warm-up
wrk_run 1 "$NGINX_PORT" "$NGINX_PID" >/dev/null

declare -A ALL FIXED
H1=(orvak_tls "$ORVAK_PORT" "$ORVAK_PID" nginx_tls "$NGINX_PORT" "$NGINX_PID")
if [ -n "$ENGINE_BASE" ]; then H1+=(base_tls "$BASE_PORT" "$BASE_PID"); fi
for _ in $(seq "$SLICES"); do
  for ((i = 0; i < ${#H1[@]}; i += 3)); do ALL[${H1[i]}]+="$(wrk_run "$SLICE" "${H1[i + 1]}" "${H1[i + 2]}");"; done
done

# p99 at one offered rate for both, a share of the slower server's rate: at
# saturation a closed-loop client's latency mostly measures the queue that
# the rate difference builds, here it measures serving.
FIXED_RATE=0
if [ "$FIXED_SHARE" != 0 ]; then
  rps=$(per_conn "$(slowest orvak_tls nginx_tls)" "$CONNECTIONS")
  FIXED_RATE=$((rps * CONNECTIONS))
  for _ in $(seq "$SLICES"); do
    for ((i = 0; i < ${#H1[@]}; i += 3)); do
      FIXED[${H1[i]}]+="0 $(h2_p99 "$SLICE" "https://127.0.0.1:${H1[i + 1]}/" --h1 -c"$CONNECTIONS" --rps="$rps");"
    done
  done
fi

echo "threads=$THREADS duration=${DURATION} per server in $SLICES slices; clients on CPUs $CLIENT_CPUS"
echo "TLS: orvak $(negotiated "$ORVAK_PORT"); nginx $(negotiated "$NGINX_PORT"); ECDSA P-256, no session reuse"
echo "HTTP/1.1 over TLS keep-alive: wrk -t$CLIENT_THREADS -c$CONNECTIONS --latency"
line orvak_tls "  orvak engine"
line nginx_tls "  nginx"
if [ -n "$ENGINE_BASE" ]; then line base_tls "  engine base"; fi
if [ "$FIXED_SHARE" != 0 ]; then
  echo "fixed rate (h2load --h1 --rps, p99 from its per-request log): $FIXED_RATE req/s over $CONNECTIONS connections"
fi
echo "ratios (req/s: mean of the slices; p99: median of the slices, lower is better)"
ratio "  orvak/nginx tls" orvak_tls nginx_tls
if [ -n "$ENGINE_BASE" ]; then ratio "  orvak/base tls" orvak_tls base_tls; fi
