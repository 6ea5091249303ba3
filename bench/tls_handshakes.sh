#!/usr/bin/env bash
# HTTPS through the whole app (`orvak run`: the tls app loading one ECDSA
# P-256 certificate, a server with TLS connection policies, a small static
# response) against nginx and h2o with the same certificate, the same worker
# count and CPUs, clients on the other CPUs, loopback only, one run:
#   - full TLS 1.3 handshakes per second (openssl s_time -new),
#   - resumed TLS 1.3 handshakes per second (openssl s_time -reuse -www /,
#     so that the ticket is read; tickets on both servers, and nginx's
#     shared session cache),
#   - HTTP/1.1 over TLS keep-alive req/s (wrk), against nginx,
#   - one request per connection over TLS 1.2 and over TLS 1.3 (wrk with
#     `Connection: close`, which resumes each connection's session: by
#     session ID in TLS 1.2, by ticket in TLS 1.3), against nginx, and the
#     share of those connections each server resumed, as the server tells
#     it (a response body naming it, counted by a wrk script),
#   - HTTP/2 over TLS req/s (h2load -m$STREAMS), against h2o.
#
#   bench/tls_handshakes.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
# DURATION (per server and measure, whole seconds, default 5s), CONNECTIONS
# (wrk, default 256), CLOSE_CONNECTIONS (wrk with `Connection: close`,
# default 64), H2_CONNECTIONS (default 64), STREAMS (default 32),
# CLIENT_THREADS (s_time processes, wrk -t and h2load -t, default: the
# client CPUs, at most twice the threads), ORVAK_BIN (another orvak binary
# to measure instead of the build's), ORVAK_BASE (another orvak binary, an
# earlier build, run beside the others on the same config and measured on
# the handshakes and the one-request connections: A/B of a change).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-5s}
CONNECTIONS=${CONNECTIONS:-256}
CLOSE_CONNECTIONS=${CLOSE_CONNECTIONS:-64}
H2_CONNECTIONS=${H2_CONNECTIONS:-64}
STREAMS=${STREAMS:-32}
ORVAK_PORT=${ORVAK_PORT:-18461}
NGINX_PORT=${NGINX_PORT:-18462}
H2O_PORT=${H2O_PORT:-18463}
BASE_PORT=${BASE_PORT:-18464}
ORVAK_BASE=${ORVAK_BASE:-}
SCHEME=https

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg h2o h2o
install_pkg wrk wrk
install_pkg h2load nghttp2-client
install_pkg openssl openssl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
H2O=$(command -v h2o || echo /usr/sbin/h2o)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvak >/dev/null
ORVAK=${ORVAK_BIN:-$BUILD_DIR/cmd/orvak/orvak}

split_cpus
make_work
SECS=${DURATION%s}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2>/dev/null
chmod 644 "$WORK/key.pem"  # h2o may read it after dropping to nobody

# --- the servers -----------------------------------------------------------

cat >"$WORK/orvak.json" <<CONF
{
  "admin": {"disabled": true, "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "warn"}}},
  "apps": {
    "tls": {"certificates": {"load_files": [{"certificate": "$WORK/cert.pem", "key": "$WORK/key.pem"}]}},
    "http": {"servers": {"bench": {
      "listen": ["127.0.0.1:$ORVAK_PORT"],
      "automatic_https": {"disable": true},
      "tls_connection_policies": [{}],
      "routes": [{"match": [{"path": ["/resumed"]}], "terminal": true,
                  "handle": [{"handler": "static_response", "body": "{http.request.tls.resumed}"}]},
                 {"handle": [{
        "handler": "static_response",
        "headers": {"Content-Type": ["text/plain"]},
        "body": "Hello, World!"
      }]}]
    }}}
  }
}
CONF

write_nginx_conf <<CONF
  server {
    listen 127.0.0.1:$NGINX_PORT ssl reuseport;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:16m;
    ssl_session_tickets on;
    location = /resumed {
      default_type text/plain;
      return 200 "\$ssl_session_reused";
    }
    location / {
      default_type text/plain;
      return 200 "Hello, World!";
    }
  }
CONF

# h2o serves the same 13 bytes from a file (it has no fixed-response
# directive without mruby).
mkdir -p "$WORK/h2o/www"
printf 'Hello, World!' >"$WORK/h2o/www/hello.txt"
chmod -R a+rX "$WORK/h2o"
cat >"$WORK/h2o/h2o.conf" <<CONF
user: nobody
num-threads: $THREADS
listen:
  host: 127.0.0.1
  port: $H2O_PORT
  ssl:
    certificate-file: $WORK/cert.pem
    key-file: $WORK/key.pem
hosts:
  default:
    paths:
      /:
        file.dir: $WORK/h2o/www
CONF

# All servers up at once, measured one after the other.
taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/orvak.json" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
taskset -c "$SERVER_CPUS" "$H2O" -c "$WORK/h2o/h2o.conf" >"$WORK/h2o/h2o.log" 2>&1 &
H2O_PID=$!
PIDS+=("$H2O_PID")

wait_port "$ORVAK_PORT" / --cacert "$WORK/cert.pem" || { cat "$WORK/orvak.log" >&2; exit 1; }
SERVERS=("orvak $ORVAK_PORT $ORVAK_PID" "nginx $NGINX_PORT $NGINX_PID")
if [ -n "$ORVAK_BASE" ]; then
  sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$BASE_PORT/" "$WORK/orvak.json" >"$WORK/base.json"
  taskset -c "$SERVER_CPUS" "$ORVAK_BASE" run --config "$WORK/base.json" >"$WORK/base.log" 2>&1 &
  BASE_PID=$!
  PIDS+=("$BASE_PID")
  wait_port "$BASE_PORT" / --cacert "$WORK/cert.pem" || { cat "$WORK/base.log" >&2; exit 1; }
  SERVERS+=("base $BASE_PORT $BASE_PID")
fi
wait_port "$NGINX_PORT" / --cacert "$WORK/cert.pem" || { cat "$WORK/nginx/logs/error.log" >&2; exit 1; }
wait_port "$H2O_PORT" /hello.txt --cacert "$WORK/cert.pem" || { cat "$WORK/h2o/h2o.log" >&2; exit 1; }

# --- the runs ----------------------------------------------------------------

# wrk's OpenSSL settles on one protocol version through a configuration of
# its own: MaxProtocol TLSv1.2, or MinProtocol TLSv1.3.
for v in 1.2 1.3; do
  if [ "$v" = 1.2 ]; then bound="MaxProtocol = TLSv1.2"; else bound="MinProtocol = TLSv1.3"; fi
  printf 'openssl_conf = openssl_init\n[openssl_init]\nssl_conf = ssl_sect\n[ssl_sect]\nsystem_default = tls_sect\n[tls_sect]\n%s\n' \
    "$bound" >"$WORK/tls$v.cnf"
done
# Counts the responses whose body says the server resumed the session
# ("true" from orvak, "r" from nginx).
cat >"$WORK/resumed.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init() resumed = 0; total = 0 end
function response(status, headers, body)
  total = total + 1
  if body == "true" or body == "r" then resumed = resumed + 1 end
end
function done()
  local r, t = 0, 0
  for _, th in ipairs(threads) do r = r + th:get("resumed"); t = t + th:get("total") end
  io.write(string.format("resumed %d %d\n", r, t))
end
LUA

# One request per connection over TLS `version`: "req/s p99_ms cpu%".
close_run() {  # version seconds port server_pid
  local saved_conn=$CONNECTIONS
  CONNECTIONS=$CLOSE_CONNECTIONS
  WRK_ARGS=(-H 'Connection: close')
  OPENSSL_CONF="$WORK/tls$1.cnf" wrk_run "$2" "$3" "$4"
  unset WRK_ARGS
  CONNECTIONS=$saved_conn
}
# The share of such connections the server resumed, by its own account.
resumed_share() {  # version seconds port
  OPENSSL_CONF="$WORK/tls$1.cnf" taskset -c "$CLIENT_CPUS" wrk -t"$CLIENT_THREADS" -c"$CLOSE_CONNECTIONS" -d"$2s" \
    -H 'Connection: close' -s "$WORK/resumed.lua" "https://127.0.0.1:$3/resumed" |
    awk '/^resumed / { printf "%.3f (%d of %d)", ($3 > 0 ? $2 / $3 : 0), $2, $3 }'
}

# Handshakes per second: CLIENT_THREADS s_time processes at once, their
# "N connections in ... real seconds" summed.
# MODE is -new (full handshakes) or -reuse (every connection but the first
# resumes). A TLS 1.3 ticket comes after the handshake and is only read with
# data, so -reuse fetches / on each connection. Prints "handshakes/s cpu%
# resumed-share" (cpu% of the server; s_time marks a resumed connection r,
# a new one *).
handshakes() {  # mode port seconds server_pid
  local i pids=() www=() before after start ms
  before=$(cpu_ticks "$4")
  start=$(date +%s%N)
  if [ "$1" = -reuse ]; then www=(-www /); fi
  for ((i = 0; i < CLIENT_THREADS; i++)); do
    taskset -c "$CLIENT_CPUS" openssl s_time "$1" "${www[@]}" -tls1_3 -connect "127.0.0.1:$2" -time "$3" \
      >"$WORK/s_time.$i" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}" || true
  after=$(cpu_ticks "$4")
  # s_time runs past its -time: rate and cpu% over the time the batch took.
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  cat "$WORK"/s_time.* | awk -v ms="$ms" -v cpu="$(( (after - before) * 100000 / CLK_TCK / ms ))" '
    /connections in [0-9]+ real seconds/ { n += $1 }
    /^[*r]+$/ { total += length($0); r += gsub(/r/, "") }
    END { printf "%.0f %d %.2f\n", n * 1000 / ms, cpu, (total > 0 ? r / total : 0) }'
  rm -f "$WORK"/s_time.*
}

# What a connection settled and whether a second one resumes, to show that
# both negotiate alike.
negotiated() {  # port
  # A moment before the end of input, for the ticket to arrive.
  sleep 0.3 | openssl s_client -connect "127.0.0.1:$1" -sess_out "$WORK/sess.pem" 2>&1 |
    awk '/^New, / { sub(/^New, /, ""); sub(/, Cipher is/, ""); v = $0 } /^Server Temp Key/ { sub(/^Server Temp Key: /, ""); k = $0 }
      END { printf "%s, key exchange %s", v, k }'
  openssl s_client -connect "127.0.0.1:$1" -sess_in "$WORK/sess.pem" </dev/null 2>&1 | grep -q '^Reused,' &&
    printf ', resumes' || printf ', does not resume'
  rm -f "$WORK/sess.pem"
}

handshakes -new "$ORVAK_PORT" 1 "$ORVAK_PID" >/dev/null  # warm-up
handshakes -new "$NGINX_PORT" 1 "$NGINX_PID" >/dev/null
if [ -n "$ORVAK_BASE" ]; then handshakes -new "$BASE_PORT" 1 "$BASE_PID" >/dev/null; fi

# RATE[key]: "per-second figure, the server's cpu%" (100 = one CPU);
# SHARE[key]: the share of s_time's connections that resumed.
declare -A RATE SHARE P99
for server in "${SERVERS[@]}"; do
  read -r name port pid <<<"$server"
  for mode in new reuse; do
    read -r rps cpu share <<<"$(handshakes "-$mode" "$port" "$SECS" "$pid")"
    RATE[${name}_$mode]="$rps $cpu"
    SHARE[${name}_$mode]=$share
  done
done
read -r rps _ cpu <<<"$(wrk_run "$SECS" "$ORVAK_PORT" "$ORVAK_PID")"; RATE[orvak_h1]="$rps $cpu"
read -r rps _ cpu <<<"$(wrk_run "$SECS" "$NGINX_PORT" "$NGINX_PID")"; RATE[nginx_h1]="$rps $cpu"
for v in 1.2 1.3; do
  for server in "${SERVERS[@]}"; do
    read -r name port pid <<<"$server"
    read -r rps p99 cpu <<<"$(close_run "$v" "$SECS" "$port" "$pid")"
    RATE[${name}_close$v]="$rps $cpu"
    P99[${name}_close$v]=$p99
    SHARE[${name}_close$v]=$(resumed_share "$v" 2 "$port")
  done
done
RATE[orvak_h2]=$(h2_run "$SECS" "$ORVAK_PORT" / "$ORVAK_PID")
RATE[h2o_h2]=$(h2_run "$SECS" "$H2O_PORT" /hello.txt "$H2O_PID")

show() {  # key label unit
  local r c
  read -r r c <<<"${RATE[$1]}"
  printf '%-10s %9.0f %s' "$2" "$r" "$3"
  printf '  cpu %4.0f%%  %7.0f per cpu-s' "$c" "$(awk -v r="$r" -v c="$c" 'BEGIN { print (c > 0 ? r * 100 / c : 0) }')"
  if [ -n "${P99[$1]:-}" ]; then printf '  p99 %.3f ms' "${P99[$1]}"; fi
  if [ -n "${SHARE[$1]:-}" ]; then printf '  (resumed share %s)' "${SHARE[$1]}"; fi
  echo
}
vs() {  # label a b
  awk -v l="$1" -v a="${RATE[$2]%% *}" -v b="${RATE[$3]%% *}" 'BEGIN { printf "%-24s %.2f\n", l, (b > 0 ? a / b : 0) }'
}

echo "threads=$THREADS duration=${DURATION} per server and measure; clients on CPUs $CLIENT_CPUS"
echo "TLS: orvak $(negotiated "$ORVAK_PORT"); nginx $(negotiated "$NGINX_PORT"); h2o $(negotiated "$H2O_PORT")"
echo "full TLS 1.3 handshakes (ECDSA P-256): $CLIENT_THREADS x openssl s_time -new"
show orvak_new "  orvak" handshakes/s
show nginx_new "  nginx" handshakes/s
if [ -n "$ORVAK_BASE" ]; then show base_new "  base" handshakes/s; fi
echo "resumed TLS 1.3 handshakes: $CLIENT_THREADS x openssl s_time -reuse"
show orvak_reuse "  orvak" handshakes/s
show nginx_reuse "  nginx" handshakes/s
if [ -n "$ORVAK_BASE" ]; then show base_reuse "  base" handshakes/s; fi
echo "HTTP/1.1 over TLS keep-alive: wrk -t$CLIENT_THREADS -c$CONNECTIONS --latency"
show orvak_h1 "  orvak" req/s
show nginx_h1 "  nginx" req/s
for v in 1.2 1.3; do
  echo "one request per connection over TLS $v: wrk -t$CLIENT_THREADS -c$CLOSE_CONNECTIONS -H 'Connection: close' --latency"
  show "orvak_close$v" "  orvak" req/s
  show "nginx_close$v" "  nginx" req/s
  if [ -n "$ORVAK_BASE" ]; then show "base_close$v" "  base" req/s; fi
done
echo "HTTP/2 over TLS: h2load -t$CLIENT_THREADS -c$H2_CONNECTIONS -m$STREAMS"
show orvak_h2 "  orvak" req/s
show h2o_h2 "  h2o" req/s
echo "ratios orvak : peer (higher is better)"
vs "  full handshakes/nginx" orvak_new nginx_new
vs "  resumed/nginx" orvak_reuse nginx_reuse
vs "  h1 over TLS/nginx" orvak_h1 nginx_h1
vs "  h2 over TLS/h2o" orvak_h2 h2o_h2
vs "  close over TLS 1.2/nginx" orvak_close1.2 nginx_close1.2
vs "  close over TLS 1.3/nginx" orvak_close1.3 nginx_close1.3
percpu() {  # label a b: the ratio per server CPU-second
  awk -v l="$1" -v a="${RATE[$2]}" -v b="${RATE[$3]}" 'BEGIN {
    split(a, x, " "); split(b, y, " ")
    printf "%-24s %.2f\n", l, (x[2] > 0 && y[2] > 0 && y[1] > 0 ? (x[1] / x[2]) / (y[1] / y[2]) : 0) }'
}
echo "ratios per server CPU-second"
percpu "  full handshakes/nginx" orvak_new nginx_new
percpu "  resumed/nginx" orvak_reuse nginx_reuse
percpu "  close over TLS 1.2/nginx" orvak_close1.2 nginx_close1.2
percpu "  close over TLS 1.3/nginx" orvak_close1.3 nginx_close1.3
if [ -n "$ORVAK_BASE" ]; then
  percpu "  full handshakes/base" orvak_new base_new
  percpu "  resumed/base" orvak_reuse base_reuse
  percpu "  close over TLS 1.2/base" orvak_close1.2 base_close1.2
  percpu "  close over TLS 1.3/base" orvak_close1.3 base_close1.3
fi
