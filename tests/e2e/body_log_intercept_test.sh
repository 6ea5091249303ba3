#!/usr/bin/env bash
# request_body, log_append and intercept in a running site: a capped body
# reads only up to its cap and closes the connection, a replaced body is
# what handlers read; log_append fields land in the JSON access log with
# their own types; intercept replaces a 404 (written after file_server passes
# a missing file on) with a custom page served by file_server,
# changes statuses, adds fields to a held response, and passes everything
# else through.
#   tests/e2e/body_log_intercept_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v jq >/dev/null || { echo "SKIP: no jq"; exit 0; }

port=$(free_port)
[[ -n $port ]] || fail "no free port"
mkdir -p site
printf 'present' >site/here.txt
printf 'missing page' >notfound.html

cat >Orvakfile <<EOF
{
	admin off
}
http://127.0.0.1:$port {
	bind 127.0.0.1
	log {
		output file access.log
		format json
	}
	vars count 42
	log_append literal plain-text
	log_append <early_var {http.vars.count}
	log_append typed count
	log_append nothing {http.nope}
	log_append /echo reqbody {http.request.body}
	log_append /resp respbody {http.response.body}
	log_append /resp respbody64 {http.response.body_base64}
	log_append /resp <respearly {http.response.body}
	log_append two {method}{path}
	request_body /capped/* {
		max_size 10
	}
	request_body /set {
		set "replaced {method}"
		max_size 100
	}
	route /capped/* {
		respond "got {http.request.body}"
	}
	respond /set "got {http.request.body}"
	respond /echo "echo"
	respond /resp "response text"
	handle /files/* {
		root * $WORK/site
		uri strip_prefix /files
		intercept {
			@notfound status 404
			handle_response @notfound {
				root * $WORK
				rewrite * /notfound.html
				file_server {
					status {http.intercept.status_code}
				}
			}
		}
		route {
			file_server {
				pass_thru
			}
			respond "no such file" 404
		}
	}
	handle /status/* {
		intercept {
			@teapot status 418
			@gone status 410
			replace_status @teapot 200
			handle_response @gone {
				header X-Held {http.intercept.status_code}-{http.intercept.header.X-From}
			}
		}
		respond /status/teapot "short and stout" 418
		header /status/gone X-From backend
		respond /status/gone "gone body" 410
		respond "plain" 201
	}
}
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/echo"

# path | curl options | status | body
cases=(
  "/capped/a|--data-binary 0123456789|200|got 0123456789"
  "/capped/b|--data-binary 0123456789ABC|200|got 0123456789"
  "/set|--data-binary original|200|got replaced POST"
  "/resp||200|response text"
  "/files/here.txt||200|present"
  "/files/nope.txt||404|missing page"
  "/status/teapot||200|short and stout"
  "/status/gone||410|gone body"
  "/status/other||201|plain"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path opts want_code want_body <<<"$c"
  # shellcheck disable=SC2086
  code=$(curl -s -D head.txt -o body.txt -w '%{http_code}' $opts "http://127.0.0.1:$port$path")
  [[ $code == "$want_code" ]] || fail "$path: status $code, want $want_code"
  [[ $(cat body.txt) == "$want_body" ]] || fail "$path: body '$(cat body.txt)', want '$want_body'"
done

# The held 410 went out with the field its routes added.
curl -s -D head.txt -o /dev/null "http://127.0.0.1:$port/status/gone"
grep -qi '^X-Held: 410-backend' head.txt || fail "held response fields: $(cat head.txt)"
# Past the cap the connection is not kept.
curl -s -D head.txt -o /dev/null --data-binary 0123456789ABC "http://127.0.0.1:$port/capped/c"
grep -qi '^Connection: close' head.txt || fail "capped body kept the connection: $(cat head.txt)"

curl -s -o /dev/null --data-binary 'the request body' "http://127.0.0.1:$port/echo"
curl -s -o /dev/null "http://127.0.0.1:$port/resp"
curl -s -o /dev/null "http://127.0.0.1:$port/last"
deadline=$((SECONDS + 20))
until grep -q '"uri":"/last"' access.log 2>/dev/null; do
  ((SECONDS < deadline)) || fail "no access entry for /last"
  sleep 0.1
done

# uri | jq condition on its entry
checks=(
  '/last|.literal == "plain-text" and .early_var == 42 and .typed == 42 and .nothing == null'
  '/echo|.reqbody == "the request body"'
  '/resp|.respbody == "response text" and .respbody64 == "cmVzcG9uc2UgdGV4dA==" and .respearly == "response text"'
  '/last|.two == "{http.request.method}{http.request.uri.path}"'
  '/last|has("reqbody") | not'
)
for c in "${checks[@]}"; do
  uri=${c%%|*} cond=${c#*|}
  jq -e -s --arg uri "$uri" "[.[] | select(.request.uri==\$uri)] | last | $cond" access.log >/dev/null ||
    fail "$uri: not ($cond): $(jq -c --arg uri "$uri" 'select(.request.uri==$uri)' access.log)"
done

# Mistakes in the intercept block.
printf ':80 {\n\tintercept {\n\t\treplace_status @later 200\n\t\t@later status 404\n\t}\n}\n' >bad1
printf ':80 {\n\tintercept {\n\t\t@a status 404\n\t\thandle_response @a 404 {\n\t\t}\n\t}\n}\n' >bad2
printf ':80 {\n\tintercept {\n\t\thandle_response a {\n\t\t}\n\t}\n}\n' >bad3
printf ':80 {\n\trequest_body {\n\t\tread_timeout 1d\n\t}\n}\n' >bad4
printf ':80 {\n\trequest_body {\n\t\tbogus 1\n\t}\n}\n' >bad5
for f in "bad1|no named response matcher defined with name 'later'" \
         "bad2|configuring 'handle_response' for status code replacement is no longer supported" \
         "bad3|must use a named response matcher, starting with '@'" \
         "bad4|parsing read_timeout: " "bad5|unrecognized request_body subdirective 'bogus'"; do
  file=${f%%|*} want=${f#*|}
  "$ORVAK" adapt --config "$file" --adapter orvakfile >out.json 2>err.txt && fail "$file adapted"
  grep -qF "$want" err.txt || fail "$file: $(cat err.txt)"
done

kill -INT "$pid"
wait_exit "$pid" 20
