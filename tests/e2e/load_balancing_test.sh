#!/usr/bin/env bash
# Load balancing over four nginx upstreams on loopback (each answers with
# its port; its /health fails while a file says it is down): the round-robin
# and weighted sequences, the random spread, hashing that keeps its keys
# when another upstream goes, sticky cookies, active probes taking an
# upstream out and back with their events, passive failures forgotten after
# fail_duration (and not at a reload), the /reverse_proxy/upstreams admin
# endpoint and the upstreams_healthy gauge.
#   tests/e2e/load_balancing_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
port=$(free_port)
closed_port=$(free_port)
ups=()
for i in 0 1 2 3; do ups+=("$(free_port)"); done
[[ -n $admin_port && -n $port && -n $closed_port && -n ${ups[3]} ]] || fail "no free port"
[[ $(printf '%s\n' "$admin_port" "$port" "$closed_port" "${ups[@]}" | sort -u | wc -l) == 7 ]] || fail "ports repeat"

# The upstreams, each answering with its port; its health location is down
# while the file down-PORT exists.
nginx_servers() {
	local p
	for p in "${ups[@]}"; do
		cat <<NGINX
	server {
		listen 127.0.0.1:$p;
		location /health { if (-f $WORK/down-$p) { return 503 "down"; } return 200 "ok"; }
		location / { return 200 "\$server_port"; }
	}
NGINX
	done
}
start_nginx < <(nginx_servers)

# upstreams HOST N...: the JSON list of those upstreams of ups.
upstreams() {
	local host=$1 out="" i
	shift
	for i in "$@"; do out+="${out:+,}{\"dial\":\"$host:${ups[$i]}\"}"; done
	echo "[$out]"
}
# route PATH POLICY-JSON UPSTREAMS [EXTRA]
route() {
	printf '{"match":[{"path":["%s*"]}],"terminal":true,"handle":[{"handler":"reverse_proxy","load_balancing":{"selection_policy":%s},"upstreams":%s%s}]}' \
		"$1" "$2" "$3" "${4:-}"
}
all3=$(upstreams 127.0.0.1 0 1 2)
active=',"health_checks":{"active":{"uri":"/health?probe=1","interval":"200ms","timeout":"1s","passes":2,"fails":2}}'
routes=(
	"$(route /rr '{"policy":"round_robin"}' "$all3")"
	"$(route /wrr '{"policy":"weighted_round_robin","weights":[3,1]}' "$(upstreams 127.0.0.1 0 1)")"
	"$(route /random '{"policy":"random"}' "$all3")"
	"$(route /choose '{"policy":"random_choose","choose":2}' "$all3")"
	"$(route /least '{"policy":"least_conn"}' "$all3")"
	"$(route /first '{"policy":"first"}' "$all3")"
	"$(route /uri '{"policy":"uri_hash"}' "$all3")"
	"$(route /query '{"policy":"query","key":"user","fallback":{"policy":"first"}}' "$all3")"
	"$(route /header '{"policy":"header","field":"X-User","fallback":{"policy":"first"}}' "$all3")"
	"$(route /cookie '{"policy":"cookie","secret":"not-logged-secret","max_age":"90m","fallback":{"policy":"round_robin"}}' "$all3")"
	# Dial texts of their own for the probed upstreams: the gauge is by dial
	# text, and no other handler's healthy upstreams may write the same series.
	"$(route /ip '{"policy":"ip_hash"}' "$(upstreams tcp/127.0.0.1 0 1 2 3)" "$active")"
	"$(route /passive '{"policy":"round_robin"}' "[{\"dial\":\"127.0.0.1:$closed_port\"},{\"dial\":\"127.0.0.1:${ups[0]}\"}]" \
		',"health_checks":{"passive":{"fail_duration":"2s","max_fails":1}}')"
)
cat >config.json <<JSON
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "logging":{"logs":{"default":{"level":"DEBUG","writer":{"output":"file","filename":"$WORK/srv.jsonl"}}}},
 "apps":{"http":{"servers":{"lb":{"listen":["127.0.0.1:$port"],"automatic_https":{"disable":true},
   "routes":[$(IFS=,; echo "${routes[*]}")]}}}}}
JSON

start srv run --config config.json
for p in "${ups[@]}"; do wait_http "http://127.0.0.1:$p/"; done
wait_http "http://127.0.0.1:$port/first"
site="http://127.0.0.1:$port"
admin="http://127.0.0.1:$admin_port"

# seq PATH N: the ports that N requests in a row got, as indexes into ups.
seq_of() {
	local out="" i got j
	for ((i = 0; i < $2; i++)); do
		got=$(curl -s "$site$1")
		for j in 0 1 2 3; do [[ $got == "${ups[$j]}" ]] && break; done
		[[ $got == "${ups[$j]}" ]] || j=x
		out+="$j"
	done
	echo "$out"
}

# Round robin starts at the second upstream; weights 3 1 give 3 in 4 to the
# first.
[[ $(seq_of /rr 6) == 120120 ]] || fail "round_robin sequence: $(seq_of /rr 6)"
[[ $(seq_of /wrr 8) == 00100010 ]] || fail "weighted_round_robin sequence"
[[ $(seq_of /first 3) == 000 ]] || fail "first"

# The random ones spread evenly: each of three near a third of 300 (within
# about 4.9 standard deviations, so a fair draw fails once in a million
# runs, while a policy that favours one upstream fails at once).
for path in /random /choose /least; do
	counts=$(seq_of "$path" 300 | fold -w1 | sort | uniq -c | awk '{print $2 "=" $1}' | tr '\n' ' ')
	for i in 0 1 2; do
		n=$(sed -n "s/.*\b$i=\([0-9]*\).*/\1/p" <<<"$counts")
		((${n:-0} > 60 && ${n:-0} < 140)) || fail "$path spread: $counts"
	done
done

# Hashes: one key, one upstream; a missing key goes to the fallback (first).
for path in "/uri/a?x=1" "/uri/b" "/query?user=ann&user=bob"; do
	s=$(seq_of "$path" 5)
	[[ $s =~ ^(0{5}|1{5}|2{5})$ ]] || fail "$path not stable: $s"
done
[[ $(seq_of "/query?other=1" 3) == 000 ]] || fail "query fallback"
for u in u1 u2 u3 u4 u5 u6 u7 u8; do
	s=$(for i in 1 2 3; do curl -s -H "X-User: $u" "$site/header"; echo; done | sort -u | wc -l)
	[[ $s == 1 ]] || fail "header hash of $u not stable"
done

# Sticky cookie: set once, then followed without being set again.
curl -s -D c1.head -o c1.body "$site/cookie"
tr -d '\r' <c1.head >c1.lf
cookie=$(sed -n 's/^Set-Cookie: lb=\([0-9a-f]\{64\}\); Path=\/; Max-Age=5400$/\1/p' c1.lf)
[[ -n $cookie ]] || fail "no sticky cookie: $(cat c1.lf)"
for i in 1 2 3 4; do
	curl -s -D c2.head -o c2.body -H "Cookie: lb=$cookie" "$site/cookie"
	[[ $(cat c2.body) == "$(cat c1.body)" ]] || fail "cookie not followed: $(cat c2.body) vs $(cat c1.body)"
	grep -qi '^Set-Cookie' c2.head && fail "cookie set again: $(cat c2.head)"
done

# ip_hash from many loopback sources; then an upstream probed down takes
# only the sources it held elsewhere.
ip_of() { curl -s --interface "$1" "$site/ip"; }
declare -A before
for n in $(seq 2 40); do before[$n]=$(ip_of "127.0.0.$n"); done
[[ $(printf '%s\n' "${before[@]}" | sort -u | wc -l) -ge 3 ]] || fail "ip_hash uses too few upstreams: ${before[*]}"
victim=${before[2]}
touch "$WORK/down-$victim"
deadline=$((SECONDS + 15))
until grep -q '"msg":"event".*"name":"unhealthy".*'"127.0.0.1:$victim" srv.jsonl 2>/dev/null; do
	((SECONDS < deadline)) || fail "no unhealthy event for $victim"
	sleep 0.1
done
for n in $(seq 2 40); do
	now=$(ip_of "127.0.0.$n")
	if [[ ${before[$n]} == "$victim" ]]; then
		[[ $now != "$victim" ]] || fail "127.0.0.$n still goes to the unhealthy $victim"
	else
		[[ $now == "${before[$n]}" ]] || fail "127.0.0.$n moved from ${before[$n]} to $now"
	fi
done
grep -q '"msg":"event","name":"unhealthy","id":"[^"]*","origin":"http.handlers.reverse_proxy","data":{"host":"127.0.0.1:'"$victim"'"}' \
	srv.jsonl || fail "the unhealthy event: $(grep '"msg":"event"' srv.jsonl)"
grep -q '"msg":"status code out of tolerances","status_code":503,"host":"127.0.0.1:'"$victim"'"' srv.jsonl ||
	fail "the failed probe was not logged"

# The gauge shows it (updated every 10 s), and passes promtool.
deadline=$((SECONDS + 15))
until curl -s "$admin/metrics" | grep -q "^orvak_reverse_proxy_upstreams_healthy{upstream=\"tcp/127.0.0.1:$victim\"} 0"; do
	((SECONDS < deadline)) || fail "gauge: $(curl -s "$admin/metrics" | grep upstreams_healthy)"
	sleep 0.5
done
curl -s "$admin/metrics" | grep -E '^(# (HELP|TYPE) )?orvak_reverse_proxy_upstreams_healthy' >gauge.txt
grep -q '^# HELP orvak_reverse_proxy_upstreams_healthy Health status of reverse proxy upstreams.$' gauge.txt ||
	fail "gauge help: $(cat gauge.txt)"
grep -q "^orvak_reverse_proxy_upstreams_healthy{upstream=\"127.0.0.1:${ups[1]}\"} 1$" gauge.txt ||
	fail "gauge of a healthy upstream: $(cat gauge.txt)"
promtool check metrics <gauge.txt >promtool.log 2>&1 || fail "promtool: $(cat promtool.log)"

# Healthy again after two passed probes: its sources come back.
rm -f "$WORK/down-$victim"
deadline=$((SECONDS + 15))
until grep -q '"msg":"host is up","host":"127.0.0.1:'"$victim"'"' srv.jsonl 2>/dev/null &&
	grep -q '"msg":"event".*"name":"healthy".*'"127.0.0.1:$victim" srv.jsonl; do
	((SECONDS < deadline)) || fail "no healthy event for $victim"
	sleep 0.1
done
[[ $(ip_of 127.0.0.2) == "$victim" ]] || fail "127.0.0.2 did not come back to $victim"

# Passive: a failed attempt at the closed port counts, also across a reload
# (the new configuration passes the closed upstream over), and 3 s after
# the failure it is forgotten.
[[ $(curl -s "$site/passive") == "${ups[0]}" ]] || fail "passive: first request"
code=$(curl -s -o /dev/null -w '%{http_code}' "$site/passive")
[[ $code == 502 ]] || fail "passive: the closed port gave $code"
failed_at=$SECONDS
list=$(curl -s "$admin/reverse_proxy/upstreams")
[[ $(jq -r ".[] | select(.address == \"127.0.0.1:$closed_port\") | .fails" <<<"$list") == 1 ]] ||
	fail "upstreams list after a failure: $list"
jq '.apps.http.servers.lb.routes |= [{"match":[{"path":["/reloaded"]}],"handle":[{"handler":"static_response","body":"new"}]}] + .' \
	config.json >config2.json
code=$(curl -s -o reload.out -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @config2.json "$admin/load")
[[ $code == 200 ]] || fail "reload: $code $(cat reload.out)"
[[ $(curl -s "$site/reloaded") == new ]] || fail "the reload did not take"
list=$(curl -s "$admin/reverse_proxy/upstreams")
[[ $(jq -r ".[] | select(.address == \"127.0.0.1:$closed_port\") | .fails" <<<"$list") == 1 ]] ||
	fail "the failure was forgotten at the reload: $list"
for i in 1 2 3; do [[ $(curl -s "$site/passive") == "${ups[0]}" ]] || fail "passive: the failed upstream was chosen"; done
((SECONDS - failed_at < 3)) || fail "the checks took too long to prove anything"
sleep 3.5
list=$(curl -s "$admin/reverse_proxy/upstreams")
[[ $(jq -r ".[] | select(.address == \"127.0.0.1:$closed_port\") | .fails" <<<"$list") == 0 ]] ||
	fail "failure not forgotten: $list"

# The list holds every configured address once, with its counters.
jq -e 'type == "array" and all(.[]; (.address | type == "string") and (.num_requests | type == "number") and (.fails | type == "number"))' \
	<<<"$list" >/dev/null || fail "upstreams list shape: $list"
for p in "${ups[@]}"; do
	[[ $(jq "[.[] | select(.address == \"tcp/127.0.0.1:$p\")] | length" <<<"$list") == 1 ]] || fail "tcp/127.0.0.1:$p listed: $list"
done
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$admin/reverse_proxy/upstreams")
[[ $code == 405 ]] || fail "POST to the upstreams list: $code"

grep -q 'not-logged-secret' srv.jsonl srv.log && fail "the cookie secret was logged"
echo PASS
