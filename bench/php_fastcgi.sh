#!/usr/bin/env bash
# PHP through FastCGI: orvak's php_fastcgi against nginx's fastcgi_pass, both
# in front of one php-fpm pool (static children, opcache on) over a Unix
# socket or a loopback port, on a small script. Paths: the script itself
# (/index.php) and the site root (/), which orvak rewrites to the index
# script through its file matcher and nginx through `index`. Neither keeps
# FastCGI connections open between requests (nginx's default, orvak's only
# way). HTTP/1.1 keep-alive with wrk; the servers, php-fpm and the clients
# each on CPUs of their own; loopback only; one run measured in alternating
# slices.
#
#   bench/php_fastcgi.sh [threads]      (default 2)
#
# Environment: BUILD_DIR (default build/bench), BUILD_TYPE (default Release),
# DURATION (per server and path, default 10s), SLICES (default 5),
# CONNECTIONS (default 64), FPM_CHILDREN (php-fpm workers and CPUs, default
# 6), NETWORK (unix or tcp, default unix), CLIENT_THREADS (wrk -t, default:
# the client CPUs, at most twice the threads), ORVAK (a built orvak to use
# in the place of building one), ORVAK_BASE (another orvak binary, an
# earlier build, run beside them for A/B), COUNT_SECONDS (default 3; 0
# skips): a run of its own per orvak that counts heap allocations (a
# preloaded counter) and system calls per request on /index.php, nginx's
# system calls too.
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-2}
BUILD_DIR=${BUILD_DIR:-build/bench}
BUILD_TYPE=${BUILD_TYPE:-Release}
DURATION=${DURATION:-10s}
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-64}
FPM_CHILDREN=${FPM_CHILDREN:-6}
NETWORK=${NETWORK:-unix}
ORVAK_PORT=${ORVAK_PORT:-18291}
NGINX_PORT=${NGINX_PORT:-18292}
FPM_PORT=${FPM_PORT:-18293}
BASE_PORT=${BASE_PORT:-18294}
COUNT_PORT=${COUNT_PORT:-18295}
ORVAK_BASE=${ORVAK_BASE:-}
COUNT_SECONDS=${COUNT_SECONDS:-3}

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg wrk wrk
install_pkg php-fpm8.2 php8.2-fpm
if [ "$COUNT_SECONDS" != 0 ]; then install_pkg perf linux-perf; fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
FPM=$(command -v php-fpm8.2 || echo /usr/sbin/php-fpm8.2)

if [ -z "${ORVAK:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DORVAK_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target orvak >/dev/null
  ORVAK="$BUILD_DIR/cmd/orvak/orvak"
fi

# Servers first, php-fpm next, clients on the rest.
ncpu=$(nproc)
SERVER_CPUS="0-$((THREADS - 1))"
FPM_CPUS="$THREADS-$((THREADS + FPM_CHILDREN - 1))"
if [ "$ncpu" -gt $((THREADS + FPM_CHILDREN)) ]; then
  CLIENT_CPUS="$((THREADS + FPM_CHILDREN))-$((ncpu - 1))"
  client_ncpu=$((ncpu - THREADS - FPM_CHILDREN))
else
  CLIENT_CPUS="0-$((ncpu - 1))"
  client_ncpu=$ncpu
fi
CLIENT_THREADS=${CLIENT_THREADS:-$(( client_ncpu < 2 * THREADS ? client_ncpu : 2 * THREADS ))}

make_work
WWW="$WORK/www"
mkdir -p "$WWW" "$WORK/fpm"
cat >"$WWW/index.php" <<'PHP'
<?php
header('Content-Type: text/plain');
echo 'hello from ', $_SERVER['SCRIPT_NAME'], ' via ', $_SERVER['SERVER_SOFTWARE'] ?? '?', "\n";
PHP
chmod -R a+rX "$WWW"

if [ "$NETWORK" = tcp ]; then
  FPM_LISTEN="127.0.0.1:$FPM_PORT"
  ORVAK_UPSTREAM="127.0.0.1:$FPM_PORT"
  NGINX_UPSTREAM="127.0.0.1:$FPM_PORT"
else
  FPM_LISTEN="$WORK/fpm/php.sock"
  ORVAK_UPSTREAM="unix/$WORK/fpm/php.sock"
  NGINX_UPSTREAM="unix:$WORK/fpm/php.sock"
fi
cat >"$WORK/fpm/fpm.conf" <<CONF
[global]
pid = $WORK/fpm/fpm.pid
error_log = $WORK/fpm/fpm.log
daemonize = no
[bench]
listen = $FPM_LISTEN
listen.mode = 0666
listen.backlog = 4096
pm = static
pm.max_children = $FPM_CHILDREN
pm.max_requests = 0
php_admin_value[opcache.enable] = 1
php_admin_value[opcache.validate_timestamps] = 0
CONF
FPM_ARGS=(-F -y "$WORK/fpm/fpm.conf" -p "$WORK/fpm")
[ "$(id -u)" = 0 ] && FPM_ARGS+=(-R)

cat >"$WORK/Orvakfile" <<CONF
{
	admin off
	log {
		level WARN
	}
}
http://127.0.0.1:$ORVAK_PORT {
	bind 127.0.0.1
	root * $WWW
	php_fastcgi $ORVAK_UPSTREAM
}
CONF

write_nginx_conf <<CONF
  server {
    listen 127.0.0.1:$NGINX_PORT reuseport;
    root $WWW;
    index index.php;
    location ~ \.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass $NGINX_UPSTREAM;
    }
  }
CONF

taskset -c "$FPM_CPUS" "$FPM" "${FPM_ARGS[@]}" >"$WORK/fpm.out" 2>&1 &
PIDS+=("$!")
taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/Orvakfile" >"$WORK/orvak.log" 2>&1 &
ORVAK_PID=$!
PIDS+=("$ORVAK_PID")
taskset -c "$SERVER_CPUS" "$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
PIDS+=("$NGINX_PID")
if [ -n "$ORVAK_BASE" ]; then
  sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$BASE_PORT/" "$WORK/Orvakfile" >"$WORK/Orvakfile.base"
  taskset -c "$SERVER_CPUS" "$ORVAK_BASE" run --config "$WORK/Orvakfile.base" --adapter orvakfile \
    >"$WORK/base.log" 2>&1 &
  BASE_PID=$!
  PIDS+=("$BASE_PID")
fi
wait_port "$ORVAK_PORT" /index.php || { cat "$WORK/orvak.log" "$WORK/fpm/fpm.log" >&2; exit 1; }
if [ -n "$ORVAK_BASE" ]; then wait_port "$BASE_PORT" /index.php || { cat "$WORK/base.log" >&2; exit 1; }; fi
wait_port "$NGINX_PORT" /index.php || { cat "$WORK/nginx/logs/error.log" >&2; exit 1; }

# Both must run the script, on both paths.
for port in "$ORVAK_PORT" "$NGINX_PORT" ${ORVAK_BASE:+"$BASE_PORT"}; do
  for path in /index.php /; do
    got=$(curl -s --noproxy '*' "http://127.0.0.1:$port$path")
    [[ $got == "hello from /index.php via "* ]] || { echo "port $port$path: $got" >&2; exit 1; }
  done
done

# One wrk run: "req/s p99_ms cpu%" (cpu% of the server, 100 = one CPU).
wrk_path_run() {  # seconds port path server_pid
  local before after out
  before=$(cpu_ticks "$4")
  out=$(taskset -c "$CLIENT_CPUS" wrk --latency -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$1s" "http://127.0.0.1:$2$3")
  after=$(cpu_ticks "$4")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "wrk on port $2$3: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2
  fi
  awk -v cpu="$(( (after - before) * 100 / CLK_TCK / $1 ))" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.3f %d\n", rps, p99, cpu }' <<<"$out"
}

# name port path pid
RUNS=(
  "orvak_script $ORVAK_PORT /index.php $ORVAK_PID"
  "nginx_script $NGINX_PORT /index.php $NGINX_PID"
  "orvak_root $ORVAK_PORT / $ORVAK_PID"
  "nginx_root $NGINX_PORT / $NGINX_PID"
)
if [ -n "$ORVAK_BASE" ]; then
  RUNS+=("base_script $BASE_PORT /index.php $BASE_PID" "base_root $BASE_PORT / $BASE_PID")
fi
for r in "${RUNS[@]}"; do  # warm-up
  read -r name port path pid <<<"$r"
  wrk_path_run 1 "$port" "$path" "$pid" >/dev/null
done

declare -A ALL
SLICE=$(( ${DURATION%s} / SLICES ))
[ "$SLICE" -ge 1 ] || SLICE=1
for _ in $(seq "$SLICES"); do
  for r in "${RUNS[@]}"; do
    read -r name port path pid <<<"$r"
    ALL[$name]+="$(wrk_path_run "$SLICE" "$port" "$path" "$pid");"
  done
done

show() {  # key label
  printf '%-16s %9.0f req/s  p99 %7.3f ms  cpu %4.0f%%  (slices: %s)\n' "$2" "$(col "$1" 1)" "$(col "$1" 2)" \
    "$(col "$1" 3)" "$(tr ';' '\n' <<<"${ALL[$1]}" | awk 'NF { printf "%s%s", sep, $1; sep = " " }')"
}
compare() {  # label a b target
  awk -v l="$1" -v a="$(col "$2" 1)" -v b="$(col "$3" 1)" -v ca="$(col "$2" 3)" -v cb="$(col "$3" 3)" \
    -v pa="$(col "$2" 2)" -v pb="$(col "$3" 2)" -v t="$4" 'BEGIN {
    r = b > 0 ? a / b : 0
    printf "%-14s req/s %.2f  p99 %.2f  req/cpu-s %.2f  (target >= %.1f: %s)\n", l, r, (pb > 0 ? pa / pb : 0),
      (b > 0 && ca > 0 && cb > 0 ? (a / ca) / (b / cb) : 0), t, (r >= t ? "met" : "MISSED") }'
}

echo "threads=$THREADS php-fpm children=$FPM_CHILDREN over $NETWORK; duration=$DURATION per server and path in $SLICES slices;" \
  "wrk -t$CLIENT_THREADS -c$CONNECTIONS on CPUs $CLIENT_CPUS"
show orvak_script "  orvak /index.php"
show nginx_script "  nginx /index.php"
show orvak_root "  orvak /"
show nginx_root "  nginx /"
if [ -n "$ORVAK_BASE" ]; then
  show base_script "  base /index.php"
  show base_root "  base /"
fi
echo "ratios orvak/nginx"
compare "  /index.php" orvak_script nginx_script 1.0
compare "  /" orvak_root nginx_root 1.0
if [ -n "$ORVAK_BASE" ]; then
  echo "ratios orvak/base"
  compare "  /index.php" orvak_script base_script 1.0
  compare "  /" orvak_root base_root 1.0
fi

# --- what a request costs ----------------------------------------------------

# System calls of the processes (with their children) over a wrk run of its
# own on /index.php, and the requests it made: "requests syscalls".
count_run() {  # seconds port pid
  local pids out reqs
  pids=$(echo "$3" $(cat /proc/"$3"/task/*/children 2>/dev/null) | tr ' ' ',')
  perf stat -x, -e raw_syscalls:sys_enter -p "$pids" -o "$WORK/perf.out" -- sleep "$(($1 + 1))" &
  local perf_pid=$!
  sleep 0.5
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$1s" "http://127.0.0.1:$2/index.php")
  wait "$perf_pid"
  reqs=$(awk '/requests in/ { print $1 }' <<<"$out")
  awk -F, -v reqs="$reqs" '$3 ~ /sys_enter/ { s = $1 } END { printf "%d %d\n", reqs, s }' "$WORK/perf.out"
}
if [ "$COUNT_SECONDS" != 0 ]; then
  cc -O2 -shared -fPIC -o "$WORK/alloc_count.so" bench/alloc_count.c
  echo "per request on /index.php (a run of ${COUNT_SECONDS}s each; idle work of the run counted in; php-fpm's never):"
  COUNTED=(orvak "$ORVAK")
  if [ -n "$ORVAK_BASE" ]; then COUNTED+=(base "$ORVAK_BASE"); fi
  for ((i = 0; i < ${#COUNTED[@]}; i += 2)); do
    sed "s/127.0.0.1:$ORVAK_PORT/127.0.0.1:$COUNT_PORT/" "$WORK/Orvakfile" >"$WORK/Orvakfile.count"
    : >"$WORK/allocs"
    ALLOC_COUNT_FILE="$WORK/allocs" LD_PRELOAD="$WORK/alloc_count.so" \
      taskset -c "$SERVER_CPUS" "${COUNTED[i + 1]}" run --config "$WORK/Orvakfile.count" --adapter orvakfile \
      >"$WORK/count.log" 2>&1 &
    count_pid=$!
    wait_port "$COUNT_PORT" /index.php || { cat "$WORK/count.log" >&2; exit 1; }
    wrk_path_run 1 "$COUNT_PORT" /index.php "$count_pid" >/dev/null
    allocs_before=$(od -An -tu8 "$WORK/allocs" | tr -d ' ')
    read -r reqs sys < <(count_run "$COUNT_SECONDS" "$COUNT_PORT" "$count_pid")
    allocs_after=$(od -An -tu8 "$WORK/allocs" | tr -d ' ')
    kill "$count_pid"; wait "$count_pid" 2>/dev/null || true
    awk -v l="${COUNTED[i]}" -v r="$reqs" -v a="$((allocs_after - allocs_before))" -v s="$sys" \
      'BEGIN { printf "  %-8s %7.1f allocations  %6.2f system calls  (%d requests)\n", l, a / r, s / r, r }'
  done
  read -r reqs sys < <(count_run "$COUNT_SECONDS" "$NGINX_PORT" "$NGINX_PID")
  awk -v r="$reqs" -v s="$sys" 'BEGIN { printf "  %-8s %7s              %6.2f system calls  (%d requests)\n", "nginx", "", s / r, r }'
fi
