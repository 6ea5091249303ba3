#!/usr/bin/env bash
# A small response proxied from one nginx upstream through orvak
# (`reverse_proxy`, keep-alive to the upstream) and through nginx
# (`proxy_pass` to an upstream block with `keepalive`), over HTTP/1.1
# keep-alive with wrk. Same worker count and CPUs for both proxies, the
# upstream on CPUs of its own, clients on the rest, loopback only, one run
# in alternating slices. HAProxy (`http-reuse always`) and h2o
# (`proxy.reverse.url`) run beside them as further peers. Prints req/s, p99
# and the proxies' CPU per request, and the ratios. The target: orvak at
# least 1.0x nginx's req/s, its p99 no worse. Other load on the machine moves
# the rates; the CPU per request and the ratios of one run hold better.
# Then what a request costs: heap allocations per request of an orvak of its
# own (a preloaded counter), and system calls (and io_uring requests) per
# request of every proxy, counted by perf over a run of its own (ORVAK_BASE,
# when given, counted the same way).
#
#   bench/reverse_proxy.sh [threads]      (default 2)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release;
# RelWithDebInfo for profiling), DURATION (per proxy, default 10s), SLICES
# (default 5), CONNECTIONS (default 256), UPSTREAM_THREADS (the upstream
# nginx's workers, default: threads), CLIENT_THREADS (wrk -t, default: the
# client CPUs, at most twice the threads), FIXED_SHARE (default 0.5; 0
# skips): p99 at an offered rate this share of the slower proxy's rate.
# ORVAK_BASE: another orvak binary (an earlier build) run beside them, for
# A/B. PEERS (default "haproxy h2o"; empty for none): the further peers.
# COUNT_SECONDS (default 3; 0 skips): the run that counts allocations and
# system calls; COUNT_BACKENDS (default "io_uring epoll"): the orvak I/O back
# ends counted. KEEP=1 leaves the servers running after the report until interrupted
# (to profile them), printing their PIDs.
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-2}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-10s}   # whole seconds
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-256}
UPSTREAM_THREADS=${UPSTREAM_THREADS:-$THREADS}
FIXED_SHARE=${FIXED_SHARE:-0.5}
ORVAK_PORT=${ORVAK_PORT:-18101}
NGINX_PORT=${NGINX_PORT:-18102}
UPSTREAM_PORT=${UPSTREAM_PORT:-18103}
BASE_PORT=${BASE_PORT:-18104}
HAPROXY_PORT=${HAPROXY_PORT:-18105}
H2O_PORT=${H2O_PORT:-18106}
COUNT_PORT=${COUNT_PORT:-18107}
ORVAK_BASE=${ORVAK_BASE:-}
PEERS=${PEERS-haproxy h2o}
COUNT_SECONDS=${COUNT_SECONDS:-3}
COUNT_BACKENDS=${COUNT_BACKENDS:-io_uring epoll}

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg wrk wrk
install_pkg h2load nghttp2-client
for peer in $PEERS; do install_pkg "$peer" "$peer"; done
if [ "$COUNT_SECONDS" != 0 ]; then install_pkg perf linux-perf; fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvak >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

# Proxies on the first THREADS CPUs, the upstream on the next
# UPSTREAM_THREADS, clients on the rest.
ncpu=$(nproc)
SERVER_CPUS="0-$((THREADS - 1))"
UPSTREAM_CPUS="$THREADS-$((THREADS + UPSTREAM_THREADS - 1))"
first_client=$((THREADS + UPSTREAM_THREADS))
if [ "$ncpu" -gt "$first_client" ]; then
  CLIENT_CPUS="$first_client-$((ncpu - 1))"
  client_ncpu=$((ncpu - first_client))
else
  CLIENT_CPUS="0-$((ncpu - 1))"
  client_ncpu=$ncpu
fi
CLIENT_THREADS=${CLIENT_THREADS:-$(( client_ncpu < 2 * THREADS ? client_ncpu : 2 * THREADS ))}

make_work

# --- the servers -----------------------------------------------------------

# The upstream: nginx answering 13 bytes, an nginx of its own (its own
# prefix and CPUs), never counted as either proxy's CPU.
(
  WORK="$WORK/upstream" THREADS=$UPSTREAM_THREADS
  write_nginx_conf <<CONF
  server {
    listen 127.0.0.1:$UPSTREAM_PORT reuseport;
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
CONF
  # The workers stay on the CPUs taskset gives the upstream.
  sed -i '/worker_cpu_affinity/d' "$WORK/nginx/nginx.conf"
)

# orvak: one route, the proxy; idle upstream connections kept per worker for
# every client connection.
cat >"$WORK/orvak.json" <<CONF
{
  "admin": {"disabled": true, "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "warn"}}},
  "apps": {"http": {"servers": {"bench": {
    "listen": ["127.0.0.1:$ORVAK_PORT"],
    "automatic_https": {"disable": true},
    "protocols": ["h1"],
    "routes": [{"handle": [{
      "handler": "reverse_proxy",
      "upstreams": [{"dial": "127.0.0.1:$UPSTREAM_PORT"}],
      "transport": {"protocol": "http", "keep_alive": {"max_idle_conns_per_host": $CONNECTIONS}}
    }]}]
  }}}}
}
CONF

# nginx: proxy_pass over kept-alive upstream connections.
write_nginx_conf <<CONF
  upstream backend {
    server 127.0.0.1:$UPSTREAM_PORT;
    keepalive $CONNECTIONS;
  }
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    location / {
      proxy_pass http://backend;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
CONF

# HAProxy: one process of THREADS threads, connections to the upstream
# shared by every client.
cat >"$WORK/haproxy.cfg" <<CONF
global
  nbthread $THREADS
  maxconn 4096
defaults
  mode http
  timeout connect 5s
  timeout client 60s
  timeout server 60s
  option http-keep-alive
frontend bench
  bind 127.0.0.1:$HAPROXY_PORT
  default_backend upstream
backend upstream
  http-reuse always
  server s1 127.0.0.1:$UPSTREAM_PORT
CONF

# h2o: THREADS threads, upstream connections kept alive (its default).
mkdir -p "$WORK/h2o"
chmod 777 "$WORK/h2o"
cat >"$WORK/h2o/h2o.conf" <<CONF
num-threads: $THREADS
user: nobody
error-log: $WORK/h2o/error.log
pid-file: $WORK/h2o/h2o.pid
listen:
  host: 127.0.0.1
  port: $H2O_PORT
hosts:
  default:
    paths:
      /:
        proxy.reverse.url: http://127.0.0.1:$UPSTREAM_PORT/
CONF

taskset -c "$UPSTREAM_CPUS" "$NGINX" -p "$WORK/upstream/nginx" -c "$WORK/upstream/nginx/nginx.conf" &
UPSTREAM_PID=$!
PIDS+=("$UPSTREAM_PID")
taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/orvak.json" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
declare -A PEER_PID PEER_PORT
for peer in $PEERS; do
  case $peer in
    haproxy) taskset -c "$SERVER_CPUS" haproxy -db -f "$WORK/haproxy.cfg" >"$WORK/haproxy.log" 2>&1 &
      PEER_PORT[$peer]=$HAPROXY_PORT ;;
    h2o) taskset -c "$SERVER_CPUS" h2o -c "$WORK/h2o/h2o.conf" >"$WORK/h2o.log" 2>&1 &
      PEER_PORT[$peer]=$H2O_PORT ;;
    *) echo "unknown peer $peer" >&2; exit 1 ;;
  esac
  PEER_PID[$peer]=$!
  PIDS+=("$!")
  wait_port "${PEER_PORT[$peer]}" / || { cat "$WORK/$peer.log" >&2; exit 1; }
done
if [ -n "$ORVAK_BASE" ]; then
  sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$BASE_PORT/" "$WORK/orvak.json" >"$WORK/base.json"
  taskset -c "$SERVER_CPUS" "$ORVAK_BASE" run --config "$WORK/base.json" >"$WORK/base.log" 2>&1 &
  BASE_PID=$!
  PIDS+=("$BASE_PID")
  wait_port "$BASE_PORT" / || { cat "$WORK/base.log" >&2; exit 1; }
fi
wait_port "$UPSTREAM_PORT" /
wait_port "$ORVAK_PORT" / || { cat "$WORK/orvak.log" >&2; exit 1; }
wait_port "$NGINX_PORT" /

# --- the runs ----------------------------------------------------------------

SLICE=$(( ${DURATION%s} / SLICES ))
wrk_run 1 "$ORVAK_PORT" "$ORVAK_PID" >/dev/null  # warm-up, the upstream pools filled
wrk_run 1 "$NGINX_PORT" "$NGINX_PID" >/dev/null

declare -A ALL
H1=(orvak "$ORVAK_PORT" "$ORVAK_PID" nginx "$NGINX_PORT" "$NGINX_PID")
if [ -n "$ORVAK_BASE" ]; then H1+=(base "$BASE_PORT" "$BASE_PID"); fi
for peer in $PEERS; do
  wrk_run 1 "${PEER_PORT[$peer]}" "${PEER_PID[$peer]}" >/dev/null
  H1+=("$peer" "${PEER_PORT[$peer]}" "${PEER_PID[$peer]}")
done
for _ in $(seq "$SLICES"); do
  for ((i = 0; i < ${#H1[@]}; i += 3)); do ALL[${H1[i]}]+="$(wrk_run "$SLICE" "${H1[i + 1]}" "${H1[i + 2]}");"; done
done

# p99 at one offered rate for both, a share of the slower proxy's rate.
declare -A FIXED
FIXED_RATE=0
if [ "$FIXED_SHARE" != 0 ]; then
  keys=(); for ((i = 0; i < ${#H1[@]}; i += 3)); do keys+=("${H1[i]}"); done
  rps=$(per_conn "$(slowest "${keys[@]}")" "$CONNECTIONS")
  FIXED_RATE=$((rps * CONNECTIONS))
  for _ in $(seq "$SLICES"); do
    for ((i = 0; i < ${#H1[@]}; i += 3)); do
      FIXED[${H1[i]}]+="0 $(h2_p99 "$SLICE" "http://127.0.0.1:${H1[i + 1]}/" --h1 -c"$CONNECTIONS" --rps="$rps");"
    done
  done
fi

echo "threads=$THREADS (upstream nginx: $UPSTREAM_THREADS workers on CPUs $UPSTREAM_CPUS)" \
  "duration=${DURATION} per proxy in $SLICES slices; clients on CPUs $CLIENT_CPUS"
echo "HTTP/1.1 keep-alive through the proxy: wrk -t$CLIENT_THREADS -c$CONNECTIONS --latency"
line orvak "  orvak proxy"
line nginx "  nginx proxy"
if [ -n "$ORVAK_BASE" ]; then line base "  orvak base"; fi
for peer in $PEERS; do line "$peer" "  $peer proxy"; done
if [ "$FIXED_SHARE" != 0 ]; then
  echo "fixed rate (h2load --h1 --rps, p99 from its per-request log): $FIXED_RATE req/s over $CONNECTIONS connections"
fi
echo "ratios (req/s: mean of the slices; p99: median of the slices, lower is better; req/cpu-s: higher is better)"
ratio "  orvak/nginx" orvak nginx
if [ -n "$ORVAK_BASE" ]; then ratio "  orvak/base" orvak base; fi
for peer in $PEERS; do ratio "  $peer/nginx" "$peer" nginx; done

# --- what a request costs ----------------------------------------------------

# System calls and io_uring requests of the processes (with their children)
# over a wrk run of its own, and the requests it made: "requests syscalls
# uring_requests".
count_run() {  # seconds port pid
  local pids out reqs
  pids=$(echo "$3" $(cat /proc/"$3"/task/*/children 2>/dev/null) | tr ' ' ',')
  perf stat -x, -e raw_syscalls:sys_enter,io_uring:io_uring_submit_req -p "$pids" -o "$WORK/perf.out" \
    -- sleep "$(($1 + 1))" &
  local perf_pid=$!
  sleep 0.5
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$1s" "$SCHEME://127.0.0.1:$2/")
  wait "$perf_pid"
  reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
  awk -F, -v reqs="$reqs" '$3 ~ /sys_enter/ { s = $1 } $3 ~ /submit_req/ { u = $1 }
    END { printf "%d %d %d\n", reqs, s, u }' "$WORK/perf.out"
}
if [ "$COUNT_SECONDS" != 0 ]; then
  cc -O2 -shared -fPIC -o "$WORK/alloc_count.so" bench/alloc_count.c
  echo "per request (a run of ${COUNT_SECONDS}s each; idle work of the run counted in; the upstream's never):"
  COUNTED=(orvak "$ORVAK")
  if [ -n "$ORVAK_BASE" ]; then COUNTED+=(base "$ORVAK_BASE"); fi
  for ((k = 0; k < ${#COUNTED[@]}; k += 2)); do
  for backend in $COUNT_BACKENDS; do
    sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$COUNT_PORT/" "$WORK/orvak.json" >"$WORK/count.json"
    : >"$WORK/allocs"
    ORVAK_IO_BACKEND=$backend ALLOC_COUNT_FILE="$WORK/allocs" LD_PRELOAD="$WORK/alloc_count.so" \
      taskset -c "$SERVER_CPUS" "${COUNTED[k + 1]}" run --config "$WORK/count.json" >"$WORK/count.log" 2>&1 &
    count_pid=$!
    wait_port "$COUNT_PORT" / || { cat "$WORK/count.log" >&2; exit 1; }
    wrk_run 1 "$COUNT_PORT" "$count_pid" >/dev/null
    allocs_before=$(od -An -tu8 "$WORK/allocs" | tr -d ' ')
    read -r reqs sys uring < <(count_run "$COUNT_SECONDS" "$COUNT_PORT" "$count_pid")
    allocs_after=$(od -An -tu8 "$WORK/allocs" | tr -d ' ')
    kill "$count_pid"; wait "$count_pid" 2>/dev/null || true
    awk -v l="${COUNTED[k]} ($backend)" -v r="$reqs" -v a="$((allocs_after - allocs_before))" -v s="$sys" -v u="$uring" \
      'BEGIN { printf "  %-18s %7.1f allocations  %6.2f system calls  %6.2f io_uring requests  (%d requests)\n",
        l, a / r, s / r, u / r, r }'
  done
  done
  for ((i = 0; i < ${#H1[@]}; i += 3)); do
    case ${H1[i]} in nginx | haproxy | h2o) ;; *) continue ;; esac
    read -r reqs sys uring < <(count_run "$COUNT_SECONDS" "${H1[i + 1]}" "${H1[i + 2]}")
    awk -v l="${H1[i]}" -v r="$reqs" -v s="$sys" -v u="$uring" \
      'BEGIN { printf "  %-18s %7s              %6.2f system calls  %6.2f io_uring requests  (%d requests)\n",
        l, "", s / r, u / r, r }'
  done
fi

if [ "${KEEP:-0}" = 1 ]; then
  echo "servers kept running: orvak $ORVAK_PID, nginx $NGINX_PID, upstream $UPSTREAM_PID (ports $ORVAK_PORT," \
    "$NGINX_PORT, $UPSTREAM_PORT); interrupt to end"
  wait "$ORVAK_PID" || true
fi
