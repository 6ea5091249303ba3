#!/usr/bin/env bash
# The information commands against the real executable: environ (with
# environment files), list-modules in its text and JSON forms, build-info
# and version.
#   tests/e2e/info_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

# run ARGS...: runs orvak to its end; status in $status, output in
# $WORK/out and $WORK/err.log.
run() {
  "$ORVAK" "$@" >"$WORK/out" 2>"$WORK/err.log" </dev/null
  status=$?
}

expect_status() {
  [[ $status -eq $1 ]] || fail "$2: status $status, want $1"
}

command -v jq >/dev/null || fail "jq is required"

run version
expect_status 0 "version"
version=$(cat "$WORK/out")
[[ -n $version && $(wc -l <"$WORK/out") -eq 1 && $(tail -c 1 "$WORK/out" | od -An -tx1) == " 0a" ]] ||
  fail "version: want one line ending in one line feed, got: $(od -c "$WORK/out" | tail -3)"

# --- environ ---------------------------------------------------------------

printf 'ORVAK_E2E_FROM_FILE=from file\nHOME=/not/used\n' >extra.env
export ORVAK_E2E_SET=yes
run environ --envfile extra.env
expect_status 0 "environ"
mapfile -t lines <"$WORK/out"
[[ ${lines[0]} == "orvak.HomeDir=$HOME" ]] || fail "environ: line 1 is '${lines[0]}'"
[[ ${lines[1]} == "orvak.AppDataDir=$XDG_DATA_HOME/orvak" ]] || fail "environ: line 2 is '${lines[1]}'"
[[ ${lines[2]} == "orvak.AppConfigDir=$XDG_CONFIG_HOME/orvak" ]] || fail "environ: line 3 is '${lines[2]}'"
[[ ${lines[3]} == "orvak.ConfigAutosavePath=$AUTOSAVE" ]] || fail "environ: line 4 is '${lines[3]}'"
[[ ${lines[4]} == "orvak.Version=$version" ]] || fail "environ: line 5 is '${lines[4]}', want the version"
[[ ${lines[11]} == *"=$WORK" ]] || fail "environ: line 12 is '${lines[11]}', want the working directory"
[[ ${lines[12]} == "" && ${lines[13]} == *=* ]] ||
  fail "environ: want one blank line between the working directory and the variables"
vars=$(tail -n +14 "$WORK/out")
grep -qx 'ORVAK_E2E_SET=yes' <<<"$vars" || fail "environ: inherited variable missing"
grep -qx 'ORVAK_E2E_FROM_FILE=from file' <<<"$vars" || fail "environ: variable from the environment file missing"
grep -qx "HOME=$HOME" <<<"$vars" || fail "environ: the environment file replaced a variable already set"

run environ --envfile missing.env
expect_status 1 "environ with a missing file"
[[ ! -s "$WORK/out" ]] || fail "environ with a missing file printed: $(head -3 "$WORK/out")"
grep -q '^Error: loading additional environment variables: ' "$WORK/err.log" ||
  fail "environ with a missing file: stderr is $(cat "$WORK/err.log")"

# --- list-modules ----------------------------------------------------------

run list-modules
expect_status 0 "list-modules"
mapfile -t lines <"$WORK/out"
count=$((${#lines[@]} - 2))
((count > 0)) || fail "list-modules printed no modules"
ids=("${lines[@]:0:count}")
[[ ${lines[count]} == "" && ${lines[count + 1]} == "  Standard modules: $count" ]] ||
  fail "list-modules: want a blank line and '  Standard modules: $count' last, got '${lines[*]: -2}'"
printf '%s\n' "${ids[@]}" | LC_ALL=C sort -c || fail "list-modules: IDs not in sorted order"
printf '%s\n' "${ids[@]}" | grep -qx 'orvak.storage.file_system' || fail "list-modules: file_system storage missing"

# Every module of this build comes from the main module: versions and paths
# are the main module's.
run list-modules --versions --packages
expect_status 0 "list-modules --versions --packages"
for id in "${ids[@]}"; do
  grep -qxF "$id (devel) orvak.dev/orvak" "$WORK/out" || fail "list-modules --versions --packages: no line for $id"
done
run list-modules --versions
grep -qxF "orvak.storage.file_system (devel)" "$WORK/out" || fail "list-modules --versions: $(head -3 "$WORK/out")"

run list-modules --json
expect_status 0 "list-modules --json"
jq -e . "$WORK/out" >/dev/null || fail "list-modules --json: not JSON"
[[ $(jq -r '.[].module_name' "$WORK/out") == "$(printf '%s\n' "${ids[@]}")" ]] ||
  fail "list-modules --json: names differ from the text listing"
jq -e 'all(.[]; .module_type == "standard" and .version == "(devel)" and .package_url == "orvak.dev/orvak")' \
  "$WORK/out" >/dev/null || fail "list-modules --json: unexpected entry: $(head -8 "$WORK/out")"
[[ $(sed -n 2p "$WORK/out") == "  {" ]] || fail "list-modules --json: not indented by two spaces"

for flag in --skip-standard -s; do
  run list-modules "$flag"
  expect_status 0 "list-modules $flag"
  [[ ! -s "$WORK/out" ]] || fail "list-modules $flag printed: $(head -3 "$WORK/out")"
done
run list-modules --json -s
[[ $(cat "$WORK/out") == "[]" ]] || fail "list-modules --json -s: $(cat "$WORK/out")"

# --- build-info ------------------------------------------------------------

run build-info
expect_status 0 "build-info"
grep -q $'^toolchain\t' "$WORK/out" || fail "build-info: no toolchain line"
grep -qx $'path\torvak.dev/orvak/cmd/orvak' "$WORK/out" || fail "build-info: no main package line"
grep -qx $'mod\torvak.dev/orvak\t(devel)' "$WORK/out" || fail "build-info: no main module line"
grep -q $'^dep\tfmt\t' "$WORK/out" || fail "build-info: no dependency lines"
[[ $(tail -c 2 "$WORK/out" | od -An -tx1) == " 0a 0a" ]] || fail "build-info: output does not end in a blank line"
! grep -q . "$WORK/err.log" || fail "build-info wrote to stderr: $(cat "$WORK/err.log")"

echo "PASS: info_test"
