# Shared by the benchmarks that compare two configurations of the http app
# (bench/http_routes.sh, bench/http_expression.sh): both servers on the same
# CPUs, wrk over HTTP/1.1 keep-alive on the other CPUs, measured in
# alternating slices, loopback only; req/s and server CPU per request of
# each and the difference. The sourcing script sets THREADS, BUILD_DIR,
# DURATION, SLICES, CONNECTIONS, WRK_THREADS, ONE_PORT, MANY_PORT, PATH_,
# HEADERS (wrk and curl header arguments), ONE_LABEL, MANY_LABEL, and a
# function write_configs that writes $WORK/one.json and $WORK/many.json,
# whose routes answer "matched".

source bench/lib.sh
install_pkg wrk wrk

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target orvak >/dev/null
ORVAK="$BUILD_DIR/cmd/orvak/orvak"

split_cpus
make_work

# Answers "matched" on the measured path: the configuration is the one meant.
wait_matched() {
  for _ in $(seq 100); do
    if [ "$(curl -s --noproxy '*' "${HEADERS[@]}" "http://127.0.0.1:$1$PATH_")" = "matched" ]; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

write_configs

# One wrk run: "requests req/s cpu_ticks".
run() {  # seconds port pid
  local before after out
  before=$(cpu_ticks "$3")
  out=$(taskset -c "$CLIENT_CPUS" wrk -t"$WRK_THREADS" -c"$CONNECTIONS" -d"$1s" "${HEADERS[@]}" \
    "http://127.0.0.1:$2$PATH_")
  after=$(cpu_ticks "$3")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then echo "wrk on port $2: $(grep -E 'Non-2xx|Socket errors' <<<"$out")" >&2; fi
  awk -v cpu="$((after - before))" '
    /requests in/ { n = $1 }
    /^Requests\/sec:/ { rps = $2 }
    END { printf "%d %.0f %d\n", n, rps, cpu }' <<<"$out"
}

taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/one.json" >"$WORK/one.log" 2>&1 &
ONE_PID=$!
PIDS+=("$ONE_PID")
taskset -c "$SERVER_CPUS" "$ORVAK" run --config "$WORK/many.json" >"$WORK/many.log" 2>&1 &
MANY_PID=$!
PIDS+=("$MANY_PID")
wait_matched "$ONE_PORT" || { cat "$WORK/one.log" >&2; exit 1; }
wait_matched "$MANY_PORT" || { cat "$WORK/many.log" >&2; exit 1; }
run 1 "$ONE_PORT" "$ONE_PID" >/dev/null  # warm-up
run 1 "$MANY_PORT" "$MANY_PID" >/dev/null

SLICE=$(( ${DURATION%s} / SLICES ))
[ "$SLICE" -ge 1 ] || SLICE=1
ONE_ALL=(); MANY_ALL=()
for _ in $(seq "$SLICES"); do
  ONE_ALL+=("$(run "$SLICE" "$ONE_PORT" "$ONE_PID")")
  MANY_ALL+=("$(run "$SLICE" "$MANY_PORT" "$MANY_PID")")
done

# sum of requests, mean req/s, CPU microseconds per request.
summary() {
  printf '%s\n' "$@" | awk -v tck="$CLK_TCK" '
    { n += $1; rps += $2; cpu += $3 }
    END { printf "%.0f %.3f\n", rps / NR, cpu / tck * 1e6 / n }'
}
read -r ONE_RPS ONE_CPU_US <<<"$(summary "${ONE_ALL[@]}")"
read -r MANY_RPS MANY_CPU_US <<<"$(summary "${MANY_ALL[@]}")"
slices() { printf '%s\n' "$@" | awk '{ printf "%s%s", sep, $2; sep = " " }'; }

echo "threads=$THREADS connections=$CONNECTIONS duration=$DURATION per config, in $SLICES slices"
printf '%-16s %s req/s  server CPU %s us/request  (req/s slices: %s)\n' "$ONE_LABEL:" "$ONE_RPS" "$ONE_CPU_US" "$(slices "${ONE_ALL[@]}")"
printf '%-16s %s req/s  server CPU %s us/request  (req/s slices: %s)\n' "$MANY_LABEL:" "$MANY_RPS" "$MANY_CPU_US" "$(slices "${MANY_ALL[@]}")"
awk -v a="$ONE_RPS" -v b="$MANY_RPS" -v ca="$ONE_CPU_US" -v cb="$MANY_CPU_US" -v t="$THREADS" \
    -v one="$ONE_LABEL" -v many="$MANY_LABEL" 'BEGIN {
  if (a > 0 && b > 0) {
    printf "ratio %s / %s (req/s): %.3f\n", many, one, b / a
    printf "cost of %s: %+.3f us/request of server CPU, %+.3f us/request of wall time per worker\n",
      many, cb - ca, (t / b - t / a) * 1e6
  }
}'
