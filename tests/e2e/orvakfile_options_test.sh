#!/usr/bin/env bash
# Global options of an Orvakfile run with `orvak run`: `servers` settings
# (timeouts, protocols, trusted proxies), the `log` option and a site's own
# log, `log_skip` and an `order` change answer and log as the adapted JSON
# says.
#   tests/e2e/orvakfile_options_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v jq >/dev/null || { echo "SKIP: no jq"; exit 0; }

port=$(free_port)
[[ -n $port ]] || fail "no free port"

cat >Orvakfile <<EOF
{
	admin off
	persist_config off
	order respond before redir
	servers 127.0.0.1:$port {
		timeouts {
			read_header 5s
			idle 30s
		}
		protocols h1 h2c
		trusted_proxies static 127.0.0.1/32
		client_ip_headers X-Forwarded-For
	}
	log {
		output stderr
		format json
		level INFO
	}
}

http://127.0.0.1:$port {
	bind 127.0.0.1
	log {
		output stdout
		format json
	}
	log_skip /health
	redir /moved /elsewhere
	respond /moved "responded first"
	respond /health "healthy"
	respond "client {http.vars.client_ip}"
}
EOF

# The adapted JSON holds what the answers below rely on.
"$ORVAK" adapt --config Orvakfile >adapted.json 2>adapt.log || fail "adapt: $(cat adapt.log)"
jq -e --arg listen "127.0.0.1:$port" '
  (.apps.http.servers | length) == 1 and
  (.apps.http.servers.srv0 | .listen == [$listen] and
     .read_header_timeout == 5000000000 and .idle_timeout == 30000000000 and
     .protocols == ["h1", "h2c"] and
     .trusted_proxies == {"ranges": ["127.0.0.1/32"], "source": "static"} and
     .client_ip_headers == ["X-Forwarded-For"] and
     .logs.logger_names["127.0.0.1"] == ["log0"]) and
  .logging.logs.default.level == "INFO" and
  .logging.logs.default.exclude == ["http.log.access.log0"] and
  .logging.logs.log0.include == ["http.log.access.log0"] and
  .admin.disabled == true and .admin.config.persist == false
' adapted.json >/dev/null || fail "adapted JSON: $(cat adapted.json)"

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/health"
url="http://127.0.0.1:$port"

# path | curl options | status | body
cases=(
  "/moved||200|responded first"
  "/||200|client 127.0.0.1"
  "/xff|-H X-Forwarded-For:203.0.113.7|200|client 203.0.113.7"
  "/h2c|--http2-prior-knowledge|200|client 127.0.0.1"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path opts want_code want_body <<<"$c"
  # shellcheck disable=SC2086
  code=$(curl -s -o body.txt -w '%{http_code} %{http_version}' $opts "$url$path")
  [[ ${code% *} == "$want_code" && $(cat body.txt) == "$want_body" ]] ||
    fail "$path: $code '$(cat body.txt)', want $want_code '$want_body'"
  [[ $path != /h2c || ${code#* } == 2 ]] || fail "/h2c: HTTP version ${code#* }, want 2"
done
curl -s -o /dev/null "$url/last" || fail "curl last"

# The site's log gets every access but the skipped one, and only once; the
# default log (JSON on stderr) gets none of them.
deadline=$((SECONDS + 20))
until grep -q '"uri":"/last"' site.out; do
  ((SECONDS < deadline)) || fail "no access entry for /last"
  sleep 0.1
done
jq -e . site.out >/dev/null || fail "a site log line is not JSON: $(cat site.out)"
jq -c 'select(.logger=="http.log.access.log0")' site.out >access.jsonl
uris=$(jq -r '.request.uri' access.jsonl | sort | tr '\n' ' ')
[[ $uris == "/ /h2c /last /moved /xff " ]] || fail "access entries for: $uris"
grep -q '"logger":"http.log.access' site.log && fail "access entries reached the default log: $(cat site.log)"
grep -q '"level":"info"' site.log || fail "default log is not JSON at info: $(cat site.log)"

kill -INT "$pid"
wait_exit "$pid" 20
[[ $status -eq 0 ]] || fail "exit status after an interrupt: $status"

echo PASS
