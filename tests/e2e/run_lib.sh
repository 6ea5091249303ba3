# Shared by the run_*_test.sh scripts: a private temp directory as home and
# working directory, and helpers that start orvak processes, wait for log
# lines and collect exit statuses, always with a time limit. Only processes
# started here are ever signalled.

ORVAK=${1:?usage: $0 path/to/orvak}
ORVAK=$(cd "$(dirname "$ORVAK")" && pwd)/$(basename "$ORVAK")
WORK=$(mktemp -d)
STARTED=()

cleanup() {
  local pid
  for pid in "${STARTED[@]+"${STARTED[@]}"}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT

export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" XDG_CACHE_HOME="$WORK/cache"
unset USERPROFILE
# The local CA's root is installed into trust stores below the work dir.
export ORVAK_TRUST_ROOT="$WORK/trust"
mkdir -p "$HOME"
cd "$WORK" || exit 1

AUTOSAVE="$XDG_CONFIG_HOME/orvak/autosave.json"

fail() {
  echo "FAIL: $*" >&2
  for f in "$WORK"/*.log; do
    [[ -f $f ]] && { echo "--- $f" >&2; cat "$f" >&2; }
  done
  exit 1
}

# Test ports come from one allocator shared by every test on this machine
# (testing_env in core/test_env.h is its C++ side and must stay in step):
# the ports from PORT_FIRST on, below the kernel's ephemeral range so that no
# client connection lands there, are cut into blocks of PORT_BLOCK_SIZE. A
# test owns a block while it holds an flock on the block's file in
# ORVAK_TEST_PORT_DIR; the descriptor is inherited, so the block stays taken
# until the test and every child that kept it have exited. Each port of the
# block is handed out once; one still seen in /proc/net (someone outside the
# allocator, or a socket of an earlier owner in TIME_WAIT) is passed over.
PORT_FIRST=20000 PORT_BLOCK_SIZE=64 PORT_BLOCKS=199
ORVAK_TEST_PORT_DIR=${ORVAK_TEST_PORT_DIR:-/tmp/orvak-test-ports}
PORT_BLOCK_WAIT=300

take_port_block() {
  local start=$((RANDOM % PORT_BLOCKS)) deadline=$((SECONDS + PORT_BLOCK_WAIT)) i base fd
  mkdir -p "$ORVAK_TEST_PORT_DIR" && chmod 1777 "$ORVAK_TEST_PORT_DIR" 2>/dev/null
  while :; do
    for ((i = 0; i < PORT_BLOCKS; i++)); do
      base=$((PORT_FIRST + (start + i) % PORT_BLOCKS * PORT_BLOCK_SIZE))
      exec {fd}>>"$ORVAK_TEST_PORT_DIR/$base.lock" || continue
      if flock -n "$fd"; then
        PORT_BASE=$base PORT_NEXT=$ORVAK_TEST_PORT_DIR/$base.next
        echo 0 >"$PORT_NEXT"
        return 0
      fi
      exec {fd}>&-
    done
    ((SECONDS < deadline)) || fail "no block of test ports free under $ORVAK_TEST_PORT_DIR"
    sleep 0.2
  done
}
take_port_block

# port_seen_in_use PORT: some TCP or UDP socket has it as its local or
# remote port.
port_seen_in_use() {
  grep -qs ":$(printf '%04X' "$1") " /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6
}

# free_ports N: N consecutive ports of this test's block, none in use now;
# prints the first. No other test is handed them while this one runs.
free_ports() {
  local n=${1:-1} fd next p busy
  # Background jobs of the test may ask at once.
  exec {fd}<>"$PORT_NEXT"
  flock "$fd"
  read -r next <"$PORT_NEXT"
  while :; do
    ((next + n <= PORT_BLOCK_SIZE)) || {
      exec {fd}>&-
      fail "free_ports: the $PORT_BLOCK_SIZE ports of this test's block are used up"
    }
    busy=
    for ((p = PORT_BASE + next; p < PORT_BASE + next + n; p++)); do
      port_seen_in_use "$p" && { busy=$p; break; }
    done
    [[ -z $busy ]] && break
    next=$((busy - PORT_BASE + 1))
  done
  echo $((next + n)) >"$PORT_NEXT"
  exec {fd}>&-
  echo $((PORT_BASE + next))
}

# free_port: one such port.
free_port() {
  free_ports 1
}

# wait_http CURL-ARGS...: waits until curl gets an answer (any status).
wait_http() {
  local deadline=$((SECONDS + 60))
  while ((SECONDS < deadline)); do
    curl -s -o /dev/null "$@" && return 0
    sleep 0.1
  done
  fail "nothing answers: $*"
}

# start NAME ARGS...: runs `orvak ARGS...` in the background with stderr in
# $WORK/NAME.log and stdout in $WORK/NAME.out; leaves its PID in $pid.
start() {
  local name=$1
  shift
  "$ORVAK" "$@" >"$WORK/$name.out" 2>"$WORK/$name.log" </dev/null &
  pid=$!
  STARTED+=("$pid")
}

# wait_log NAME TEXT [SECONDS]: waits until NAME's log holds TEXT.
wait_log() {
  local deadline=$((SECONDS + ${3:-20}))
  while ((SECONDS < deadline)); do
    grep -qF -- "$2" "$WORK/$1.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$1: no '$2' in the log within ${3:-20}s"
}

# alive PID: whether the process still runs (a zombie does not count).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# wait_exit PID [SECONDS]: waits for the process to end and leaves its exit
# status in $status; a process that outlives the limit is killed (status
# 137 then).
wait_exit() {
  local deadline=$((SECONDS + ${2:-20}))
  while alive "$1" && ((SECONDS < deadline)); do
    sleep 0.05
  done
  alive "$1" && kill -KILL "$1" 2>/dev/null
  wait "$1"
  status=$?
  forget "$1"
}

# forget PID: a reaped process is never signalled again (its PID may be
# reused).
forget() {
  local p kept=()
  for p in "${STARTED[@]+"${STARTED[@]}"}"; do
    [[ $p == "$1" ]] || kept+=("$p")
  done
  STARTED=("${kept[@]}")
}

# expect_adapt_errors 'ORVAKFILE|MESSAGE' ...: `orvak adapt` of each
# Orvakfile fails, and its error output holds the message (which names the
# file and line).
expect_adapt_errors() {
  local c want
  for c in "$@"; do
    printf '%s\n' "${c%%|*}" >Orvakfile
    want=${c#*|}
    "$ORVAK" adapt --config Orvakfile >bad.out 2>bad.log && fail "adapt of a broken Orvakfile succeeded: $(cat bad.out)"
    grep -qF -- "$want" bad.log || fail "adapt: no '$want' in $(cat bad.log)"
  done
}

# start_nginx: runs nginx in one process (no workers to leave behind), all
# its files under $WORK/nginx, with the inside of its http block read from
# stdin.
start_nginx() {
  mkdir -p "$WORK/nginx/logs"
  {
    cat <<NGINX
daemon off;
master_process off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events {}
http {
	access_log off;
	client_body_temp_path $WORK/nginx/body;
	proxy_temp_path $WORK/nginx/proxy;
	fastcgi_temp_path $WORK/nginx/fastcgi;
	uwsgi_temp_path $WORK/nginx/uwsgi;
	scgi_temp_path $WORK/nginx/scgi;
NGINX
    cat
    echo "}"
  } >"$WORK/nginx/nginx.conf"
  nginx -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" 2>"$WORK/nginx.log" &
  STARTED+=("$!")
}

# start_pebble HTTP_PORT TLS_PORT [VAR=VALUE...]: pebble validating at those
# ports, names resolved to 127.0.0.1 by pebble-challtestsrv, pebble's own
# listener on a certificate made here; the variables go to pebble's
# environment. Leaves its directory URL in $ca and its management address
# in $pebble_mgmt. With $pebble_dns set (host:port), pebble asks that DNS
# server instead and no pebble-challtestsrv runs.
start_pebble() {
  local http=$1 tls=$2
  shift 2
  command -v pebble >/dev/null && command -v pebble-challtestsrv >/dev/null || fail "pebble is not installed"
  local acme_port dns_port chall_mgmt
  acme_port=$(free_port)
  pebble_mgmt=$(free_port)
  dns_port=$(free_port)
  chall_mgmt=$(free_port)
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=pebble" \
    -addext "subjectAltName=IP:127.0.0.1" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$WORK/pebble.key" -out "$WORK/pebble.crt" 2>/dev/null || fail "openssl req"
  cat >"$WORK/pebble.json" <<JSON
{"pebble":{"listenAddress":"127.0.0.1:$acme_port","managementListenAddress":"127.0.0.1:$pebble_mgmt",
  "certificate":"$WORK/pebble.crt","privateKey":"$WORK/pebble.key",
  "httpPort":$http,"tlsPort":$tls,"ocspResponderURL":"","externalAccountBindingRequired":false}}
JSON
  if [[ -n ${pebble_dns:-} ]]; then
    dns_port=${pebble_dns##*:}
  else
    pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" -dns01 "127.0.0.1:$dns_port" -http01 "" -https01 "" \
      -tlsalpn01 "" -management "127.0.0.1:$chall_mgmt" >"$WORK/challtestsrv.log" 2>&1 &
    STARTED+=("$!")
  fi
  env "$@" pebble -config "$WORK/pebble.json" -dnsserver "127.0.0.1:$dns_port" >"$WORK/pebble.log" 2>&1 &
  STARTED+=("$!")
  wait_http -k "https://127.0.0.1:$acme_port/dir"
  wait_http -k "https://127.0.0.1:$pebble_mgmt/roots/0"
  ca="https://127.0.0.1:$acme_port/dir"
}
