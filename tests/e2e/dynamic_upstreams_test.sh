#!/usr/bin/env bash
# Dynamic upstreams from dnsmasq's SRV and A records, with nginx as the
# upstreams: each source picks the records' upstreams, a lookup is reused
# within its refresh interval, a changed record is seen once it has passed,
# and with the DNS server gone an SRV source with a grace period keeps its
# last answer while the others fall back to the static upstream. A multi
# source skips its failing part; the admin endpoint lists the dynamic hosts.
#   tests/e2e/dynamic_upstreams_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v dnsmasq >/dev/null || fail "dnsmasq is not installed"

admin_port=$(free_port)
site_port=$(free_port)
dns_port=$(free_port)
up1=$(free_port)
up2=$(free_port)
a_port=$(free_port)
static_port=$(free_port)
[[ -n $admin_port && -n $site_port && -n $dns_port && -n $up1 && -n $up2 && -n $a_port && -n $static_port ]] ||
	fail "no free port"
[[ $(printf '%s\n' "$admin_port" "$site_port" "$dns_port" "$up1" "$up2" "$a_port" "$static_port" | sort -u | wc -l) == 7 ]] ||
	fail "ports repeat"

start_nginx <<NGINX
	server {
		listen 127.0.0.1:$up1;
		listen 127.0.0.1:$up2;
		location / { return 200 "srv \$server_port\n"; }
	}
	server {
		listen 127.0.0.1:$a_port;
		listen 127.0.0.2:$a_port;
		location / { return 200 "a \$server_addr\n"; }
	}
	server {
		listen 127.0.0.1:$static_port;
		location / { return 200 "static\n"; }
	}
NGINX

# start_dnsmasq SRV-PORT A-ADDRESS: dnsmasq on dns_port with these records;
# leaves its PID in $dns_pid. Queries are logged to dnsmasq-queries.log.
start_dnsmasq() {
	mkdir -p "$WORK/dns"
	cat >"$WORK/dns/dnsmasq.conf" <<CONF
log-queries
log-facility=$WORK/dnsmasq-queries.log
srv-host=_http._tcp.svc.test,localhost,$1,10,10
srv-host=_http._tcp.ng.test,localhost,$1,10,10
srv-host=_http._tcp.multi.test,localhost,$up1,10,10
host-record=app.test,$2
CONF
	dnsmasq -k -C "$WORK/dns/dnsmasq.conf" -p "$dns_port" --listen-address=127.0.0.1 --bind-interfaces --no-resolv \
		--no-hosts --pid-file="$WORK/dns/pid" 2>"$WORK/dnsmasq.log" &
	dns_pid=$!
	STARTED+=("$dns_pid")
	local deadline=$((SECONDS + 10))
	until /usr/bin/python3 - "$dns_port" <<'PY' 2>/dev/null; do
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
# A query for app.test A; any answer will do.
s.sendto(bytes.fromhex("1234010000010000000000000361707004746573740000010001"), ("127.0.0.1", int(sys.argv[1])))
s.recv(512)
PY
		((SECONDS < deadline)) || fail "dnsmasq does not answer"
		sleep 0.1
	done
}

stop_dnsmasq() {
	kill "$dns_pid" 2>/dev/null
	wait_exit "$dns_pid"
}

srv_queries() { grep -c "query\[SRV\] $1 from" "$WORK/dnsmasq-queries.log"; }

start_dnsmasq "$up1" 127.0.0.1

cat >Orvakfile <<EOF
{
	admin 127.0.0.1:$admin_port
}
http://127.0.0.1:$site_port {
	handle /srv {
		reverse_proxy 127.0.0.1:$static_port {
			dynamic srv svc.test {
				service http
				proto tcp
				refresh 2s
				grace_period 1m
				resolvers 127.0.0.1:$dns_port
			}
		}
	}
	handle /nograce {
		reverse_proxy 127.0.0.1:$static_port {
			dynamic srv _http._tcp.ng.test {
				refresh 2s
				resolvers udp/127.0.0.1:$dns_port
			}
		}
	}
	handle /a {
		reverse_proxy 127.0.0.1:$static_port {
			dynamic a app.test $a_port {
				refresh 2s
				versions ipv4
				resolvers tcp/127.0.0.1:$dns_port
			}
		}
	}
	handle /multi {
		reverse_proxy 127.0.0.1:$static_port {
			dynamic multi {
				a missing.test 80 {
					resolvers 127.0.0.1:$dns_port
				}
				srv multi.test {
					service http
					proto tcp
					resolvers 127.0.0.1:$dns_port
				}
			}
		}
	}
}
EOF
start site run --config Orvakfile
wait_http "http://127.0.0.1:$site_port/"

# expect PATH BODY: the answer to PATH is BODY.
expect() {
	local got
	got=$(curl -s --max-time 10 "http://127.0.0.1:$site_port$1")
	[[ $got == "$2" ]] || fail "$1: '$got', want '$2'"
}
# eventually PATH BODY: within 10 s the answer to PATH becomes BODY.
eventually() {
	local deadline=$((SECONDS + 10)) got
	while ((SECONDS < deadline)); do
		got=$(curl -s --max-time 10 "http://127.0.0.1:$site_port$1")
		[[ $got == "$2" ]] && return 0
		sleep 0.2
	done
	fail "$1: still '$got', want '$2'"
}

# Each source picks its records' upstreams.
expect /srv "srv $up1"
expect /nograce "srv $up1"
expect /a "a 127.0.0.1"
expect /multi "srv $up1"
wait_log site "upstream source returned error"

# One lookup serves the requests within the refresh interval; the first
# request after it looks up again, once.
sleep 2.2
before=$(srv_queries _http._tcp.svc.test)
for _ in 1 2 3 4 5; do expect /srv "srv $up1"; done
after=$(srv_queries _http._tcp.svc.test)
((after == before + 1)) || fail "SRV lookups for 5 requests after the refresh interval: $((after - before)), want 1"

# Changed records are seen once the refresh interval has passed.
stop_dnsmasq
start_dnsmasq "$up2" 127.0.0.2
eventually /srv "srv $up2"
eventually /nograce "srv $up2"
eventually /a "a 127.0.0.2"

# The dynamic hosts are listed by the admin endpoint.
curl -s "http://127.0.0.1:$admin_port/reverse_proxy/upstreams" >upstreams.json
grep -qF "\"address\":\"localhost.:$up2\"" upstreams.json || fail "no dynamic host in $(cat upstreams.json)"
grep -qF "\"address\":\"127.0.0.2:$a_port\"" upstreams.json || fail "no dynamic A host in $(cat upstreams.json)"

# With the DNS server gone, the SRV source with a grace period keeps its
# last answer past the refresh interval; the others fall back.
stop_dnsmasq
sleep 2.2
expect /srv "srv $up2"
expect /nograce static
expect /a static
wait_log site "SRV lookup failed; using previously cached"
wait_log site "failed getting dynamic upstreams; falling back to static upstreams"
sleep 2.2
expect /srv "srv $up2"

echo PASS
