#!/usr/bin/env bash
# Client addresses through trusted proxies, with curl sending X-Forwarded-For:
# the same routes (client_ip, remote_ip, vars and vars_regexp matchers, the
# vars handler) on a server without trusted proxies, one with the leftmost
# rule, one with the strict rightmost-untrusted rule, and one on a Unix
# socket whose peers are trusted. Each case checks which route answered.
#   tests/e2e/client_ip_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

admin_port=$(free_port)
none_port=$(free_port)
lax_port=$(free_port)
strict_port=$(free_port)
sock="$WORK/orvak.sock"

# The members of a route that answers with body $1 and ends the list.
respond() { printf '"handle":[{"handler":"static_response","body":"%s"}],"terminal":true' "$1"; }

# The routes every server has, in order: the first sets variables for the
# routes after it. Keys of a vars matcher are alternatives, and the number
# 1000000 reads 1e+06 there, so the hops route answers only to X-Hops: yes.
routes='[
  {"handle":[{"handler":"vars","who":"{http.request.header.X-Who}","hops":1000000}]},
  {"match":[{"vars":{"who":["admin","root"]}}],'"$(respond 'admin {http.vars.who}')"'},
  {"match":[{"vars":{"hops":["1000000"],"{http.request.header.X-Hops}":["yes"]}}],'"$(respond 'hops')"'},
  {"match":[{"client_ip":{"ranges":["203.0.113.0/24"]}}],'"$(respond 'client-net {http.vars.client_ip}')"'},
  {"match":[{"vars_regexp":{"client_ip":{"name":"c","pattern":"^198\\.51\\.100\\.(\\d+)$"}}}],'"$(respond 'tail {http.regexp.c.1}')"'},
  {"match":[{"client_ip":{"ranges":["2001:db8::/32"]}}],'"$(respond 'v6 {http.vars.client_ip}')"'},
  {"match":[{"remote_ip":{"ranges":["127.0.0.1"]},"vars":{"client_ip":["127.0.0.1"]}}],'"$(respond 'peer {http.vars.client_ip} {http.vars.trusted_proxy}')"'},
  {"match":[{"remote_ip":{"ranges":["127.0.0.1"]}}],'"$(respond 'remote {http.vars.client_ip} {http.vars.trusted_proxy}')"'},
  {'"$(respond 'other [{http.vars.client_ip}] {http.vars.trusted_proxy}')"'}
]'
trusted='{"source":"static","ranges":["127.0.0.0/8","10.0.0.0/8"]}'

cat >config.json <<EOF
{"admin":{"config":{"persist":false},"listen":"127.0.0.1:$admin_port"},
 "apps":{"http":{"servers":{
  "none":{"listen":["127.0.0.1:$none_port"],"automatic_https":{"disable":true},"routes":$routes},
  "lax":{"listen":["127.0.0.1:$lax_port"],"automatic_https":{"disable":true},"routes":$routes,
    "trusted_proxies":$trusted},
  "strict":{"listen":["127.0.0.1:$strict_port"],"automatic_https":{"disable":true},"routes":$routes,
    "trusted_proxies":$trusted,"trusted_proxies_strict":1,"client_ip_headers":["X-Real-IP","X-Forwarded-For"]},
  "unix":{"listen":["unix/$sock"],"automatic_https":{"disable":true},"routes":$routes,
    "trusted_proxies_unix":true}
 }}}}
EOF

start srv run --config config.json
wait_http "http://127.0.0.1:$none_port/"
wait_http "http://127.0.0.1:$lax_port/"
wait_http "http://127.0.0.1:$strict_port/"
wait_http --unix-socket "$sock" "http://localhost/"

# server | X-Forwarded-For (- for none) | other header (- for none) | expected body
cases=(
  "none|203.0.113.7|-|peer 127.0.0.1 false"
  "lax|203.0.113.7|-|client-net 203.0.113.7"
  "lax|203.0.113.7, 10.0.0.1|-|client-net 203.0.113.7"
  "lax|bogus, 198.51.100.9, 10.0.0.1|-|tail 9"
  "lax|[2001:db8::5]:443|-|v6 2001:db8::5"
  "lax|bogus|-|peer 127.0.0.1 true"
  "lax|10.0.0.3|-|remote 10.0.0.3 true"
  "lax|-|X-Who: admin|admin admin"
  "lax|-|X-Hops: yes|hops"
  "lax|-|X-Hops: no|peer 127.0.0.1 true"
  "strict|203.0.113.7, 198.51.100.42, 10.0.0.1|-|tail 42"
  "strict|203.0.113.7, 10.0.0.1, 127.0.0.5|-|client-net 203.0.113.7"
  "strict|10.0.0.1, 127.0.0.5|-|peer 127.0.0.1 true"
  "strict|198.51.100.1|X-Real-IP: 203.0.113.8, 10.0.0.9|client-net 203.0.113.8"
  "strict|198.51.100.1|X-Real-IP: 10.0.0.9|tail 1"
  "unix|-|-|other [@] true"
  "unix|203.0.113.5, 127.0.0.1|-|client-net 203.0.113.5"
)
for c in "${cases[@]}"; do
  IFS='|' read -r server xff other want <<<"$c"
  args=(-s)
  [[ $xff != - ]] && args+=(-H "X-Forwarded-For: $xff")
  [[ $other != - ]] && args+=(-H "$other")
  case $server in
    none) url="http://127.0.0.1:$none_port/" ;;
    lax) url="http://127.0.0.1:$lax_port/" ;;
    strict) url="http://127.0.0.1:$strict_port/" ;;
    unix) url="http://localhost/"; args+=(--unix-socket "$sock") ;;
  esac
  got=$(curl "${args[@]}" "$url") || fail "$c: curl failed"
  [[ $got == "$want" ]] || fail "$c: got '$got'"
done

echo PASS
