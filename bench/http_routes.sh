#!/usr/bin/env bash
# The per-request cost of route matching: the http app with one route
# against the same app with 50 routes, each with a host and a path matcher,
# where the request matches only the last route. Both on the same CPUs, wrk
# over HTTP/1.1 keep-alive on the other CPUs, measured in alternating
# slices, loopback only. Prints req/s and server CPU per request of each and
# the difference in microseconds.
#
#   bench/http_routes.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), DURATION (per config, default
# 10s), SLICES (default 5), CONNECTIONS (default 256), WRK_THREADS (default =
# threads), ROUTES (default 50).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
DURATION=${DURATION:-10s}   # whole seconds
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-256}
WRK_THREADS=${WRK_THREADS:-$THREADS}
ROUTES=${ROUTES:-50}
ONE_PORT=${ONE_PORT:-18101}
MANY_PORT=${MANY_PORT:-18102}
ONE_LABEL="1 route"
MANY_LABEL="$ROUTES routes"

# Every request is for the last route's host and path.
LAST=$((ROUTES - 1))
PATH_="/p$LAST/hello"
HEADERS=(-H "Host: h$LAST.example")

# route N: a host and a path matcher; only the last one matches the requests.
route() {
  printf '{"match":[{"host":["h%s.example"],"path":["/p%s/*"]}],"handle":[{"handler":"static_response","body":"%s"}]}' \
    "$1" "$1" "$([ "$1" = "$LAST" ] && echo matched || echo "route $1")"
}

# config PORT FIRST: the routes FIRST..LAST on PORT.
config() {
  local routes="" i
  for ((i = $2; i <= LAST; i++)); do routes+="${routes:+,}$(route "$i")"; done
  printf '{"admin":{"disabled":true,"config":{"persist":false}},"apps":{"http":{"servers":{"bench":{
    "listen":["127.0.0.1:%s"],"automatic_https":{"disable":true},"routes":[%s]}}}}}' "$1" "$routes"
}
write_configs() {
  config "$ONE_PORT" "$LAST" >"$WORK/one.json"
  config "$MANY_PORT" 0 >"$WORK/many.json"
}

source bench/compare_configs.sh
