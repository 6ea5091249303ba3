#!/usr/bin/env bash
# HTTP metrics with real clients: requests sent by h2load are counted, the
# host label stays bounded, and the admin /metrics and a `metrics` route
# serve text that promtool accepts.
#   tests/e2e/metrics_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v h2load >/dev/null || { echo "SKIP: h2load not installed"; exit 0; }

admin_port=$(free_port)
port=$(free_port)
admin="127.0.0.1:$admin_port"
N=1500

cat >config.json <<EOF
{"admin":{"config":{"persist":false},"listen":"$admin"},"apps":{"http":{"http_port":$port,
  "metrics":{"per_host":true},
  "servers":{"web":{"listen":["127.0.0.1:$port"],"routes":[
    {"match":[{"path":["/metrics"]}],"handle":[{"handler":"metrics"}]},
    {"match":[{"host":["Named.Test"]}],"handle":[{"handler":"static_response","body":"named"}]},
    {"handle":[{"handler":"static_response","body":"hello"}]}]}}}}}
EOF
start srv run --config config.json
wait_http "http://127.0.0.1:$port/"
wait_http "http://$admin/metrics"

h2load -n "$N" -c 10 -m 10 "http://127.0.0.1:$port/" >h2load.txt 2>&1
grep -q "$N succeeded" h2load.txt || fail "h2load: $(grep -E 'requests:|status codes' h2load.txt)"
curl -s -o /dev/null -H 'Host: named.test' "http://127.0.0.1:$port/"
curl -s -o /dev/null -H 'Host: Made.Up' "http://127.0.0.1:$port/"

# The admin endpoint: text format even when OpenMetrics is asked for.
curl -s -D admin.head -o admin.txt -H 'Accept: application/openmetrics-text' "http://$admin/metrics"
grep -qi '^Content-Type: text/plain; version=0.0.4' admin.head || fail "admin content type: $(cat admin.head)"

# Under "_other": the first wait_http probe and the h2load requests (Host
# 127.0.0.1:port, which no host matcher names) and the made-up Host.
want=$((N + 2))
line="orvak_http_requests_total{handler=\"static_response\",host=\"_other\",server=\"web\"} $want"
grep -qF "$line" admin.txt || fail "want '$line', have: $(grep '^orvak_http_requests_total' admin.txt)"
grep -qF 'orvak_http_requests_total{handler="static_response",host="named.test",server="web"} 1' admin.txt ||
  fail "named host label: $(grep '^orvak_http_requests_total' admin.txt)"
grep -q 'host="made.up"' admin.txt && fail "a made-up Host got a label of its own"
grep -qF "orvak_http_request_duration_seconds_count{code=\"200\",handler=\"static_response\",host=\"_other\",method=\"GET\",server=\"web\"} $want" admin.txt ||
  fail "duration count: $(grep '^orvak_http_request_duration_seconds_count' admin.txt)"
grep -q '^orvak_metrics_scrapes_total{code="503"} 0' admin.txt || fail "scrape counter not pre-set"

# The metrics route: text, gzip when accepted, OpenMetrics when asked for.
curl -s --compressed -D route.head -o route.txt "http://127.0.0.1:$port/metrics"
grep -qi '^Content-Encoding: gzip' route.head || fail "no gzip: $(cat route.head)"
grep -q '^orvak_http_requests_total' route.txt || fail "route text: $(head -5 route.txt)"
curl -s -D om.head -o om.txt -H 'Accept: application/openmetrics-text; version=1.0.0' "http://127.0.0.1:$port/metrics"
grep -qi '^Content-Type: application/openmetrics-text' om.head || fail "openmetrics type: $(cat om.head)"
[[ $(tail -n 1 om.txt) == '# EOF' ]] || fail "openmetrics end: $(tail -n 2 om.txt)"
# The client's preference decides: OpenMetrics named at a lower quality gets text.
curl -s -D pref.head -o /dev/null -H 'Accept: application/openmetrics-text;q=0.2, text/plain;q=0.9' \
  "http://127.0.0.1:$port/metrics"
grep -qi '^Content-Type: text/plain; version=0.0.4' pref.head || fail "preferred text: $(cat pref.head)"

# Scrapes are counted per configuration: a reload starts them from zero.
grep -q '^orvak_metrics_scrapes_total{code="200"} [1-9]' <(curl -s "http://127.0.0.1:$port/metrics") ||
  fail "scrapes not counted before the reload"
sed 's/"body":"hello"/"body":"hello again"/' config.json >two.json
code=$(curl -s -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @two.json "http://$admin/load")
[[ $code == 200 ]] || fail "reload: $code $(cat load.out)"
[[ $(curl -s "http://127.0.0.1:$port/") == "hello again" ]] || fail "the new configuration is not in force"
curl -s -o after.txt "http://127.0.0.1:$port/metrics"
grep -q '^orvak_metrics_scrapes_total{code="200"} 0$' after.txt ||
  fail "scrapes carried across the reload: $(grep '^orvak_metrics_scrapes_total' after.txt)"
curl -s -o admin2.txt "http://$admin/metrics"
grep -q '^orvak_metrics_scrapes_total{code="200"} 1$' admin2.txt ||
  fail "the admin endpoint does not show the new configuration's scrapes: $(grep '^orvak_metrics_scrapes_total' admin2.txt)"

if command -v promtool >/dev/null; then
  for f in admin.txt route.txt; do
    promtool check metrics <"$f" >promtool.out 2>&1 || fail "promtool on $f: $(cat promtool.out)"
  done
else
  echo "promtool not installed (Debian package prometheus): exposition format not checked"
fi
echo PASS
