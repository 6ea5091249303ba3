#!/usr/bin/env bash
# Static files: orvak's file_server against nginx (sendfile on, open file
# cache) on a 1 KB and a 100 KB file, and on-the-fly gzip (orvak `encode
# gzip` against nginx `gzip on`, same level) on a compressible 100 KB text
# file. HTTP/1.1 keep-alive with wrk, same worker count, same CPUs, clients
# on the other CPUs, loopback only, one run measured in alternating slices.
# Ends with a short strace of orvak serving the 100 KB file, to show which
# system calls carry the bodies (sendfile when nothing wraps the writer).
#
#   bench/http_files.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
# DURATION (per server and file, default 10s), SLICES (default 5),
# CONNECTIONS (default 256), CLIENT_THREADS (wrk -t, default: the client
# CPUs, at most twice the threads), GZIP_LEVEL (default 5), STRACE (0 or 1,
# default 1).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-10s}
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-256}
GZIP_LEVEL=${GZIP_LEVEL:-5}
STRACE=${STRACE:-1}
ORVAK_PORT=${ORVAK_PORT:-18191}
ORVAK_GZ_PORT=${ORVAK_GZ_PORT:-18192}
NGINX_PORT=${NGINX_PORT:-18193}
NGINX_GZ_PORT=${NGINX_GZ_PORT:-18194}

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg wrk wrk
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvak >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

split_cpus
make_work

# The files: incompressible 1 KB and 100 KB bodies, and 100 KB of text that
# compresses about as well as a page of HTML or CSS does.
WWW="$WORK/www"
mkdir -p "$WWW"
head -c 1024 /dev/urandom >"$WWW/1k.bin"
head -c 102400 /dev/urandom >"$WWW/100k.bin"
/usr/bin/python3 - "$WWW/text.txt" <<'PY'
import random, sys
random.seed(1)
words = "the quick brown fox jumps over lazy dog static file server request response header body cache".split()
out = []
size = 0
while size < 102400:
    line = " ".join(random.choice(words) for _ in range(12)) + "\n"
    out.append(line)
    size += len(line)
open(sys.argv[1], "w").write("".join(out)[:102400])
PY
chmod -R a+rX "$WWW"

cat >"$WORK/orvak.json" <<CONF
{
  "admin": {"disabled": true, "config": {"persist": false}},
  "logging": {"logs": {"default": {"level": "warn"}}},
  "apps": {"http": {"servers": {
    "files": {
      "listen": ["127.0.0.1:$ORVAK_PORT"],
      "automatic_https": {"disable": true},
      "routes": [{"handle": [{"handler": "file_server", "root": "$WWW"}]}]
    },
    "gzip": {
      "listen": ["127.0.0.1:$ORVAK_GZ_PORT"],
      "automatic_https": {"disable": true},
      "routes": [{"handle": [
        {"handler": "encode", "encodings": {"gzip": {"level": $GZIP_LEVEL}}},
        {"handler": "file_server", "root": "$WWW"}
      ]}]
    }
  }}}
}
CONF

write_nginx_conf <<CONF
  sendfile on;
  tcp_nopush on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  types { text/plain txt; application/octet-stream bin; }
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    root $WWW;
  }
  server {
    listen 127.0.0.1:$NGINX_GZ_PORT reuseport;
    root $WWW;
    gzip on;
    gzip_comp_level $GZIP_LEVEL;
    gzip_types text/plain;
    gzip_min_length 512;
    gzip_vary on;
  }
CONF


# One wrk run: "req/s MB/s cpu%" (cpu% of the server, 100 = one CPU).
wrk_run() {  # seconds port path server_pid [wrk args...]
  local before after out
  before=$(cpu_ticks "$4")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$1s" "${@:5}" \
    "http://127.0.0.1:$2$3")
  after=$(cpu_ticks "$4")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk on port $2$3: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2
  fi
  awk -v cpu="$(( (after - before) * 100 / CLK_TCK / $1 ))" '
    function mb(v) { if (v ~ /GB$/) return v * 1024; if (v ~ /MB$/) return v + 0; if (v ~ /KB$/) return v / 1024; return v / 1048576 }
    /^Requests\/sec:/ { rps = $2 }
    /^Transfer\/sec:/ { tr = mb($2) }
    END { printf "%.0f %.1f %d\n", rps, tr, cpu }' <<<"$out"
}

taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/orvak.json" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
wait_port "$ORVAK_PORT" /1k.bin || { cat "$WORK/orvak.log" >&2; exit 1; }
wait_port "$ORVAK_GZ_PORT" /text.txt
wait_port "$NGINX_PORT" /1k.bin || { cat "$WORK/nginx/logs/error.log" >&2; exit 1; }
wait_port "$NGINX_GZ_PORT" /text.txt

# Both must send what the comparison claims: the whole files, and gzip
# bodies that decode to the text.
for port in "$ORVAK_PORT" "$NGINX_PORT"; do
  for f in 1k.bin 100k.bin; do
    curl -s --noproxy '*' "http://127.0.0.1:$port/$f" | cmp -s - "$WWW/$f" || { echo "port $port: $f differs" >&2; exit 1; }
  done
done
for port in "$ORVAK_GZ_PORT" "$NGINX_GZ_PORT"; do
  hdr=$(curl -s --noproxy '*' -D - -o "$WORK/gz.out" -H 'Accept-Encoding: gzip' "http://127.0.0.1:$port/text.txt")
  grep -qi '^Content-Encoding: gzip' <<<"$hdr" || { echo "port $port: no gzip: $hdr" >&2; exit 1; }
  gzip -dc "$WORK/gz.out" | cmp -s - "$WWW/text.txt" || { echo "port $port: gzip body differs" >&2; exit 1; }
  echo "port $port: text.txt gzip level $GZIP_LEVEL: $(stat -c %s "$WORK/gz.out") bytes" >&2
done

# name port path pid [wrk args]
RUNS=(
  "orvak_1k $ORVAK_PORT /1k.bin $ORVAK_PID"
  "nginx_1k $NGINX_PORT /1k.bin $NGINX_PID"
  "orvak_100k $ORVAK_PORT /100k.bin $ORVAK_PID"
  "nginx_100k $NGINX_PORT /100k.bin $NGINX_PID"
  "orvak_gzip $ORVAK_GZ_PORT /text.txt $ORVAK_PID"
  "nginx_gzip $NGINX_GZ_PORT /text.txt $NGINX_PID"
)

for r in "${RUNS[@]}"; do  # warm-up
  read -r name port path pid <<<"$r"
  if [[ $name == *_gzip ]]; then wrk_run 1 "$port" "$path" "$pid" -H 'Accept-Encoding: gzip' >/dev/null
  else wrk_run 1 "$port" "$path" "$pid" >/dev/null; fi
done

declare -A ALL
SLICE=$(( ${DURATION%s} / SLICES ))
[ "$SLICE" -ge 1 ] || SLICE=1
for _ in $(seq "$SLICES"); do
  for r in "${RUNS[@]}"; do
    read -r name port path pid <<<"$r"
    if [[ $name == *_gzip ]]; then ALL[$name]+="$(wrk_run "$SLICE" "$port" "$path" "$pid" -H 'Accept-Encoding: gzip');"
    else ALL[$name]+="$(wrk_run "$SLICE" "$port" "$path" "$pid");"; fi
  done
done

col() {  # key column (1 req/s, 2 MB/s, 3 cpu%): the mean over the slices
  tr ';' '\n' <<<"${ALL[$1]}" | awk -v c="$2" 'NF { s += $c; n++ } END { if (n) printf "%.10g", s / n }'
}
line() {
  printf '%-16s %9.0f req/s  %8.1f MB/s  cpu %4.0f%%  (slices: %s)\n' "$2" "$(col "$1" 1)" "$(col "$1" 2)" \
    "$(col "$1" 3)" "$(tr ';' '\n' <<<"${ALL[$1]}" | awk 'NF { printf "%s%s", sep, $1; sep = " " }')"
}
ratio() {  # label a b target
  awk -v l="$1" -v a="$(col "$2" 1)" -v b="$(col "$3" 1)" -v ca="$(col "$2" 3)" -v cb="$(col "$3" 3)" -v t="$4" 'BEGIN {
    r = b > 0 ? a / b : 0
    printf "%-22s req/s %.2f  req/cpu-s %.2f  (target >= %.1f: %s)\n", l, r,
      (b > 0 && ca > 0 && cb > 0 ? (a / ca) / (b / cb) : 0), t, (r >= t ? "met" : "MISSED") }'
}

echo "threads=$THREADS duration=${DURATION} per server and file in $SLICES slices; wrk -t$CLIENT_THREADS -c$CONNECTIONS on CPUs $CLIENT_CPUS"
line orvak_1k "  orvak 1 KB"
line nginx_1k "  nginx 1 KB"
line orvak_100k "  orvak 100 KB"
line nginx_100k "  nginx 100 KB"
line orvak_gzip "  orvak gzip"
line nginx_gzip "  nginx gzip"
echo "ratios orvak/nginx"
ratio "  1 KB" orvak_1k nginx_1k 1.0
ratio "  100 KB" orvak_100k nginx_100k 1.0
ratio "  gzip $GZIP_LEVEL, 100 KB text" orvak_gzip nginx_gzip 0.8

# Which calls carry the bodies: a short strace of orvak under load. Bodies
# up to 16 KiB are copied into the send of the response head; larger ones
# go out with sendfile.
if [ "$STRACE" = 1 ] && command -v strace >/dev/null; then
  for f in 1k.bin 100k.bin; do
    taskset -c "$CLIENT_CPUS" wrk -t2 -c16 -d4s "http://127.0.0.1:$ORVAK_PORT/$f" >/dev/null &
    WRK_PID=$!
    sleep 1
    timeout -s INT 2 strace -f -c -p "$ORVAK_PID" \
      -e trace=sendfile,write,writev,sendto,sendmsg,recvfrom,read,pread64,preadv2,openat,newfstatat,close 2>"$WORK/strace.txt" || true
    wait "$WRK_PID" || true
    echo "orvak system calls serving $f (strace -c, 2 s):"
    awk '/^ *[0-9.]+ +[0-9.]+ +[0-9]+ +[0-9]+/ { printf "  %-10s %s calls\n", $NF, $4 }' "$WORK/strace.txt"
  done
fi
