#!/usr/bin/env bash
# HTTP/3 against HTTP/2 over TLS on the same Orvak server (one certificate,
# one port: TCP for HTTP/2, UDP for HTTP/3), loopback only:
#   - requests per second for a small response: HTTP/2 with h2load over
#     CONNECTIONS connections; HTTP/3 with as many gtlsclient processes,
#     each REQUESTS requests on one connection (Debian's h2load has no
#     HTTP/3, and gtlsclient is the only HTTP/3 client packaged);
#   - bulk download of a BULK_MB file: curl --http2 and gtlsclient, MB/s.
# Prints both and the HTTP/3 : HTTP/2 ratio. The h2o of Debian (2.2) has no
# HTTP/3, so no peer runs beside; the script says so when it finds none.
#
#   bench/http3.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default
# Release), CONNECTIONS (default 16), REQUESTS (per HTTP/3 client, default
# 2000), BULK_MB (default 256), PORT (default 18461).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
CONNECTIONS=${CONNECTIONS:-16}
REQUESTS=${REQUESTS:-2000}
BULK_MB=${BULK_MB:-256}
PORT=${PORT:-18461}
SCHEME=https

source bench/lib.sh
install_pkg h2load nghttp2-client
install_pkg gtlsclient ngtcp2-client
install_pkg openssl openssl

if h2load --help 2>&1 | grep -q 'h3'; then
  echo "note: this h2load speaks HTTP/3; the gtlsclient figures could use it instead" >&2
fi
if command -v h2o >/dev/null && h2o --help 2>&1 | grep -qi 'quic\|http/3'; then
  echo "note: the installed h2o may have HTTP/3; not compared here" >&2
else
  echo "note: no packaged peer speaks HTTP/3 (h2o $(h2o --version 2>/dev/null | head -1 | awk '{print $3}'), nginx-light): Orvak only" >&2
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvak >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

split_cpus
make_work

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost" -keyout "$WORK/c.key" -out "$WORK/c.crt" 2>/dev/null
head -c $((BULK_MB << 20)) /dev/zero >"$WORK/bulk.bin"
cat >"$WORK/config.json" <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "apps":{
  "tls":{"certificates":{"load_files":[{"certificate":"$WORK/c.crt","key":"$WORK/c.key"}]}},
  "http":{"servers":{"b":{"listen":["127.0.0.1:$PORT"],"automatic_https":{"disable":true},
    "tls_connection_policies":[{"default_sni":"localhost"}],
    "routes":[{"match":[{"path":["/bulk.bin"]}],"handle":[{"handler":"file_server","root":"$WORK"}]},
              {"handle":[{"handler":"static_response","body":"hello"}]}]}}}}}
JSON
taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/config.json" >"$WORK/orvak.log" 2>&1 &
PIDS+=("$!")
wait_port "$PORT" / -k || { cat "$WORK/orvak.log" >&2; exit 1; }
URL="https://localhost:$PORT"

# HTTP/2: h2load's req/s.
h2_rps=$(taskset -c "$CLIENT_CPUS" h2load -n $((CONNECTIONS * REQUESTS)) -c "$CONNECTIONS" -m 10 \
  --connect-to="127.0.0.1:$PORT" "$URL/" 2>/dev/null | awk '/^finished in/ { gsub(",", ""); print $4 }')

# HTTP/3: CONNECTIONS gtlsclient processes at once, all requests counted
# over the wall time of the slowest.
h3_client() {
  gtlsclient -q --exit-on-all-streams-close --no-quic-dump --no-http-dump -n "$REQUESTS" \
    --max-streams-bidi=10 127.0.0.1 "$PORT" "$URL/" >/dev/null 2>&1
}
clients=()
start=$(date +%s.%N)
for _ in $(seq "$CONNECTIONS"); do
  taskset -c "$CLIENT_CPUS" bash -c "$(declare -f h3_client); REQUESTS=$REQUESTS PORT=$PORT URL=$URL h3_client" &
  clients+=("$!")
done
for p in "${clients[@]}"; do wait "$p" || true; done
end=$(date +%s.%N)
h3_rps=$(awk -v n=$((CONNECTIONS * REQUESTS)) -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", n / (e - s) }')

# Bulk: one download each, MB/s.
mkdir -p "$WORK/dl"
t0=$(date +%s.%N)
taskset -c "$CLIENT_CPUS" curl -sk --http2 --resolve "localhost:$PORT:127.0.0.1" -o /dev/null "$URL/bulk.bin"
t1=$(date +%s.%N)
taskset -c "$CLIENT_CPUS" gtlsclient -q --exit-on-all-streams-close --no-quic-dump --no-http-dump \
  --download="$WORK/dl" 127.0.0.1 "$PORT" "$URL/bulk.bin" >/dev/null 2>&1 || true
t2=$(date +%s.%N)
got=$(stat -c %s "$WORK/dl/bulk.bin" 2>/dev/null || echo 0)
[[ $got == $((BULK_MB << 20)) ]] || echo "warning: the HTTP/3 download got $got bytes" >&2
h2_mbs=$(awk -v m="$BULK_MB" -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", m / (b - a) }')
h3_mbs=$(awk -v m="$BULK_MB" -v a="$t1" -v b="$t2" 'BEGIN { printf "%.1f", m / (b - a) }')

printf '%-22s %12s %12s %8s\n' "" "HTTP/2" "HTTP/3" "h3/h2"
printf '%-22s %12s %12s %8s\n' "small response req/s" "$h2_rps" "$h3_rps" \
  "$(awk -v a="$h3_rps" -v b="$h2_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
printf '%-22s %12s %12s %8s\n' "bulk download MB/s" "$h2_mbs" "$h3_mbs" \
  "$(awk -v a="$h3_mbs" -v b="$h2_mbs" 'BEGIN { if (b > 0) printf "%.2f", a / b }')"
