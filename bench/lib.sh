# Shared by the benchmark scripts: sourced, not run.

install_pkg() {  # command package: installs the package when the command is missing
  if ! command -v "$1" >/dev/null && [ ! -x "/usr/sbin/$1" ]; then
    echo "installing $2" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "$2" >/dev/null
  fi
}

# A scratch directory WORK (readable by servers that drop root to nobody)
# and the list PIDS of the servers started; both are gone when the script
# exits.
make_work() {
  WORK=$(mktemp -d)
  chmod 755 "$WORK"
  PIDS=()
  trap remove_work EXIT
}
remove_work() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}

# http or https, for wait_port and wrk_run.
SCHEME=${SCHEME:-http}

wait_port() {  # port path [curl options]
  for _ in $(seq 100); do
    if curl -s --noproxy '*' "${@:3}" -o /dev/null "$SCHEME://127.0.0.1:$1$2"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# nginx's configuration, $WORK/nginx/nginx.conf: THREADS workers pinned one a
# CPU as the servers are, logs and temporary files under WORK, keep-alive
# without a request limit. Standard input is the rest of the http block (its
# servers).
write_nginx_conf() {
  mkdir -p "$WORK/nginx/logs"
  {
    cat <<CONF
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
CONF
    cat
    echo "}"
  } >"$WORK/nginx/nginx.conf"
}

# CPU ticks (user + system) so far of a process and its children (nginx's
# workers).
cpu_ticks() {
  local total=0 p
  for p in "$1" $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    if [ -r "/proc/$p/stat" ]; then
      total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
    fi
  done
  echo "$total"
}
CLK_TCK=$(getconf CLK_TCK)

# Servers on the first THREADS CPUs, clients on the rest (when there are
# any): sets SERVER_CPUS, CLIENT_CPUS and, unless given, CLIENT_THREADS (one
# per client CPU, at most twice the servers' threads: past that, nothing
# more is gained here).
split_cpus() {
  local ncpu client_ncpu
  ncpu=$(nproc)
  SERVER_CPUS="0-$((THREADS - 1))"
  if [ "$ncpu" -gt "$THREADS" ]; then
    CLIENT_CPUS="$THREADS-$((ncpu - 1))"
  else
    CLIENT_CPUS="0-$((ncpu - 1))"
  fi
  client_ncpu=$(( ncpu > THREADS ? ncpu - THREADS : ncpu ))
  CLIENT_THREADS=${CLIENT_THREADS:-$(( client_ncpu < 2 * THREADS ? client_ncpu : 2 * THREADS ))}
}

# --- runs and report, over the associative arrays ALL and FIXED ----------
# ALL[key]: one "req/s p99_ms cpu%" per slice, ';'-separated; FIXED[key]: one
# "0 p99_ms" per fixed-rate slice.

# One wrk run over CONNECTIONS connections: "req/s p99_ms cpu%" (cpu% of the
# server, 100 = one CPU). WRK_ARGS (an array, may be unset) goes to wrk too.
wrk_run() {  # seconds port server_pid
  local before after out
  before=$(cpu_ticks "$3")
  out=$(taskset -c "$CLIENT_CPUS" wrk --latency -t"$CLIENT_THREADS" -c"$CONNECTIONS" -d"$1s" ${WRK_ARGS[@]+"${WRK_ARGS[@]}"} \
    "$SCHEME://127.0.0.1:$2/")
  after=$(cpu_ticks "$3")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk on port $2: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2; fi
  awk -v cpu="$(( (after - before) * 100 / CLK_TCK / $1 ))" '
    function ms(v) {
      if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000; return v * 1000
    }
    /^ +99%/ { p99 = ms($2) }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%.0f %.3f %d\n", rps, p99, cpu }' <<<"$out"
}

# One h2load run over H2_CONNECTIONS connections with STREAMS streams each:
# "req/s cpu%".
h2_run() {  # seconds port path server_pid
  local before after out
  before=$(cpu_ticks "$4")
  out=$(taskset -c "$CLIENT_CPUS" h2load -t"$CLIENT_THREADS" -c"$H2_CONNECTIONS" -m"$STREAMS" -D"$1" \
    "$SCHEME://127.0.0.1:$2$3")
  after=$(cpu_ticks "$4")
  if ! grep -qE 'requests: .* 0 failed, 0 errored' <<<"$out"; then echo "h2load on port $2: $(grep '^requests:' <<<"$out")" >&2; fi
  awk -v cpu="$(( (after - before) * 100 / CLK_TCK / $1 ))" '/^finished in/ { printf "%.0f %d\n", $4, cpu }' <<<"$out"
}

# The p99 in ms of one h2load run with the per-request log. Writing the log
# halves h2load's own rate, so this run is separate from the rate runs.
h2_p99() {  # seconds url h2load-options...
  taskset -c "$CLIENT_CPUS" h2load -t"$CLIENT_THREADS" -D"$1" "${@:3}" --log-file="$WORK/h2load.log" "$2" >/dev/null
  # Durations are whole microseconds: a count per value gives the exact
  # percentile without sorting millions of lines.
  awk -F'\t' '{ n[$3]++; total++ }
    END { want = total * 0.99; for (us = 0; seen < want; us++) seen += n[us]; printf "%.3f", (us - 1) / 1000 }' \
    "$WORK/h2load.log"
  rm -f "$WORK/h2load.log"
}

# Over the slices, column $2 (1 req/s, 2 p99 ms, 3 cpu%): the mean of the
# rates, and the median of the p99s, which one slice hit by a burst of other
# load on the machine does not swing.
col() {
  if [ "$2" = 2 ]; then
    tr ';' '\n' <<<"${ALL[$1]}" | awk 'NF { print $2 }' | sort -g |
      awk '{ v[NR] = $1 } END { if (NR) printf "%.10g", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  else
    tr ';' '\n' <<<"${ALL[$1]}" | awk -v c="$2" 'NF { s += $c; n++ } END { if (n) printf "%.10g", s / n }'
  fi
}
# The lowest mean rate of the keys.
slowest() { for k in "$@"; do col "$k" 1; echo; done | sort -g | head -1; }
# Requests per second per connection for a share FIXED_SHARE of rate $1 over $2
# connections, at least one.
per_conn() { awk -v r="$1" -v s="$FIXED_SHARE" -v c="$2" 'BEGIN { n = int(r * s / c); print (n < 1 ? 1 : n) }'; }
fixed_p99() {  # key: the median p99 of the fixed-rate slices
  tr ';' '\n' <<<"${FIXED[$1]:-}" | awk 'NF { print $2 }' | sort -g |
    awk '{ v[NR] = $1 } END { if (NR) printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; else printf "0" }'
}

# Each slice as req/s@p99.
slices() { tr ';' '\n' <<<"${ALL[$1]}" | awk 'NF { printf "%s%s@%s", sep, $1, $2; sep = " " }'; }
line() {  # key label
  printf '%-14s %9.0f req/s  p99 %7.3f ms  cpu %4.0f%%  %7.0f req/cpu-s  p99 at the fixed rate %7.3f ms\n' "$2" \
    "$(col "$1" 1)" "$(col "$1" 2)" "$(col "$1" 3)" \
    "$(awk -v r="$(col "$1" 1)" -v c="$(col "$1" 3)" 'BEGIN { print (c > 0 ? r * 100 / c : 0) }')" "$(fixed_p99 "$1")"
  printf '%-14s (slices req/s@p99: %s)\n' "" "$(slices "$1")"
}
ratio() {  # label a b
  awk -v l="$1" -v ra="$(col "$2" 1)" -v rb="$(col "$3" 1)" -v pa="$(col "$2" 2)" -v pb="$(col "$3" 2)" \
    -v ca="$(col "$2" 3)" -v cb="$(col "$3" 3)" -v fa="$(fixed_p99 "$2")" -v fb="$(fixed_p99 "$3")" 'BEGIN {
      printf "%-18s req/s %.2f  p99 %.2f  req/cpu-s %.2f  p99 at the fixed rate %.2f\n", l, (rb > 0 ? ra / rb : 0),
        (pb > 0 ? pa / pb : 0), (rb > 0 && ca > 0 ? (ra / ca) / (rb / cb) : 0), (fb > 0 ? fa / fb : 0) }'
}
