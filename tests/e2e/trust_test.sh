#!/usr/bin/env bash
# `orvak trust` and `orvak untrust` against a running instance, with every
# trust store (update-ca-certificates' layout, an NSS database) below the
# test's own directory; and the pki app installing its root at start.
#   tests/e2e/trust_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

T="$ORVAK_TRUST_ROOT"
mkdir -p "$T/nssdb" "$T/usr/share/ca-certificates/test" "$T/etc"
# A store that already holds an unrelated root, as a host's does.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=Other \
  -keyout other.key -out "$T/usr/share/ca-certificates/test/other.crt" 2>/dev/null || fail "openssl req"
echo test/other.crt >"$T/etc/ca-certificates.conf"
have_nss=0
if command -v certutil >/dev/null; then
  certutil -N -d "sql:$T/nssdb" --empty-password || fail "certutil -N"
  have_nss=1
fi
bundle="$T/etc/ssl/certs/ca-certificates.crt"
# A Java key store with the unrelated root, and a stand-in for Debian's hook,
# which gives what the system store links to the Java store as debian:NAME.
have_java=0
if command -v keytool >/dev/null; then
  mkdir -p "$T/java" "$T/etc/ca-certificates/update.d"
  keytool -importcert -noprompt -alias other -file "$T/usr/share/ca-certificates/test/other.crt" \
    -keystore "$T/java/cacerts" -storepass changeit -storetype pkcs12 >/dev/null 2>&1 || fail "keytool store"
  cat >"$T/etc/ca-certificates/update.d/jks-keystore" <<EOF2
#!/bin/sh
while read -r line; do
  f=\${line#?}
  alias="debian:\$(basename "\$f" | tr A-Z a-z)"
  case \$line in
    +*) keytool -importcert -noprompt -alias "\$alias" -file "\$f" -keystore "$T/java/cacerts" -storepass changeit ;;
    -*) keytool -delete -alias "\$alias" -keystore "$T/java/cacerts" -storepass changeit ;;
  esac
done
EOF2
  chmod +x "$T/etc/ca-certificates/update.d/jks-keystore"
  have_java=1
fi
java_list() { keytool -list -keystore "$T/java/cacerts" -storepass changeit 2>/dev/null; }

admin_port=$(free_port)
admin="127.0.0.1:$admin_port"
store="$WORK/store"
cat >config.json <<EOF2
{"admin":{"config":{"persist":false},"listen":"$admin"},
 "storage":{"module":"file_system","root":"$store"},
 "apps":{"pki":{"certificate_authorities":{"local":{"install_trust":false},"other":{"name":"Other Authority"}}}}}
EOF2
start srv run --config config.json
wait_http "http://$admin/config/"
root="$store/pki/authorities/local/root.crt"
[[ -f $root ]] || fail "no local root in storage"

# The pki app installs the root of "other" (install_trust absent) at start.
# (Its own name keeps its subject apart from the local root's.)
wait_log srv "installing root certificate (you might be prompted for password)"
openssl verify -CAfile "$bundle" "$store/pki/authorities/other/root.crt" >/dev/null 2>&1 ||
  fail "the other CA's root is not in the system bundle"
# The tools' output is one JSON entry, never lines of its own.
wait_log srv '"trust store tools output"'
grep -v '^{' "$WORK/srv.log" | grep -q . && fail "lines outside the JSON log: $(grep -v '^{' "$WORK/srv.log")"
grep '"trust store tools output"' "$WORK/srv.log" | grep -q '"update-ca-certificates":"' ||
  fail "no update-ca-certificates output in the entry"
# Only the new certificate was linked: the unrelated root's link is the same.
other_link="$T/etc/ssl/certs/other.pem"
other_inode=$(stat -c %i "$other_link") || fail "no link for the unrelated root"

# A reload finds the root trusted in these stores and installs nothing.
sed 's/"name":"Other Authority"/"name":"Other Authority","maintenance_interval":"11m"/' config.json >config2.json
curl -sf -X POST -H 'Content-Type: application/json' --data-binary @config2.json "http://$admin/load" ||
  fail "reload"
wait_log srv "root certificate is already trusted by system"
(($(grep -cF "installing root certificate" "$WORK/srv.log") == 1)) || fail "the reload installed the root again"

openssl verify -CAfile "$bundle" "$root" >/dev/null 2>&1 && fail "local root trusted before trust"
"$ORVAK" trust --address "$admin" >trust.out 2>&1 || fail "trust: $(cat trust.out)"
grep -q "installing root certificate" trust.out || fail "trust said: $(cat trust.out)"
openssl verify -CAfile "$bundle" "$root" >/dev/null 2>&1 || fail "local root not trusted after trust"
if ((have_nss)); then
  certutil -L -d "sql:$T/nssdb" | grep -q '^orvak-.*C,,' || fail "NSS: $(certutil -L -d "sql:$T/nssdb")"
fi
[[ $(stat -c %i "$other_link") == "$other_inode" ]] || fail "trust rebuilt the links of the other roots"
nick=$(basename "$(grep -l "$(sed -n 2p "$root")" "$T"/usr/local/share/ca-certificates/*.crt)" .crt)
if ((have_java)); then
  java_list | grep -q "^debian:$nick.pem," || fail "the hook did not add the root: $(java_list)"
  java_list | grep -q "^$nick," || fail "Java: $(java_list)"
fi

"$ORVAK" untrust --address "$admin" >untrust.out 2>&1 || fail "untrust: $(cat untrust.out)"
openssl verify -CAfile "$bundle" "$root" >/dev/null 2>&1 && fail "local root still trusted after untrust"
if ((have_java)); then
  java_list | grep -q "$nick" && fail "Java still holds the root: $(java_list)"
  java_list | grep -q "^other," || fail "untrust took the unrelated Java entry along"
fi
ls -l "$T/etc/ssl/certs" | grep -q "$nick" && fail "links to the removed root remain: $(ls -l "$T/etc/ssl/certs")"
openssl verify -CAfile "$bundle" "$T/usr/share/ca-certificates/test/other.crt" >/dev/null 2>&1 ||
  fail "untrust took the unrelated root along"

# --cert: the adapter flag is ignored, the other flags conflict.
"$ORVAK" trust --address "$admin" --ca other >/dev/null 2>&1 || fail "trust --ca other"
"$ORVAK" untrust --cert "$store/pki/authorities/other/root.crt" --adapter nope >untrust2.out 2>&1 ||
  fail "untrust --cert --adapter: $(cat untrust2.out)"
openssl verify -CAfile "$bundle" "$store/pki/authorities/other/root.crt" >/dev/null 2>&1 &&
  fail "other root still trusted after untrust --cert"
if ((have_nss)); then
  certutil -L -d "sql:$T/nssdb" | grep -q '^orvak-' && fail "NSS still holds: $(certutil -L -d "sql:$T/nssdb")"
fi

"$ORVAK" untrust --cert "$root" --ca local >conflict.out 2>&1
[[ $? == 1 ]] || fail "untrust --cert --ca: want status 1"
grep -q "conflicting command line arguments, cannot use --cert with other flags" conflict.out ||
  fail "conflict message: $(cat conflict.out)"
"$ORVAK" untrust --cert "$WORK/missing.pem" >missing.out 2>&1
[[ $? == 1 ]] && grep -q "accessing certificate file" missing.out || fail "missing file: $(cat missing.out)"

closed=$(free_port)
"$ORVAK" trust --address "127.0.0.1:$closed" >closed.out 2>&1
[[ $? == 1 ]] && grep -q "requesting CA info" closed.out || fail "nothing listening: $(cat closed.out)"
"$ORVAK" trust --address "$admin" --ca nope >nope.out 2>&1
[[ $? == 1 ]] && grep -q "no certificate authority configured with id: nope" nope.out || fail "unknown CA: $(cat nope.out)"
echo PASS
