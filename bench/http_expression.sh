#!/usr/bin/env bash
# The per-request cost of an expression matcher: the http app with one route
# matched by plain host, path and header matchers against the same app whose
# route is matched by the equivalent expression (matcher functions with
# literal data, built once at load, plus a placeholder comparison). Both on
# the same CPUs, wrk over HTTP/1.1 keep-alive on the other CPUs, measured in
# alternating slices, loopback only. Prints req/s and server CPU per request
# of each and the difference in microseconds.
#
#   bench/http_expression.sh [threads]      (default 4)
#
# Environment: BUILD_DIR (default build/bench), DURATION (per config, default
# 10s), SLICES (default 5), CONNECTIONS (default 256), WRK_THREADS (default =
# threads).
set -euo pipefail

cd "$(dirname "$0")/.."
THREADS=${1:-4}
BUILD_DIR=${BUILD_DIR:-build/bench}
DURATION=${DURATION:-10s}   # whole seconds
SLICES=${SLICES:-5}
CONNECTIONS=${CONNECTIONS:-256}
WRK_THREADS=${WRK_THREADS:-$THREADS}
ONE_PORT=${ONE_PORT:-18111}
MANY_PORT=${MANY_PORT:-18112}
ONE_LABEL="plain matchers"
MANY_LABEL="expression"

PATH_="/p/hello"
HEADERS=(-H "Host: h.example" -H "X-Mode: on")

# config PORT MATCH: one route matched by MATCH (a matcher set object).
config() {
  printf '{"admin":{"disabled":true,"config":{"persist":false}},"apps":{"http":{"servers":{"bench":{
    "listen":["127.0.0.1:%s"],"automatic_https":{"disable":true},"routes":[
    {"match":[%s],"handle":[{"handler":"static_response","body":"matched"}]}]}}}}}' "$1" "$2"
}
write_configs() {
  config "$ONE_PORT" '{"host":["h.example"],"path":["/p/*"],"header":{"X-Mode":["on"]}}' >"$WORK/one.json"
  config "$MANY_PORT" '{"expression":"host('"'"'h.example'"'"') && path('"'"'/p/*'"'"') && {http.request.header.X-Mode} == '"'"'on'"'"'"}' >"$WORK/many.json"
}

source bench/compare_configs.sh
