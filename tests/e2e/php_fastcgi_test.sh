#!/usr/bin/env bash
# PHP through php-fpm behind php_fastcgi, over a loopback port and over a
# Unix socket in the test directory: a script that dumps $_SERVER checks the
# CGI environment (the /index.php/foo/bar split, the rewrite to the index
# script, headers, no HTTP_PROXY from a Proxy field, the TLS variables of an
# HTTPS site), uploads across the record-size boundaries arrive whole,
# chunked bodies are buffered or refused with 411, the application's
# standard error reaches the log at the level its status calls for, and the
# debug entry of each round trip shows credentials blanked.
#   tests/e2e/php_fastcgi_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

FPM=$(command -v php-fpm8.2 || command -v php-fpm) || fail "php-fpm is not installed"

fpm_port=$(free_port)
site_port=$(free_port)
sock_port=$(free_port)
tls_port=$(free_port)
opt_port=$(free_port)
dead_port=$(free_port)
[[ -n $fpm_port && -n $site_port && -n $sock_port && -n $tls_port && -n $opt_port && -n $dead_port ]] ||
  fail "no free port"

mkdir -p site/sub fpm
cat >site/index.php <<'PHP'
<?php
$body = file_get_contents('php://input');
$server = $_SERVER;
unset($server['argv'], $server['argc']);
header('Content-Type: application/json');
echo json_encode(['server' => $server, 'body_len' => strlen($body), 'body_md5' => md5($body)]);
PHP
cp site/index.php site/sub/index.php
cat >site/status.php <<'PHP'
<?php
http_response_code(404);
header('X-From: php');
echo "gone\n";
PHP
cat >site/err.php <<'PHP'
<?php
error_log('boom from php ' . ($_GET['tag'] ?? ''));
if (isset($_GET['fail'])) http_response_code(500);
echo "ok\n";
PHP
echo 'body { color: red }' >site/style.css
printf '<?php\nsleep(8);\necho "late\\n";\n' >site/slow.php
ln -s "$WORK/site" "$WORK/link"

# One php-fpm with a pool on a loopback port and one on a socket here; -R
# lets it run as root, where the test runs as root.
cat >fpm/fpm.conf <<EOF
[global]
pid = $WORK/fpm/fpm.pid
error_log = $WORK/fpm/fpm.log
daemonize = no
[tcp]
listen = 127.0.0.1:$fpm_port
pm = static
pm.max_children = 3
php_admin_flag[log_errors] = on
[sock]
listen = $WORK/fpm/php.sock
pm = static
pm.max_children = 2
EOF
fpm_args=(-F -y "$WORK/fpm/fpm.conf" -p "$WORK/fpm")
((EUID == 0)) && fpm_args+=(-R)
"$FPM" "${fpm_args[@]}" >"$WORK/fpm.log" 2>&1 </dev/null &
fpm_pid=$!
STARTED+=("$fpm_pid")
# The shared clean-up kills with SIGKILL, which would leave the master's
# workers running: stop the master first so it takes them down.
stop_fpm() {
  kill -TERM "$fpm_pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 "$fpm_pid" 2>/dev/null || return 0
    sleep 0.1
  done
}
trap 'stop_fpm; cleanup' EXIT
for _ in $(seq 100); do
  [[ -S $WORK/fpm/php.sock ]] && grep -q "ready to handle connections" "$WORK/fpm/fpm.log" 2>/dev/null && break
  sleep 0.1
done
[[ -S $WORK/fpm/php.sock ]] || fail "php-fpm did not start: $(cat "$WORK/fpm/fpm.log" "$WORK/fpm.log" 2>/dev/null)"

cat >Orvakfile <<EOF
{
	debug
	local_certs
	skip_install_trust
}
http://127.0.0.1:$site_port {
	bind 127.0.0.1
	root * $WORK/site
	php_fastcgi 127.0.0.1:$fpm_port {
		capture_stderr
	}
	file_server
}
http://127.0.0.1:$sock_port {
	bind 127.0.0.1
	root * $WORK/site
	php_fastcgi unix/$WORK/fpm/php.sock
}
http://127.0.0.1:$opt_port {
	bind 127.0.0.1
	root * $WORK/link
	php_fastcgi 127.0.0.1:$fpm_port {
		read_timeout 500ms
		resolve_root_symlink
		env APP_MODE {http.request.header.X-Mode}
		env SERVER_NAME overridden
	}
}
http://127.0.0.1:$dead_port {
	bind 127.0.0.1
	root * $WORK/site
	php_fastcgi 127.0.0.1:1
}
https://127.0.0.1:$tls_port {
	bind 127.0.0.1
	root * $WORK/site
	php_fastcgi 127.0.0.1:$fpm_port
}
EOF
start orvak run --config Orvakfile
orvak_pid=$pid
wait_http "http://127.0.0.1:$site_port/style.css"

# field FILE KEY: a value of the dump ($_SERVER's KEY, or body_len/body_md5),
# "<unset>" when absent.
field() {
  /usr/bin/python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
k = sys.argv[2]
v = d[k] if k in ("body_len", "body_md5") else d["server"].get(k, "<unset>")
print(v)' "$1" "$2" || fail "no JSON in $1: $(cat "$1")"
}
# expect FILE KEY=VALUE...
expect() {
  local file=$1 kv got
  shift
  for kv in "$@"; do
    got=$(field "$file" "${kv%%=*}")
    [[ $got == "${kv#*=}" ]] || fail "$file: ${kv%%=*} is '$got', want '${kv#*=}' in $(cat "$file")"
  done
}

# The script part and the path info, over TCP and over the socket alike.
for port in "$site_port" "$sock_port"; do
  code=$(curl -s -o env.json -w '%{http_code}' -H 'X-Custom-Header: hello' -H 'Proxy: http://evil.example:3128' \
    -H 'Cookie: secret=1' "http://127.0.0.1:$port/index.php/foo/bar?x=1&y=2")
  [[ $code == 200 ]] || fail "port $port: status $code: $(cat env.json)"
  expect env.json "SCRIPT_NAME=/index.php" "PATH_INFO=/foo/bar" "DOCUMENT_URI=/index.php" \
    "SCRIPT_FILENAME=$WORK/site/index.php" "DOCUMENT_ROOT=$WORK/site" "PATH_TRANSLATED=$WORK/site/foo/bar" \
    "QUERY_STRING=x=1&y=2" "REQUEST_URI=/index.php/foo/bar?x=1&y=2" "REQUEST_METHOD=GET" \
    "GATEWAY_INTERFACE=CGI/1.1" "SERVER_PROTOCOL=HTTP/1.1" "SERVER_NAME=127.0.0.1" "SERVER_PORT=$port" \
    "REMOTE_ADDR=127.0.0.1" "REQUEST_SCHEME=http" "HTTP_X_CUSTOM_HEADER=hello" "HTTP_COOKIE=secret=1" \
    "HTTP_PROXY=<unset>" "HTTPS=<unset>" "HTTP_X_FORWARDED_FOR=127.0.0.1" "CONTENT_LENGTH=0"
  [[ $(field env.json SERVER_SOFTWARE) == Orvak/* ]] || fail "SERVER_SOFTWARE: $(field env.json SERVER_SOFTWARE)"
done

# The site root and a directory rewrite to their index script; the request
# URI stays the client's.
curl -s -o env.json "http://127.0.0.1:$site_port/?q=1" || fail "GET /"
expect env.json "SCRIPT_NAME=/index.php" "REQUEST_URI=/?q=1" "PATH_INFO="
curl -s -o env.json "http://127.0.0.1:$site_port/sub/" || fail "GET /sub/"
expect env.json "SCRIPT_NAME=/sub/index.php" "REQUEST_URI=/sub/" "SCRIPT_FILENAME=$WORK/site/sub/index.php"
# Unknown paths fall back to the site's index script.
curl -s -o env.json "http://127.0.0.1:$site_port/no/such/page" || fail "GET /no/such/page"
expect env.json "SCRIPT_NAME=/index.php" "REQUEST_URI=/no/such/page"
# A directory without its slash is redirected, keeping the query.
got=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$site_port/sub?a=b")
[[ $got == "308 http://127.0.0.1:$site_port/sub/?a=b" ]] || fail "directory redirect: $got"
# Other files are the file server's.
got=$(curl -s "http://127.0.0.1:$site_port/style.css")
[[ $got == 'body { color: red }' ]] || fail "style.css: $got"

# The application's status and fields; HEAD and PUT.
got=$(curl -s -D status.hdr "http://127.0.0.1:$site_port/status.php")
[[ $got == gone ]] || fail "status.php body: $got"
grep -q '^HTTP/1.1 404' status.hdr || fail "status.php: $(cat status.hdr)"
grep -qi '^X-From: php' status.hdr || fail "status.php fields: $(cat status.hdr)"
code=$(curl -s -o /dev/null -w '%{http_code}' -I "http://127.0.0.1:$site_port/index.php")
[[ $code == 200 ]] || fail "HEAD: $code"
curl -s -o env.json -X PUT --data-binary 'abc' -H 'Content-Type:' "http://127.0.0.1:$site_port/index.php" ||
  fail "PUT"
expect env.json "REQUEST_METHOD=PUT" "CONTENT_TYPE=application/x-www-form-urlencoded" "CONTENT_LENGTH=3" "body_len=3"

# Uploads across the record-size boundaries arrive whole, over both pools.
for size in 65499 65500 65501 65535 65536 131072 3000000; do
  head -c "$size" /dev/urandom >upload.bin
  want=$(md5sum upload.bin | cut -d' ' -f1)
  for port in "$site_port" "$sock_port"; do
    curl -s -o env.json -H 'Content-Type: application/octet-stream' --data-binary @upload.bin \
      "http://127.0.0.1:$port/index.php" || fail "upload of $size"
    expect env.json "body_len=$size" "body_md5=$want" "CONTENT_LENGTH=$size" "REQUEST_METHOD=POST"
  done
done
# A chunked body gets its length when it fits the transport's buffer; a
# larger one cannot be sent without one.
head -c 3000 /dev/urandom >small.bin
curl -s -o env.json -H 'Transfer-Encoding: chunked' -H 'Content-Type: application/octet-stream' \
  --data-binary @small.bin "http://127.0.0.1:$site_port/index.php" || fail "small chunked upload"
expect env.json "body_len=3000" "CONTENT_LENGTH=3000" "body_md5=$(md5sum small.bin | cut -d' ' -f1)"
head -c 100000 /dev/urandom >big.bin
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Transfer-Encoding: chunked' --data-binary @big.bin \
  "http://127.0.0.1:$site_port/index.php")
[[ $code == 411 ]] || fail "large chunked upload: $code"

# Over TLS the script learns the protocol and the suite.
curl -sk -o env.json --tlsv1.3 --tls13-ciphers TLS_AES_128_GCM_SHA256 "https://127.0.0.1:$tls_port/index.php/x" ||
  fail "HTTPS request"
expect env.json "HTTPS=on" "SSL_PROTOCOL=TLSv1.3" "SSL_CIPHER=TLS_AES_128_GCM_SHA256" "REQUEST_SCHEME=https" \
  "SERVER_PORT=$tls_port" "PATH_INFO=/x"
# An upload over HTTP/2 arrives whole too.
head -c 200000 /dev/urandom >upload.bin
curl -sk --http2 -o env.json -H 'Content-Type: application/octet-stream' --data-binary @upload.bin \
  "https://127.0.0.1:$tls_port/index.php" || fail "HTTP/2 upload"
expect env.json "SERVER_PROTOCOL=HTTP/2.0" "body_len=200000" "body_md5=$(md5sum upload.bin | cut -d' ' -f1)"
curl -sk -o env.json --tlsv1.2 --tls-max 1.2 "https://127.0.0.1:$tls_port/index.php" || fail "HTTPS 1.2 request"
expect env.json "HTTPS=on" "SSL_PROTOCOL=TLSv1.2"
[[ $(field env.json SSL_CIPHER) == TLS_ECDHE_* ]] || fail "TLS 1.2 suite: $(field env.json SSL_CIPHER)"

# The subdirectives: the root's link resolved, env entries with
# placeholders over the standard variables, and a read deadline that ends a
# slow script's exchange with 504; an upstream that refuses gives 502.
curl -s -o env.json -H 'X-Mode: blue' "http://127.0.0.1:$opt_port/index.php" || fail "GET on the options site"
expect env.json "DOCUMENT_ROOT=$WORK/site" "SCRIPT_FILENAME=$WORK/site/index.php" "APP_MODE=blue" \
  "SERVER_NAME=overridden"
start_s=$SECONDS
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$opt_port/slow.php")
[[ $code == 504 ]] || fail "slow script past read_timeout: $code"
((SECONDS - start_s < 6)) || fail "read_timeout did not cut the exchange short"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$dead_port/index.php")
[[ $code == 502 ]] || fail "refused upstream: $code"

# Standard error goes to the log: warn beside a 200, error beside a 500.
got=$(curl -s "http://127.0.0.1:$site_port/err.php?tag=warned")
[[ $got == ok ]] || fail "err.php: $got"
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$site_port/err.php?tag=failed&fail=1")
[[ $code == 500 ]] || fail "err.php?fail: $code"
wait_log orvak 'boom from php failed'
# level LEVEL TEXT: the "stderr" entry that holds TEXT has that level.
level() {
  grep -F -- "$2" "$WORK/orvak.log" | grep -qE "\"level\":\"$1\".*\"msg\":\"stderr\"" ||
    fail "no $1 stderr entry with '$2': $(grep -a 'boom' "$WORK/orvak.log")"
}
level warn 'boom from php warned'
level error 'boom from php failed'
# The socket site does not capture standard error.
curl -s -o /dev/null "http://127.0.0.1:$sock_port/err.php?tag=uncaptured"
curl -s -o /dev/null "http://127.0.0.1:$site_port/style.css"
sleep 0.3
grep -q 'boom from php uncaptured' "$WORK/orvak.log" && fail "standard error logged without capture_stderr"

# The debug entry of a round trip never shows the cookie's value.
grep '"msg":"roundtrip"' "$WORK/orvak.log" >roundtrip.log || fail "no roundtrip debug entry"
grep -q '"HTTP_COOKIE":""' roundtrip.log || fail "cookie not blanked: $(head -1 roundtrip.log)"
grep -q 'secret=1' roundtrip.log && fail "a cookie value reached the log"

# A clean stop: every connection and body given back (the sanitizers'
# leak check fails the exit otherwise).
kill -INT "$orvak_pid"
wait_exit "$orvak_pid" 30
((status == 0)) || fail "orvak exited with $status"

echo "php_fastcgi: all checks passed"
