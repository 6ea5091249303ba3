#!/usr/bin/env bash
# Hello-world over cleartext HTTP/2 (prior knowledge): the platform/http
# engine against h2o, same worker count, same CPUs, h2load on the other CPUs,
# loopback only. Without an installable h2o, only our side is measured.
#
#   bench/h2c_hello.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), DURATION (default 10s),
# CONNECTIONS (default 64), STREAMS (concurrent streams per connection,
# default 10), H2LOAD_THREADS (default = threads), SLICES (default 5).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
DURATION=${DURATION:-10s}   # per side; whole seconds
CONNECTIONS=${CONNECTIONS:-64}
STREAMS=${STREAMS:-10}
H2LOAD_THREADS=${H2LOAD_THREADS:-$THREADS}
ORVAK_PORT=${ORVAK_PORT:-18083}
H2O_PORT=${H2O_PORT:-18084}

if ! command -v h2load >/dev/null; then
  echo "installing h2load" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y nghttp2-client >/dev/null
fi
if ! command -v h2o >/dev/null && [[ "$(apt-cache policy h2o 2>/dev/null)" =~ Candidate:\ [0-9] ]]; then
  echo "installing h2o" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends h2o >/dev/null || true
fi
H2O=$(command -v h2o || true)

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAK_BENCH=ON -DORVAK_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" --target http1_hello >/dev/null

# Servers on the first THREADS CPUs, h2load on the rest (when there are any).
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
    if curl -s --noproxy '*' --http2-prior-knowledge -o /dev/null "http://127.0.0.1:$1$2"; then return 0; fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}

# Requests per second of one h2load run.
rps() {
  taskset -c "$CLIENT_CPUS" h2load -t"$H2LOAD_THREADS" -c"$CONNECTIONS" -m"$STREAMS" -D"${1%s}" \
    "http://127.0.0.1:$2$3" | awk '/^finished in/ {print $4}'
}

taskset -c "$SERVER_CPUS" "$BUILD_DIR/platform/http/http1_hello" --listen "127.0.0.1:$ORVAK_PORT" \
  --threads "$THREADS" --h2c 1 >/dev/null &
PIDS+=($!)
wait_port "$ORVAK_PORT" /

if [ -n "$H2O" ]; then
  # h2o serves the same 13 bytes from a file; it drops root to `user`, so
  # what it reads must be readable by that user (and it writes no files).
  mkdir -p "$WORK/h2o/www"
  printf 'Hello, World!' > "$WORK/h2o/www/hello.txt"
  chmod -R a+rX "$WORK"
  cat > "$WORK/h2o/h2o.conf" <<CONF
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
  taskset -c "$SERVER_CPUS" "$H2O" -c "$WORK/h2o/h2o.conf" >"$WORK/h2o/h2o.log" 2>&1 &
  PIDS+=($!)
  wait_port "$H2O_PORT" /hello.txt
fi

rps 1s "$ORVAK_PORT" / >/dev/null  # warm-up
if [ -n "$H2O" ]; then rps 1s "$H2O_PORT" /hello.txt >/dev/null; fi

# Alternating slices, so that load drifting on the machine hits both alike.
SLICES=${SLICES:-5}
SLICE=$(( ${DURATION%s} / SLICES ))s
ORVAK_ALL=(); H2O_ALL=()
for _ in $(seq "$SLICES"); do
  ORVAK_ALL+=("$(rps "$SLICE" "$ORVAK_PORT" /)")
  if [ -n "$H2O" ]; then H2O_ALL+=("$(rps "$SLICE" "$H2O_PORT" /hello.txt)"); fi
done
mean() { printf '%s\n' "$@" | awk '{ s += $1 } END { if (NR) printf "%.0f", s / NR }'; }
ORVAK_RPS=$(mean "${ORVAK_ALL[@]}")

echo "threads=$THREADS connections=$CONNECTIONS streams=$STREAMS duration=$DURATION per side, in $SLICES slices"
echo "orvak h2c: $ORVAK_RPS req/s  (slices: ${ORVAK_ALL[*]})"
if [ -n "$H2O" ]; then
  H2O_RPS=$(mean "${H2O_ALL[@]}")
  echo "h2o:       $H2O_RPS req/s  (slices: ${H2O_ALL[*]})"
  awk -v a="$ORVAK_RPS" -v b="$H2O_RPS" 'BEGIN { if (b > 0) printf "ratio orvak/h2o: %.2f\n", a / b }'
else
  echo "h2o: not installable here; no ratio"
fi
