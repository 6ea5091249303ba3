#!/usr/bin/env bash
# HTTPS from an Orvakfile with `orvak run`: a.test gets its certificate from
# a loopback pebble through the global acme_ca, b.localhost one from the
# local authority through `tls internal`, and c.test is served with the
# certificate that `tls cert.pem key.pem` names.
#   tests/e2e/orvakfile_https_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

http_port=$(free_port)
https_port=$(free_port)
start_pebble "$http_port" "$https_port" PEBBLE_VA_NOSLEEP=1 PEBBLE_WFE_NONCEREJECT=0

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=c.test" \
  -addext "subjectAltName=DNS:c.test" -keyout key.pem -out cert.pem 2>/dev/null || fail "openssl req"

cat >Orvakfile <<EOF
{
	admin off
	http_port $http_port
	https_port $https_port
	acme_ca $ca
	acme_ca_root $WORK/pebble.crt
	email ops@a.test
}

a.test {
	bind 127.0.0.1
	respond "site a"
}

b.localhost {
	bind 127.0.0.1
	tls internal
	respond "site b"
}

c.test {
	bind 127.0.0.1
	tls cert.pem key.pem
	respond "site c"
}
EOF

# What the sites rely on is in the adapted tls app.
"$ORVAK" adapt --config Orvakfile >adapted.json 2>adapt.log || fail "adapt: $(cat adapt.log)"
/usr/bin/python3 - "$ca" adapted.json <<'EOF' || fail "adapted JSON: $(cat adapted.json)"
import json, sys
ca, path = sys.argv[1], sys.argv[2]
tls = json.load(open(path))["apps"]["tls"]
assert tls["certificates"]["load_files"] == [
    {"certificate": "cert.pem", "key": "key.pem", "tags": ["cert0"]}], tls["certificates"]
by_subjects = {tuple(p.get("subjects", [])): p for p in tls["automation"]["policies"]}
assert by_subjects[("b.localhost",)]["issuers"] == [{"module": "internal"}], by_subjects
acme = [i for p in by_subjects.values() for i in p["issuers"] if i["module"] == "acme"]
assert acme and all(i["ca"] == ca and i["email"] == "ops@a.test" for i in acme), acme
EOF

start srv run --config Orvakfile --adapter orvakfile
srv_pid=$pid
wait_log srv '"server running"' 30

curl -sk "https://127.0.0.1:$pebble_mgmt/roots/0" >pebble-root.pem || fail "no pebble root"
local_root="$XDG_DATA_HOME/orvak/pki/authorities/local/root.crt"

# get SITE CAFILE: the body of https://SITE/ once its certificate is there.
get() {
  local deadline=$((SECONDS + 120)) body
  until [[ -f $2 ]] && body=$(curl -sf --cacert "$2" --resolve "$1:$https_port:127.0.0.1" "https://$1:$https_port/"); do
    alive "$srv_pid" || fail "orvak ended"
    ((SECONDS < deadline)) || fail "no trusted HTTPS answer for $1"
    sleep 0.5
  done
  echo "$body"
}
[[ $(get a.test pebble-root.pem) == "site a" ]] || fail "a.test"
[[ $(get b.localhost "$local_root") == "site b" ]] || fail "b.localhost"
[[ $(get c.test cert.pem) == "site c" ]] || fail "c.test"

# c.test gets exactly the named certificate, not one of pebble's.
served=$(openssl s_client -connect "127.0.0.1:$https_port" -servername c.test </dev/null 2>/dev/null |
  openssl x509 -noout -fingerprint -sha256)
[[ $served == "$(openssl x509 -in cert.pem -noout -fingerprint -sha256)" ]] || fail "c.test served $served"
issuer=$(openssl s_client -connect "127.0.0.1:$https_port" -servername b.localhost </dev/null 2>/dev/null |
  openssl x509 -noout -issuer)
[[ $issuer == *"Local Authority"* ]] || fail "b.localhost issuer: $issuer"
echo PASS
