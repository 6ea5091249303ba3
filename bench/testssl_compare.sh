#!/usr/bin/env bash
# testssl.sh's default scan of an Orvakfile HTTPS site (`tls cert key`) and
# of nginx with the same certificate and key (TLS 1.2 and 1.3, a shared
# session cache, tickets on, OCSP stapling on), both on loopback and
# sending the same HSTS header, and the findings where the two differ. The
# certificate's OCSP responder is `openssl ocsp` on loopback; testssl makes
# no DNS lookups and no revocation checks of its own: nothing leaves
# loopback. Takes two to five minutes and measures no speed; on a loaded
# machine a check of either server can time out ("connect problem"): run
# it again before reading much into one such line.
#
#   bench/testssl_compare.sh [ec|rsa]      (the key type, default ec)
#
# Environment: BUILD_DIR (default build/bench), ORVAK (a binary to use
# instead of building one), ORVAK_PORT, ORVAK_HTTP_PORT, NGINX_PORT, OCSP_PORT,
# DEFAULT_SNI (1: the Orvakfile names the site as `default_sni`, so that
# clients without SNI get its certificate as they do from nginx's default
# server; without it testssl's checks that send no SNI fail against Orvak),
# KEEP (a directory that receives both reports and the servers' logs).
set -euo pipefail

cd "$(dirname "$0")/.."
KEY_TYPE=${1:-ec}
BUILD_DIR=${BUILD_DIR:-build/bench}
ORVAK_PORT=${ORVAK_PORT:-18471}
ORVAK_HTTP_PORT=${ORVAK_HTTP_PORT:-18472}
NGINX_PORT=${NGINX_PORT:-18473}
OCSP_PORT=${OCSP_PORT:-18477}
THREADS=1  # nginx workers
NAME=site.test

source bench/lib.sh
install_pkg nginx nginx-light
install_pkg testssl testssl.sh
install_pkg openssl openssl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

if [ -z "${ORVAK:-}" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVAK_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target orvak >/dev/null
  ORVAK="$BUILD_DIR/cmd/orvak/orvak"
fi
ORVAK=$(realpath "$ORVAK")

make_work

# A CA of our own, a leaf for NAME under it and the CA's OCSP responder,
# which knows the leaf as good.
case $KEY_TYPE in
  ec) newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); usage=digitalSignature ;;
  rsa) newkey=(-newkey rsa:2048); usage=digitalSignature,keyEncipherment ;;
  *) echo "key type ec or rsa" >&2; exit 2 ;;
esac
openssl req -x509 "${newkey[@]}" -nodes -days 30 -subj "/CN=Compare CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -keyout "$WORK/ca.key" -out "$WORK/ca.crt" 2>/dev/null
openssl req "${newkey[@]}" -nodes -subj "/CN=$NAME" -keyout "$WORK/key.pem" -out "$WORK/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,%s\nextendedKeyUsage=serverAuth\nauthorityInfoAccess=OCSP;URI:http://127.0.0.1:%s/\n' \
  "$NAME" "$usage" "$OCSP_PORT" >"$WORK/leaf.ext"
openssl x509 -req -in "$WORK/leaf.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial -days 20 \
  -extfile "$WORK/leaf.ext" -out "$WORK/leaf.crt" 2>/dev/null
cat "$WORK/leaf.crt" "$WORK/ca.crt" >"$WORK/cert.pem"
printf 'V\t%s\t\t%s\tunknown\t/CN=%s\n' \
  "$(date -u -d "$(openssl x509 -in "$WORK/leaf.crt" -noout -enddate | cut -d= -f2)" +%y%m%d%H%M%SZ)" \
  "$(openssl x509 -in "$WORK/leaf.crt" -noout -serial | cut -d= -f2)" "$NAME" >"$WORK/index.txt"
openssl ocsp -index "$WORK/index.txt" -port "$OCSP_PORT" -rsigner "$WORK/ca.crt" -rkey "$WORK/ca.key" \
  -CA "$WORK/ca.crt" -ndays 1 >"$WORK/ocsp.log" 2>&1 &
PIDS+=($!)

cat >"$WORK/Orvakfile" <<CONF
{
	admin off
	persist_config off
	http_port $ORVAK_HTTP_PORT
	https_port $ORVAK_PORT
$([ "${DEFAULT_SNI:-}" = 1 ] && printf '\tdefault_sni %s' "$NAME")
	log {
		level WARN
	}
}

$NAME {
	bind 127.0.0.1
	tls $WORK/cert.pem $WORK/key.pem
	header Strict-Transport-Security "max-age=31536000"
	respond "hello"
}
CONF

write_nginx_conf <<CONF
  server {
    listen 127.0.0.1:$NGINX_PORT ssl http2;
    server_name $NAME;
    ssl_certificate $WORK/cert.pem;
    ssl_certificate_key $WORK/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:SSL:10m;
    ssl_session_tickets on;
    ssl_stapling on;
    ssl_stapling_verify on;
    ssl_trusted_certificate $WORK/ca.crt;
    add_header Strict-Transport-Security "max-age=31536000";
    location / {
      default_type text/plain;
      return 200 "hello";
    }
  }
CONF

(cd "$WORK" && exec "$ORVAK" run --config Orvakfile --adapter orvakfile) >"$WORK/orvak.log" 2>&1 &
PIDS+=($!)
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
PIDS+=($!)
answers() {  # port: the site answers by its name
  for _ in $(seq 100); do
    if curl -sf --noproxy '*' --cacert "$WORK/ca.crt" --resolve "$NAME:$1:127.0.0.1" -o /dev/null "https://$NAME:$1/"; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing answers on port $1" >&2
  return 1
}
answers "$ORVAK_PORT" || { cat "$WORK/orvak.log" >&2; exit 1; }
answers "$NGINX_PORT" || { cat "$WORK/nginx/logs/error.log" >&2; exit 1; }
# nginx fetches its OCSP response on the first handshakes that want one;
# both servers staple before the scans start, or the script says so.
stapled() {  # port
  for _ in $(seq 50); do
    if openssl s_client -connect "127.0.0.1:$1" -servername "$NAME" -status </dev/null 2>/dev/null |
      grep -q 'OCSP Response Status: successful'; then
      return 0
    fi
    sleep 0.2
  done
  echo "no OCSP response stapled on port $1" >&2
}
stapled "$ORVAK_PORT"
stapled "$NGINX_PORT"

# Both scans at once; each takes a few minutes.
scan() {  # label port
  testssl --warnings batch --color 0 --nodns none --ip 127.0.0.1 --add-ca "$WORK/ca.crt" \
    --jsonfile "$WORK/$1.json" "$NAME:$2" >"$WORK/$1.txt" 2>&1 || true
}
scan orvak "$ORVAK_PORT" &
orvak_scan=$!
scan nginx "$NGINX_PORT" &
nginx_scan=$!
wait "$orvak_scan" "$nginx_scan"

if [ -n "${KEEP:-}" ]; then
  mkdir -p "$KEEP"
  cp "$WORK"/orvak.{json,txt,log} "$WORK"/nginx.{json,txt} "$WORK/nginx/logs/error.log" "$WORK/ocsp.log" "$KEEP/"
fi

# The findings that differ: id, Orvak's severity and finding, nginx's; the
# single suites offered (ids cipher_x...) as one line per server. Findings
# above INFO that only Orvak has are counted last.
/usr/bin/python3 - "$WORK/orvak.json" "$WORK/nginx.json" <<'EOF'
import json, sys

# Findings that differ between any two runs.
SKIP = {"scanTime", "engine_problem", "scanProblem"}
QUIET = {"OK", "INFO"}

def load(path):
    out, levels = {}, {}
    for f in json.load(open(path)):
        if f["id"] in SKIP:
            continue
        out.setdefault(f["id"], []).append(f"{f['severity']}: {f['finding']}")
        levels.setdefault(f["id"], set()).add(f["severity"])
    return {k: " | ".join(v) for k, v in out.items()}, levels

(orvak, orvak_levels), (nginx, _) = load(sys.argv[1]), load(sys.argv[2])
suites = lambda found: " ".join(sorted(k[len("cipher_"):] for k in found if k.startswith("cipher_x")))
only_orvak, only_nginx = suites(orvak.keys() - nginx.keys()), suites(nginx.keys() - orvak.keys())
rows = [(k, orvak.get(k, "-"), nginx.get(k, "-")) for k in sorted(orvak.keys() | nginx.keys())
        if orvak.get(k) != nginx.get(k) and not k.startswith("cipher_x")]
print(f"{len(rows)} findings differ (of {len(orvak)} Orvak, {len(nginx)} nginx)")
for k, a, b in rows:
    print(f"{k}\n  orvak: {a}\n  nginx: {b}")
print(f"suites only Orvak offers: {only_orvak or '-'}\nsuites only nginx offers: {only_nginx or '-'}")
worse = [k for k, a, b in rows if a != "-" and orvak_levels[k] - QUIET]
print(f"{len(worse)} findings above INFO where Orvak differs: {' '.join(worse) or '-'}")
EOF
