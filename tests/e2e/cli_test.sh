#!/usr/bin/env bash
# End-to-end checks of the command line: help, version, errors, manual
# pages and completion scripts, run against the real executable.
#   tests/e2e/cli_test.sh path/to/orvak
set -u

ORVAK=${1:?usage: cli_test.sh path/to/orvak}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# run ARGS...: runs orvak, leaving the status in $status and the output in
# $WORK/out and $WORK/err.
run() {
  "$ORVAK" "$@" >"$WORK/out" 2>"$WORK/err"
  status=$?
}

expect_status() {
  [[ $status -eq $1 ]] || fail "$2: status $status, want $1 (stderr: $(cat "$WORK/err"))"
}

expect_empty() {
  [[ ! -s "$WORK/$1" ]] || fail "$2: std$1 not empty: $(cat "$WORK/$1")"
}

pointer=$'\nFull documentation is available at:\nhttps://orvak.dev/docs/command-line'

# The root alone prints its help, ending in the documentation pointer.
run
expect_status 0 "orvak alone"
out=$(cat "$WORK/out")
[[ $out == *"Usage:"*"Available Commands:"* ]] || fail "orvak alone: no usage in help"
[[ $out == *"$pointer" ]] || fail "orvak alone: help does not end in the documentation pointer"
[[ $(tail -c 1 "$WORK/out" | od -An -c | tr -d ' ') == '\n' ]] || fail "orvak alone: help does not end in a newline"

run help version
expect_status 0 "orvak help version"
out=$(cat "$WORK/out")
[[ $out == *"Prints the version"*"orvak version [flags]"* ]] || fail "orvak help version: unexpected help: $out"
[[ $out == *"$pointer" ]] || fail "orvak help version: no documentation pointer"

run version
expect_status 0 "orvak version"
version=$(cat "$WORK/out")
[[ -n $version ]] || fail "orvak version printed nothing"
for flag in --version -v; do
  run "$flag"
  expect_status 0 "orvak $flag"
  [[ $(cat "$WORK/out") == "$version" ]] || fail "orvak $flag: $(cat "$WORK/out"), want $version"
  [[ $(wc -l <"$WORK/out") -eq 1 ]] || fail "orvak $flag: not exactly one line"
done

run no-such-command
expect_status 1 "unknown command"
expect_empty out "unknown command"
[[ $(cat "$WORK/err") == $'Error: unknown command "no-such-command" for "orvak"\nRun \'orvak --help\' for usage.' ]] ||
  fail "unknown command: stderr is: $(cat "$WORK/err")"

run version --no-such-flag
expect_status 1 "unknown flag"
[[ $(cat "$WORK/err") == "Error: unknown flag: --no-such-flag" ]] || fail "unknown flag: stderr is: $(cat "$WORK/err")"

# manpage without a directory: status 3 and nothing printed.
for args in "manpage" "manpage --directory \"  \""; do
  eval "run $args"
  expect_status 3 "orvak $args"
  expect_empty out "orvak $args"
  expect_empty err "orvak $args"
done

run manpage --directory "$WORK/man/man8"
expect_status 0 "orvak manpage --directory"
for page in orvak.8 orvak-version.8 orvak-manpage.8 orvak-completion.8; do
  [[ -f "$WORK/man/man8/$page" ]] || fail "manpage: $page not written"
done
[[ ! -e "$WORK/man/man8/orvak-help.8" ]] || fail "manpage: a page for the help command"
if command -v man >/dev/null; then
  for page in "$WORK"/man/man8/*.8; do
    MANWIDTH=80 man --warnings -l "$page" >"$WORK/rendered" 2>"$WORK/man-err" || fail "man -l $page failed"
    [[ ! -s "$WORK/man-err" ]] || fail "man -l $page warned: $(cat "$WORK/man-err")"
    name=$(basename "$page" .8)
    grep -q -- "$name" "$WORK/rendered" || fail "man -l $page: page does not name $name"
  done
fi

# completion: one of four shells, checked by the shells that are installed.
for shell in bash zsh fish powershell; do
  run completion "$shell"
  expect_status 0 "orvak completion $shell"
  [[ -s "$WORK/out" ]] || fail "orvak completion $shell printed nothing"
  cp "$WORK/out" "$WORK/completion.$shell"
done
if command -v bash >/dev/null; then
  bash -n "$WORK/completion.bash" || fail "bash -n rejects the bash completion"
  got=$(bash --norc -c 'source "$1"; COMP_WORDS=(orvak vers); COMP_CWORD=1; _orvak; echo "${COMPREPLY[*]}"' _ \
    "$WORK/completion.bash")
  [[ $got == "version" ]] || fail "bash completion of 'orvak vers' offers '$got'"
fi
if command -v zsh >/dev/null; then
  zsh -n "$WORK/completion.zsh" || fail "zsh -n rejects the zsh completion"
fi
if command -v fish >/dev/null; then
  fish --no-execute "$WORK/completion.fish" || fail "fish --no-execute rejects the fish completion"
fi
if command -v pwsh >/dev/null; then
  pwsh -NoProfile -NonInteractive -Command "\$e = \$null; [void][System.Management.Automation.Language.Parser]::ParseFile('$WORK/completion.powershell', [ref]\$null, [ref]\$e); if (\$e) { \$e; exit 1 }" ||
    fail "pwsh rejects the PowerShell completion"
fi

for args in "completion" "completion bash zsh" "completion tcsh"; do
  eval "run $args"
  expect_status 1 "orvak $args"
  expect_empty out "orvak $args"
  grep -q '^Error: ' "$WORK/err" || fail "orvak $args: no error printed"
done

echo "PASS: cli_test"
