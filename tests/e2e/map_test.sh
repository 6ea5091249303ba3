#!/usr/bin/env bash
# The map directive in a running site: exact inputs, regular expressions
# with submatches, "-" for no output, number outputs and defaults, read
# through placeholders by a later handler; and its configuration mistakes.
#   tests/e2e/map_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
[[ -n $port ]] || fail "no free port"

cat >Orvakfile <<EOF
http://127.0.0.1:$port {
	bind 127.0.0.1
	map {path} {kind} {price} {
		/a         exact      1.50
		"/q"       "quoted"   "1.50"
		~^/docs/(.+)\$ "doc:\$1" -
		/method    {method}   -
		~^/re-(.*)  {method}  2
		default    other      0
	}
	respond "kind={kind} price={price}"
}
EOF

start site run --config Orvakfile
wait_http "http://127.0.0.1:$port/"

# path | body
cases=(
  "/a|kind=exact price=1.5"
  "/q|kind=quoted price=1.50"
  "/docs/intro|kind=doc:intro price=0"
  "/method|kind=GET price=0"
  "/re-x|kind={http.request.method} price=2"
  "/nope|kind=other price=0"
)
for c in "${cases[@]}"; do
  IFS='|' read -r path want <<<"$c"
  got=$(curl -s "http://127.0.0.1:$port$path")
  [[ $got == "$want" ]] || fail "$path: '$got', want '$want'"
done

# Mistakes: a shorthand destination, too many outputs, two defaults, and
# duplicate inputs or a destination without braces (caught at load).
printf ':80 {\n\tmap {path} {host}\n}\n' >bad1
printf ':80 {\n\tmap {path} {a} {\n\t\tx 1 2\n\t}\n}\n' >bad2
printf ':80 {\n\tmap {path} {a} {\n\t\tdefault 1\n\t\tdefault 2\n\t}\n}\n' >bad3
printf ':80 {\n\tmap {path}\n}\n' >bad4
for f in "bad1|destination {host} conflicts with a Orvakfile placeholder shorthand" \
         "bad2|too many outputs" "bad3|defaults already defined" "bad4|missing destination argument(s)"; do
  file=${f%%|*} want=${f#*|}
  "$ORVAK" adapt --config "$file" --adapter orvakfile >out.json 2>err.txt && fail "$file adapted"
  grep -qF "$want" err.txt || fail "$file: $(cat err.txt)"
done
printf ':80 {\n\tmap {path} {a} {\n\t\tx 1\n\t\tx 2\n\t}\n}\n' >dup
"$ORVAK" validate --config dup --adapter orvakfile >out.txt 2>&1 && fail "duplicate inputs validated"
grep -qF "mapping 1 has a duplicate input 'x' previously used with mapping 0" out.txt || fail "dup: $(cat out.txt)"

kill -INT "$pid"
wait_exit "$pid" 20
