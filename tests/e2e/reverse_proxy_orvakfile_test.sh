#!/usr/bin/env bash
# Proxying written in an Orvakfile and from the command line, with nginx as
# the peer: reverse_proxy to nginx with header operations and a range of
# upstream ports, forward_auth with nginx as the authentication service
# (allowing and refusing by a header, copied fields that a client cannot
# forge), handle_response with copy_response, the warnings the adapter logs
# for lines that still work, and `orvak reverse-proxy` in front of nginx
# with its flag combinations and its flag errors.
#   tests/e2e/reverse_proxy_orvakfile_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

site_port=$(free_port)
up_port=$(free_port)
up2_port=$(free_port)
auth_port=$(free_port)
cmd_http_port=$(free_port)
cmd_hdr_port=$(free_port)
cmd_lb_port=$(free_port)
[[ -n $site_port && -n $up_port && -n $up2_port && -n $auth_port && -n $cmd_http_port && -n $cmd_hdr_port &&
	-n $cmd_lb_port ]] || fail "no free port"
# Two adjacent ports for a range upstream.
range_lo=$(free_ports 2)
[[ -n $range_lo ]] || fail "no free port pair"
range_hi=$((range_lo + 1))

start_nginx <<NGINX
	server {
		listen 127.0.0.1:$up_port;
		listen 127.0.0.1:$up2_port;
		listen 127.0.0.1:$range_lo;
		listen 127.0.0.1:$range_hi;
		location /fail { return 500 "upstream failed\n"; }
		location / {
			add_header X-Upstream-Port \$server_port;
			return 200 "app port=\$server_port host=[\$http_host] user=[\$http_x_user] role=[\$http_remote_role] custom=[\$http_x_custom] method=\$request_method uri=\$request_uri\n";
		}
	}
	server {
		listen 127.0.0.1:$auth_port;
		location /auth {
			if (\$http_x_token = "good") {
				add_header X-Auth-User alice;
				add_header Remote-Role admin;
				return 200 "";
			}
			# Allowed, but without any identity fields.
			if (\$http_x_token = "quiet") {
				return 200 "";
			}
			add_header X-Seen "m=\$request_method fm=\$http_x_forwarded_method fu=\$http_x_forwarded_uri u=\$request_uri len=[\$http_content_length]" always;
			return 401 "denied\n";
		}
	}
NGINX

cat >Orvakfile <<EOF
http://127.0.0.1:$site_port {
	bind 127.0.0.1
	handle /open/* {
		reverse_proxy 127.0.0.1:$range_lo-$range_hi {
			lb_policy round_robin
			header_up X-Custom "from-orvak"
			header_down -X-Upstream-Port
			header_down X-Proxied yes
		}
	}
	handle /replace/* {
		reverse_proxy http://127.0.0.1:$up_port {
			@failed status 5xx
			handle_response @failed {
				copy_response 503
			}
			rewrite /fail
		}
	}
	handle {
		forward_auth 127.0.0.1:$auth_port {
			uri /auth?orig={path}
			copy_headers X-Auth-User>X-User Remote-Role
		}
		reverse_proxy 127.0.0.1:$up_port
	}
}
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$site_port/"
wait_http "http://127.0.0.1:$up_port/"

# --- reverse_proxy to nginx: both ports of the range in turn, header_up
# reaches nginx, header_down edits the response.
for i in 1 2; do
  curl -s -D "open$i.h" -o "open$i.b" "http://127.0.0.1:$site_port/open/x" || fail "open request $i"
  grep -q "^app port=[0-9]* host=\[127.0.0.1:$site_port\] .*custom=\[from-orvak\] method=GET uri=/open/x" "open$i.b" ||
    fail "open $i: $(cat "open$i.b")"
  grep -qi '^X-Proxied: yes' "open$i.h" || fail "open $i: no X-Proxied in $(cat "open$i.h")"
  grep -qi '^X-Upstream-Port' "open$i.h" && fail "open $i: X-Upstream-Port not deleted"
done
ports=$(sed -n 's/^app port=\([0-9]*\).*/\1/p' open1.b open2.b | sort | tr '\n' ' ')
[[ $ports == "$range_lo $range_hi " ]] || fail "round robin over the range reached: $ports"

# --- handle_response with copy_response: nginx's 500 goes out as 503 with
# nginx's body.
got=$(curl -s -w ' %{http_code}' "http://127.0.0.1:$site_port/replace/x")
[[ $got == $'upstream failed\n 503' ]] || fail "replace: $got"

# --- forward_auth: nginx allows by the token and supplies the identity.
got=$(curl -s -w '%{http_code}' -H 'X-Token: good' "http://127.0.0.1:$site_port/private?a=1")
[[ $got == "app port=$up_port host=[127.0.0.1:$site_port] user=[alice] role=[admin] custom=[] method=GET uri=/private?a=1"$'\n'200 ]] ||
  fail "allowed: $got"

# A client cannot forge the copied fields: the service gave none, so the
# request arrives without them.
got=$(curl -s -H 'X-Token: quiet' -H 'X-User: mallory' -H 'Remote-Role: root' "http://127.0.0.1:$site_port/private")
[[ $got == *"user=[] role=[]"* ]] || fail "forged fields passed: $got"

# Refused: the service's 401 and body reach the client, the upstream never
# runs. The service saw a GET without a body at the rewritten URI, with the
# client's method and URI in the forwarding fields.
curl -s -D denied.h -o denied.b -X POST --data 'secret=1' "http://127.0.0.1:$site_port/private/doc?x=2" ||
  fail "denied request"
head -1 denied.h | grep -q ' 401' || fail "denied: $(cat denied.h)"
[[ $(cat denied.b) == denied ]] || fail "denied body: $(cat denied.b)"
grep -qi '^X-Seen: m=GET fm=POST fu=/private/doc?x=2 u=/auth?orig=%2Fprivate%2Fdoc len=\[\]' denied.h ||
  fail "what the service saw: $(grep -i x-seen denied.h)"

# --- the reverse-proxy command.
# Plain HTTP: the scheme turns automatic HTTPS off; the Host is the client's.
start cmd_http reverse-proxy --from "http://127.0.0.1:$cmd_http_port" --to "127.0.0.1:$up_port"
cmd_http_pid=$pid
wait_http "http://127.0.0.1:$cmd_http_port/"
got=$(curl -s "http://127.0.0.1:$cmd_http_port/a?b=c")
[[ $got == "app port=$up_port host=[127.0.0.1:$cmd_http_port] "*"uri=/a?b=c" ]] || fail "command http: $got"
wait_log cmd_http '"msg":"orvak proxying"'
grep -F '"msg":"orvak proxying"' "$WORK/cmd_http.log" |
  grep -qF "\"from\":\"http://127.0.0.1:$cmd_http_port\",\"to\":[\"127.0.0.1:$up_port\"]" ||
  fail "command http log: $(cat "$WORK/cmd_http.log")"
grep -qF 'using default load balancing policy' "$WORK/cmd_http.log" && fail "one upstream logged a policy"
grep -qF '"level":"debug"' "$WORK/cmd_http.log" && fail "debug entries without --debug"

# The Host becomes the upstream's (over a Host given with -H), headers go
# both ways, the access log and debug entries are on. (Certificates for a
# host's HTTPS come from automatic HTTPS, checked with the configuration in
# the unit tests.)
start cmd_hdr reverse-proxy --from "http://127.0.0.1:$cmd_hdr_port" --to "127.0.0.1:$up_port" --disable-redirects \
  --change-host-header -H "Host: ignored" -H "x-custom: up" -d "X-Down: yes" --access-log --debug
cmd_hdr_pid=$pid
wait_http "http://127.0.0.1:$cmd_hdr_port/"
curl -s -D hdr.h -o hdr.b "http://127.0.0.1:$cmd_hdr_port/t" || fail "command headers request"
[[ $(cat hdr.b) == "app port=$up_port host=[127.0.0.1:$up_port] "*"custom=[up] method=GET uri=/t" ]] ||
  fail "command headers: $(cat hdr.b)"
grep -qi '^X-Down: yes' hdr.h || fail "command headers: no X-Down in $(cat hdr.h)"
wait_log cmd_hdr '"logger":"http.log.access'
grep -qF '"level":"debug"' "$WORK/cmd_hdr.log" || fail "no debug entries with --debug"
grep -qF '"logger":"http.log.access' "$WORK/cmd_http.log" && fail "access log without --access-log"

# Several upstreams, given split at commas: the random policy, logged.
start cmd_lb reverse-proxy --from ":$cmd_lb_port" --to "127.0.0.1:$up_port,127.0.0.1:$up2_port"
cmd_lb_pid=$pid
wait_http "http://127.0.0.1:$cmd_lb_port/"
seen=""
for i in $(seq 1 40); do
  seen+=$(curl -s "http://127.0.0.1:$cmd_lb_port/" | sed -n 's/^app port=\([0-9]*\).*/\1 /p')
done
[[ $seen == *"$up_port "* && $seen == *"$up2_port "* ]] || fail "random policy reached only: $seen"
wait_log cmd_lb '"policy":"random"'
grep -F '"msg":"orvak proxying"' "$WORK/cmd_lb.log" |
  grep -qF "\"to\":[\"127.0.0.1:$up_port\",\"127.0.0.1:$up2_port\"]" || fail "command lb log: $(cat "$WORK/cmd_lb.log")"

for p in "$cmd_http_pid" "$cmd_hdr_pid" "$cmd_lb_pid"; do
  kill -INT "$p"
  wait_exit "$p"
done

# Lines that still work but say so: the adapter logs each warning once.
cat >Warned <<'EOF'
:8080 {
	reverse_proxy localhost:9000 {
		header_up Host {hostport}
		header_up X-Forwarded-Proto {scheme}
		health_path /old
		transport http {
			forward_proxy_url http://proxy.internal:3128
			tls_trusted_ca_certs /ca.pem
		}
	}
}
EOF
"$ORVAK" adapt --config Warned --adapter orvakfile >warned.json 2>warned.log || fail "adapt with warnings: $(cat warned.log)"
warnings=(
  "\"logger\":\"orvakfile\",\"msg\":\"Unnecessary header_up Host: the reverse proxy's default behavior is to pass headers to the upstream\""
  "\"msg\":\"Unnecessary header_up X-Forwarded-Proto: "
  "\"logger\":\"config.adapter.orvakfile\",\"msg\":\"the 'health_path' subdirective is deprecated, please use 'health_uri' instead!\""
  "\"msg\":\"The 'forward_proxy_url' field is deprecated. Use 'network_proxy <url>' instead.\""
  "\"msg\":\"The 'tls_trusted_ca_certs' field is deprecated. Use the 'tls_trust_pool' field instead.\""
)
for w in "${warnings[@]}"; do
  [[ $(grep -cF -- "$w" warned.log) == 1 ]] || fail "adapt: not once '$w' in $(cat warned.log)"
done
grep -qF '"Host":["{http.request.hostport}"]' warned.json || fail "the warned header_up was dropped: $(cat warned.json)"

# Bad flags end the command with status 1 and the message, before it serves.
bad_cases=(
  "--from :1|--to is required"
  "--from app/api --to b|paths are not allowed: app/api"
  "--to b:80 -H NoColon|header-up 0: invalid format \"NoColon\" (expecting \"Field: value\")"
  "--to host:{env.PORT}|invalid upstream address host:{env.PORT}"
)
for c in "${bad_cases[@]}"; do
  # shellcheck disable=SC2086
  "$ORVAK" reverse-proxy ${c%%|*} >bad.out 2>bad.log </dev/null
  status=$?
  [[ $status == 1 ]] || fail "reverse-proxy ${c%%|*}: status $status"
  grep -qF -- "${c#*|}" bad.log || fail "reverse-proxy ${c%%|*}: no '${c#*|}' in $(cat bad.log)"
done

echo PASS
