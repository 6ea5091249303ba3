#!/usr/bin/env bash
# `orvak fmt`: printing, the formatting check, --diff, --overwrite and stdin.
#   tests/e2e/fmt_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

printf 'example.com {\n\trespond ok\n}\n' >good
printf 'example.com {\nrespond ok\n}\n' >Orvakfile

"$ORVAK" fmt good >out 2>err || fail "formatted file: exit $?"
cmp -s out good || fail "formatted file printed differently"

"$ORVAK" fmt >out 2>err
[[ $? -eq 1 ]] || fail "unformatted Orvakfile: want exit 1"
cmp -s out good || fail "unformatted: the result was not printed"
grep -q "Orvakfile:2: Orvakfile input is not formatted" err || fail "unformatted: message $(cat err)"

"$ORVAK" fmt --diff Orvakfile >out 2>err
grep -qx -- "- respond ok" out || fail "diff: no removed line"
grep -qxP -- "\+ \trespond ok" out || fail "diff: no added line"

"$ORVAK" fmt - <Orvakfile >out 2>err || fail "stdin: exit $?"
cmp -s out good || fail "stdin: wrong result"

"$ORVAK" fmt --overwrite Orvakfile >out 2>err || fail "overwrite: exit $?"
[[ ! -s out ]] || fail "overwrite printed output"
cmp -s Orvakfile good || fail "overwrite: file not formatted"

"$ORVAK" fmt a b >out 2>err
[[ $? -eq 1 ]] && grep -q "fmt does not support multiple files  a b" err || fail "two files: $(cat err)"
"$ORVAK" fmt --config good other >out 2>err
[[ $? -eq 1 ]] && grep -q "fmt does not support multiple files good other" err || fail "config and file: $(cat err)"
"$ORVAK" fmt missing >out 2>err
[[ $? -eq 1 ]] && grep -q "reading input file:" err || fail "missing file: $(cat err)"
echo "fmt_test: ok"
