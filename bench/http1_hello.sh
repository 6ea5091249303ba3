#!/usr/bin/env bash
# Hello-world over HTTP/1.1 keep-alive: the platform/http engine against nginx,
# same worker count, same CPUs, wrk on the other CPUs, loopback only.
#
#   bench/http1_hello.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), DURATION (default 10s),
# CONNECTIONS (default 256), WRK_THREADS (default = threads).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
DURATION=${DURATION:-10s}   # per side; whole seconds
CONNECTIONS=${CONNECTIONS:-256}
WRK_THREADS=${WRK_THREADS:-$THREADS}
ORVAK_PORT=${ORVAK_PORT:-18081}
NGINX_PORT=${NGINX_PORT:-18082}

for tool in nginx wrk; do
  if ! command -v "$tool" >/dev/null; then
    echo "installing $tool" >&2
    if [ "$tool" = nginx ]; then pkg=nginx-light; else pkg=wrk; fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y "$pkg" >/dev/null
  fi
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target http1_hello >/dev/null

# Servers on the first THREADS CPUs, wrk on the rest (when there are any).
NCPU=$(nproc)
SERVER_CPUS="0-$((THREADS - 1))"
if [ "$NCPU" -gt "$THREADS" ]; then
  CLIENT_CPUS="$THREADS-$((NCPU - 1))"
else
  CLIENT_CPUS="0-$((NCPU - 1))"
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

wait_port() {
  for _ in $(seq 100); do
    if curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$1/"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Requests per second of one wrk run.
rps() {
  taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$1" "http://127.0.0.1:$2/" \
    | awk '/^Requests\/sec:/ {print $2}'
}

mkdir -p "$WORK/nginx/logs"
cat > "$WORK/nginx/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes $THREADS;
worker_cpu_affinity auto $(printf '1%.0s' $(seq "$THREADS"));
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
}
CONF

# Both servers up at once, measured in alternating slices, so that load
# drifting on the machine hits both alike.
taskset -c "$SERVER_CPUS" "$BUILD_DIR/platform/http/http1_hello" --listen "127.0.0.1:$ORVAK_PORT" --threads "$THREADS" >/dev/null &
PIDS+=($!)
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
wait_port "$ORVAK_PORT"
wait_port "$NGINX_PORT"
rps 1s "$ORVAK_PORT" >/dev/null  # warm-up
rps 1s "$NGINX_PORT" >/dev/null

SLICES=${SLICES:-5}
SLICE=$(( ${DURATION%s} / SLICES ))s
ORVAK_ALL=(); NGINX_ALL=()
for _ in $(seq "$SLICES"); do
  ORVAK_ALL+=("$(rps "$SLICE" "$ORVAK_PORT")")
  NGINX_ALL+=("$(rps "$SLICE" "$NGINX_PORT")")
done
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { if (NR) printf "%.0f", s / NR }'; }
ORVAK_RPS=$(mean "${ORVAK_ALL[@]}")
NGINX_RPS=$(mean "${NGINX_ALL[@]}")

echo "threads=$THREADS connections=$CONNECTIONS duration=$DURATION per side, in $SLICES slices"
echo "orvak http1: $ORVAK_RPS req/s  (slices: ${ORVAK_ALL[*]})"
echo "nginx:       $NGINX_RPS req/s  (slices: ${NGINX_ALL[*]})"
awk -v a="$ORVAK_RPS" -v b="$NGINX_RPS" 'BEGIN { if (b > 0) printf "ratio orvak/nginx: %.2f\n", a / b }'
