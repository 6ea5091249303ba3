#!/usr/bin/env bash
# Basic authentication with real peers: hashes made by `orvak hash-password`
# verify with python3-bcrypt and python3-argon2, hashes made by htpasswd and
# the argon2 command line log in through curl -u, the challenge names the
# realm, the password prompt does not echo (in tmux), and no credential
# reaches the logs.
#   tests/e2e/basic_auth_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

PY=/usr/bin/python3
for tool in htpasswd argon2 tmux; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit 0; }
done
$PY -c 'import bcrypt, argon2' 2>/dev/null || { echo "SKIP: python3-bcrypt or python3-argon2 missing"; exit 0; }

# verify ALGORITHM HASH PASSWORD: the peer library accepts the hash.
verify() {
  $PY - "$@" <<'PYEOF'
import sys
alg, h, pw = sys.argv[1], sys.argv[2], sys.argv[3]
if alg == "bcrypt":
    import bcrypt
    ok = bcrypt.checkpw(pw.encode(), h.encode())
else:
    import argon2
    try:
        ok = argon2.PasswordHasher().verify(h, pw)
    except argon2.exceptions.VerifyMismatchError:
        ok = False
sys.exit(0 if ok else 1)
PYEOF
}

# ---- hash-password against the peer libraries ----
bc=$("$ORVAK" hash-password --plaintext 'Tr0ub4dor&3') || fail "hash-password bcrypt"
[[ $bc == '$2a$14$'* && ${#bc} == 60 ]] || fail "bcrypt form: $bc"
verify bcrypt "$bc" 'Tr0ub4dor&3' || fail "python3-bcrypt refuses $bc"
verify bcrypt "$bc" 'tr0ub4dor&3' && fail "python3-bcrypt accepts a wrong password"

a1=$(printf 'correct horse\n' | "$ORVAK" hash-password --algorithm argon2id) || fail "hash-password argon2id"
a2=$("$ORVAK" hash-password -a argon2id -p 'correct horse')
[[ $a1 == '$argon2id$v=19$m=47104,t=1,p=1$'* && ${#a1} == 97 ]] || fail "argon2id form: $a1"
[[ ${a1%\$*} != "${a2%\$*}" ]] || fail "two argon2id runs share a salt"
verify argon2id "$a1" 'correct horse' || fail "python3-argon2 refuses $a1"
verify argon2id "$a2" 'correct horse' || fail "python3-argon2 refuses $a2"
verify argon2id "$a1" 'correct horse ' && fail "python3-argon2 accepts a wrong password"

# ---- the prompt at a terminal: no echo, asked twice ----
sock="orvak-auth-$$"
tmux_() { tmux -L "$sock" -f /dev/null "$@"; }
prompt_run() { # NAME FIRST SECOND
  tmux_ new-session -d -s "$1" -x 120 -y 20 "'$ORVAK' hash-password --bcrypt-cost 4 >'$WORK/$1.hash' 2>'$WORK/$1.err'; echo \$? >'$WORK/$1.rc'; sleep 30"
  local deadline=$((SECONDS + 20))
  until grep -q 'Enter password' "$WORK/$1.err" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
  tmux_ send-keys -t "$1" "$2" Enter
  until grep -q 'Confirm password' "$WORK/$1.err" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
  tmux_ capture-pane -p -t "$1" >"$WORK/$1.screen"
  tmux_ send-keys -t "$1" "$3" Enter
  until [[ -s $WORK/$1.rc ]] || ((SECONDS > deadline)); do sleep 0.1; done
}
trap 'tmux_ kill-server 2>/dev/null; cleanup' EXIT
prompt_run same 'Sekrit-Typed' 'Sekrit-Typed'
grep -q 'Sekrit' "$WORK/same.screen" && fail "the password was echoed: $(cat "$WORK/same.screen")"
[[ $(cat "$WORK/same.rc") == 0 ]] || fail "prompted hash failed: $(cat "$WORK/same.err")"
verify bcrypt "$(cat "$WORK/same.hash")" 'Sekrit-Typed' || fail "prompted hash does not verify"
prompt_run differ 'one-thing' 'another'
[[ $(cat "$WORK/differ.rc") == 1 ]] || fail "mismatched entries: status $(cat "$WORK/differ.rc")"
grep -q 'password does not match' "$WORK/differ.err" || fail "mismatch message: $(cat "$WORK/differ.err")"
# An interrupt at the prompt ends the command with status 1 and gives the
# terminal its echo back.
tmux_ new-session -d -s intr -x 120 -y 20 "'$ORVAK' hash-password 2>'$WORK/intr.err'; echo \$? >'$WORK/intr.rc'; stty -a >'$WORK/intr.stty'; sleep 30"
deadline=$((SECONDS + 20))
until grep -q 'Enter password' "$WORK/intr.err" 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
tmux_ send-keys -t intr 'half-typed' C-c
until [[ -s $WORK/intr.stty ]] || ((SECONDS > deadline)); do sleep 0.1; done
[[ $(cat "$WORK/intr.rc") == 1 ]] || fail "interrupted prompt: status $(cat "$WORK/intr.rc")"
grep -qw -- '-echo' "$WORK/intr.stty" && fail "the echo stayed off after the interrupt: $(cat "$WORK/intr.stty")"
grep -qw 'echo' "$WORK/intr.stty" || fail "stty: $(cat "$WORK/intr.stty")"
tmux_ kill-server 2>/dev/null

# ---- logging in with curl -u ----
fast=$("$ORVAK" hash-password --bcrypt-cost 4 -p 'alice-pw')
htp=$(htpasswd -nbB -C 4 bob 'bob-pw' | cut -d: -f2)
[[ $htp == '$2y$'* ]] || fail "htpasswd form: $htp"
cli=$(printf '%s' 'carol-pw' | argon2 'pepper-and-salt' -id -t 1 -m 10 -p 1 -l 32 -e)
b64=$(printf '%s' "$fast" | base64 -w0)
port=$(free_port)
cat >Orvakfile <<EOF
{
	admin off
}
:$port {
	log {
		output file $WORK/access.log
	}
	basic_auth /private/* {
		alice $fast
		bob $htp
	}
	basic_auth /argon/* argon2id "Argon Realm" {
		carol $cli
		dave $b64
	}
	respond "hello {http.auth.user.id}"
}
EOF
# dave's base64 password decodes to a bcrypt hash, which argon2id refuses:
# the provider reports the error and answers 401.
start srv run --config Orvakfile --adapter orvakfile
wait_http "http://127.0.0.1:$port/"

url="http://127.0.0.1:$port"
while IFS='|' read -r path user pass want_code want_body want_realm; do
  args=(-s -o body.txt -D head.txt -w '%{http_code}')
  [[ -n $user ]] && args+=(-u "$user:$pass")
  code=$(curl "${args[@]}" "$url$path")
  [[ $code == "$want_code" ]] || fail "$path as '$user': status $code, want $want_code"
  if [[ $want_code == 200 ]]; then
    [[ $(cat body.txt) == "$want_body" ]] || fail "$path as $user: body '$(cat body.txt)'"
  else
    grep -qi "^WWW-Authenticate: Basic realm=\"$want_realm\"" head.txt || fail "$path as '$user': $(cat head.txt)"
  fi
done <<EOF
/private/x|alice|alice-pw|200|hello alice|
/private/x|bob|bob-pw|200|hello bob|
/private/x|alice|bob-pw|401||restricted
/private/x|mallory|alice-pw|401||restricted
/private/x|||401||restricted
/argon/x|carol|carol-pw|200|hello carol|
/argon/x|carol|Carol-pw|401||Argon Realm
/argon/x|dave|alice-pw|401||Argon Realm
EOF

# Repeated logins are answered from the cache, also in parallel.
curls=()
for i in $(seq 1 8); do
  curl -s -o /dev/null -w '%{http_code}\n' -u bob:bob-pw "$url/private/y" >>codes.txt &
  curls+=($!)
done
wait "${curls[@]}"
[[ $(grep -c '^200$' codes.txt) == 8 ]] || fail "parallel logins: $(tr '\n' ' ' <codes.txt)"

grep -q 'auth provider returned error' srv.log || fail "the provider error was not logged"
for secret in alice-pw bob-pw carol-pw "$(printf 'alice:alice-pw' | base64)"; do
  grep -qF -- "$secret" srv.log access.log && fail "a credential reached the logs: $secret"
done
grep -q '"Authorization":\["REDACTED"\]' access.log || fail "access log: $(head -c 600 access.log)"
echo PASS
