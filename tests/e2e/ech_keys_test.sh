#!/usr/bin/env bash
# Encrypted ClientHello keys of the tls app: the first start generates a
# configuration for the public name and stores it privately, warns once
# that the keys are not served, and never logs the private key; a restart
# loads the same configuration instead of making another.
#   tests/e2e/ech_keys_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

storage=$WORK/storage
cat >config.json <<JSON
{"admin":{"disabled":true,"config":{"persist":false}},
 "logging":{"logs":{"default":{"level":"DEBUG"}}},
 "storage":{"module":"file_system","root":"$storage"},
 "apps":{"tls":{"encrypted_client_hello":{"configs":[{"public_name":" ECH.localhost "}]}}}}
JSON

start srv run --config config.json
srv_pid=$pid
wait_log srv '"ECH keys are managed but neither served nor published' 30
wait_log srv '"generated new ECH config"'
mapfile -t folders < <(find "$storage/ech/configs" -mindepth 1 -maxdepth 1 -type d)
((${#folders[@]} == 1)) || fail "expected one configuration folder, found ${#folders[@]}"
dir=${folders[0]}
for f in key.bin config.bin meta.json; do
  [[ -f $dir/$f ]] || fail "no $f in $dir"
  [[ $(stat -c %a "$dir/$f") == 600 ]] || fail "$f is not private: $(stat -c %a "$dir/$f")"
done
[[ $(stat -c %s "$dir/key.bin") == 32 ]] || fail "key.bin is not an X25519 private key"
# Version 0xfe0d, then the public name as trimmed and lower-cased.
[[ $(head -c 2 "$dir/config.bin" | od -An -tx1 | tr -d ' \n') == fe0d ]] || fail "config.bin has the wrong version"
grep -qaF 'ech.localhost' "$dir/config.bin" || fail "config.bin lacks the public name"
grep -qF '"publications":null' "$dir/meta.json" || fail "unexpected metadata: $(cat "$dir/meta.json")"
key_b64=$(base64 -w0 "$dir/key.bin")
key_hex=$(od -An -tx1 "$dir/key.bin" | tr -d ' \n')
grep -qF -e "$key_b64" -e "$key_hex" "$WORK/srv.log" && fail "the ECH private key was logged"
(($(grep -cF '"ECH keys are managed but neither served nor published' "$WORK/srv.log") == 1)) || fail "the warning is not given once"
kill -TERM "$srv_pid"
wait_exit "$srv_pid"

start again run --config config.json
again_pid=$pid
wait_log again '"loaded ECH config"' 30
grep -qF '"generated new ECH config"' "$WORK/again.log" && fail "a restart generated another configuration"
mapfile -t folders < <(find "$storage/ech/configs" -mindepth 1 -maxdepth 1 -type d)
((${#folders[@]} == 1)) || fail "the restart changed the configurations: ${folders[*]}"
kill -TERM "$again_pid"
wait_exit "$again_pid"
echo PASS
