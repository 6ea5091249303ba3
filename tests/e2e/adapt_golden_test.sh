#!/usr/bin/env bash
# `orvak adapt --pretty` prints exactly the golden output of every
# Orvakfile pair in orvakconfig/httporvakfile/testdata (an input, a line of
# ten dashes, the expected JSON or "error: ...", optionally warnings).
#   tests/e2e/adapt_golden_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

DATA=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../orvakconfig/httporvakfile/testdata" && pwd)
# Each adapt is a process of its own, so they run a few at a time; the
# outputs are checked afterwards, in order.
jobs_max=$(nproc)
names=()
for golden in "$DATA"/*.txt; do
  [[ -e $golden ]] || continue
  name=$(basename "$golden" .txt)
  names+=("$name")
  mkdir -p "$WORK/$name"
  # Sections: input, expected output, warnings.
  awk -v dir="$WORK/$name" '
    /^----------$/ { part++; next }
    { print > (dir "/part" (part + 0)) }
  ' "$golden"
  touch "$WORK/$name/part0" "$WORK/$name/part1"
  mv "$WORK/$name/part0" "$WORK/$name/Orvakfile"
  while (($(jobs -rp | wc -l) >= jobs_max)); do wait -n; done
  (cd "$WORK/$name" && "$ORVAK" adapt --config Orvakfile --pretty >out 2>err; echo $? >rc) &
done
wait
count=0
for name in "${names[@]}"; do
  rc=$(cat "$WORK/$name/rc" 2>/dev/null) || fail "$name: adapt left no exit status"
  first=$(head -n1 "$WORK/$name/part1")
  if [[ $first == error:* ]]; then
    [[ $rc -ne 0 ]] || fail "$name: adapt succeeded, want ${first}"
    want=${first#error: }
    grep -qF -- "$want" "$WORK/$name/err" || fail "$name: stderr lacks '$want': $(cat "$WORK/$name/err")"
  else
    [[ $rc -eq 0 ]] || fail "$name: exit $rc: $(cat "$WORK/$name/err")"
    cmp -s "$WORK/$name/out" "$WORK/$name/part1" || fail "$name: output differs: $(diff "$WORK/$name/part1" "$WORK/$name/out" | head -20)"
  fi
  count=$((count + 1))
done
[[ $count -gt 0 ]] || fail "no golden files in $DATA"
echo "adapted $count golden files"
