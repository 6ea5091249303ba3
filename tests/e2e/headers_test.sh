#!/usr/bin/env bash
# The header and request_header directives in a running site: request
# fields and the host the handlers see, response fields set, added,
# deleted by name and pattern, replaced by regular expression with
# submatches and placeholders, deferred past a later handler, set only
# when absent, and limited to responses that match.
#   tests/e2e/headers_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
[[ -n $port ]] || fail "no free port"

cat >Orvakfile <<EOF
http://127.0.0.1:$port {
	bind 127.0.0.1
	request_header X-Req from-{method}
	request_header -X-Drop
	request_header X-Swap "^(\w+)-(\w+)$" "\$2-\$1"
	request_header /host Host other.example
	header Strict-Transport-Security max-age=31536000
	header +X-Multi one
	header +X-Multi two
	header >X-Order "^a(.*)" "b\$1-{method}"
	header -Server
	header -X-Debug-*
	header >X-Late late
	header {
		?X-Default fallback
		?Cache-Control no-cache
	}
	header /error {
		match status 5xx
		X-Failed yes
	}
	route {
		header X-Order a-value
		header X-Debug-One 1
		header X-Debug-Two 2
		header Server backend
		header X-Late early
		header /preset Cache-Control max-age=60
		respond /error "broken" 503
		respond /ok "fine" 200
		respond /host "{host}"
		respond "req={header.X-Req} drop={header.X-Drop} swap={header.X-Swap}"
	}
}
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/ok"

# A field's value in a saved response head, or "<none>".
field() {
  local v
  v=$(grep -i "^$1:" head.txt | cut -d: -f2- | sed 's/^ //' | tr -d '\r' | paste -sd '|')
  echo "${v:-<none>}"
}

# path | field | expected value ("<none>": absent; several lines joined by |)
cases=(
  "/ok|Strict-Transport-Security|max-age=31536000"
  "/ok|X-Multi|one|two"
  "/ok|X-Order|b-value-GET"
  "/ok|Server|<none>"
  "/ok|X-Debug-One|<none>"
  "/ok|X-Debug-Two|<none>"
  "/ok|X-Late|late"
  "/ok|X-Default|fallback"
  "/ok|Cache-Control|no-cache"
  "/preset|Cache-Control|max-age=60"
  "/ok|X-Failed|<none>"
  "/error|X-Failed|yes"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path name want <<<"$c"
  curl -s -D head.txt -o /dev/null "http://127.0.0.1:$port$path" || fail "$path: curl failed"
  got=$(field "$name")
  [[ $got == "$want" ]] || fail "$path: $name is '$got', want '$want'; head: $(cat head.txt)"
done

body=$(curl -s -H 'X-Drop: x' -H 'X-Swap: ab-cd' "http://127.0.0.1:$port/")
[[ $body == "req=from-GET drop= swap=cd-ab" ]] || fail "request fields: '$body'"
body=$(curl -s "http://127.0.0.1:$port/host")
[[ $body == "other.example" ]] || fail "request host: '$body'"

# Mistakes are refused when the file is adapted.
cat >bad1 <<'EOF'
:80 {
	header X-A 1 {
		X-B 2
	}
}
EOF
cat >bad2 <<'EOF'
:80 {
	request_header ?X-A 1
}
EOF
cat >bad3 <<'EOF'
:80 {
	request_header a b c d
}
EOF
for f in bad1:"cannot specify headers in both arguments and block" \
         bad2:"the default header modifier ('?') can only be used on response headers" \
         bad3:"wrong argument count"; do
  file=${f%%:*} want=${f#*:}
  "$ORVAK" adapt --config "$file" --adapter orvakfile >out.json 2>err.txt && fail "$file adapted"
  grep -qF "$want" err.txt || fail "$file: $(cat err.txt)"
done

kill -INT "$pid"
wait_exit "$pid" 20
