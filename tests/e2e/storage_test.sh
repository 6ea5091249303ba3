#!/usr/bin/env bash
# storage export and import against the real executable and a file system
# storage: the archive is one that GNU tar and bsdtar read, private to its
# owner, and restores every key byte for byte; archives with escaping names
# or links are refused or skipped; a failed or stopped export leaves the
# output path as it was, and a cut archive is refused with a message.
#   tests/e2e/storage_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

PY=/usr/bin/python3

# run ARGS...: runs orvak to its end; status in $status, output in
# $WORK/out and $WORK/err.log.
run() {
  "$ORVAK" "$@" >"$WORK/out" 2>"$WORK/err.log" </dev/null
  status=$?
}

expect_status() {
  [[ $status -eq $1 ]] || fail "$2: status $status, want $1"
}

# storage_config FILE ROOT: a configuration whose storage is rooted at ROOT.
storage_config() {
  printf '{"admin":{"disabled":true},"storage":{"module":"file_system","root":"%s"}}\n' "$2" >"$1"
}

# same_tree A B: both roots hold the same keys with the same bytes.
same_tree() {
  [[ $(cd "$1" && find . -type f | LC_ALL=C sort) == $(cd "$2" && find . -type f | LC_ALL=C sort) ]] ||
    fail "$3: key sets differ: $(diff <(cd "$1" && find . -type f | sort) <(cd "$2" && find . -type f | sort))"
  local f
  while IFS= read -r f; do
    cmp -s "$1/$f" "$2/$f" || fail "$3: $f differs"
  done < <(cd "$1" && find . -type f)
}

src=$WORK/src
long_name="certificates/acme-v02.api.example.com-directory/$(printf 'x%.0s' {1..120}).example.com.key"
mkdir -p "$src/certificates/acme/example.com" "$(dirname "$src/$long_name")"
printf 'top-level value\n' >"$src/last_clean.json"
head -c 4096 /dev/urandom >"$src/certificates/acme/example.com/example.com.key"
head -c 777 /dev/urandom >"$src/$long_name"
: >"$src/empty"
storage_config cfg.json "$src"
storage_config cfg2.json "$WORK/dst"
keys=$(cd "$src" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)

# --- export to a file ------------------------------------------------------

run storage export --config cfg.json --output out.tar
expect_status 0 "export"
[[ ! -s "$WORK/out" ]] || fail "export printed on stdout"
[[ $(stat -c %a out.tar) == 600 ]] || fail "export: archive mode $(stat -c %a out.tar), want 600"

[[ $(tar -tf out.tar | LC_ALL=C sort) == "$keys" ]] || fail "GNU tar lists: $(tar -tf out.tar)"
[[ $(bsdtar -tf out.tar | LC_ALL=C sort) == "$keys" ]] || fail "bsdtar lists: $(bsdtar -tf out.tar)"
tar -tvf out.tar | while read -r mode owner _; do
  [[ $mode == -rw------- && $owner == 0/0 ]] || fail "entry with mode $mode and owner $owner"
done || exit 1

# An existing, wider file is narrowed before anything is written to it.
echo old >wide.tar
chmod 644 wide.tar
run storage export -c cfg.json -o wide.tar
expect_status 0 "export over an existing file"
[[ $(stat -c %a wide.tar) == 600 ]] || fail "export over a 0644 file left mode $(stat -c %a wide.tar)"
cmp -s out.tar wide.tar || fail "export over an existing file: archive differs"

# --- import into an empty storage ------------------------------------------

run storage import --config cfg2.json --input out.tar
expect_status 0 "import"
[[ $(cat "$WORK/out") == "Successfully imported storage" ]] || fail "import printed: $(cat "$WORK/out")"
same_tree "$src" "$WORK/dst" "import"

# Again: the same storage.
run storage import -c cfg2.json -i out.tar
expect_status 0 "second import"
same_tree "$src" "$WORK/dst" "second import"

# Through a pipe, both ends on the standard streams.
storage_config cfg3.json "$WORK/piped"
"$ORVAK" storage export --config cfg.json --output - 2>/dev/null |
  "$ORVAK" storage import --config cfg3.json --input - >"$WORK/out" 2>"$WORK/err.log"
[[ ${PIPESTATUS[*]} == "0 0" ]] || fail "pipeline: statuses ${PIPESTATUS[*]}"
[[ $(cat "$WORK/out") == "Successfully imported storage" ]] || fail "pipeline import printed: $(cat "$WORK/out")"
same_tree "$src" "$WORK/piped" "pipeline"

# --- hostile archives ------------------------------------------------------

# craft FILE NAME:TYPE...: a tar whose entries are regular files ("f", the
# content is the name) or symbolic links to /etc/passwd ("l").
craft() {
  "$PY" - "$@" <<'EOF'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w", format=tarfile.PAX_FORMAT) as t:
    for entry in sys.argv[2:]:
        name, kind = entry.rsplit(":", 1)
        info = tarfile.TarInfo(name)
        if kind == "l":
            info.type, info.linkname = tarfile.SYMTYPE, "/etc/passwd"
            t.addfile(info)
        else:
            data = name.encode()
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
EOF
}

for bad in ../evil /abs-evil sub/../../evil; do
  storage_config bad.json "$WORK/victim/root"
  craft bad.tar first:f "$bad:f" after:f
  run storage import -c bad.json -i bad.tar
  expect_status 3 "import of $bad"
  [[ ! -s "$WORK/out" ]] || fail "import of $bad printed: $(cat "$WORK/out")"
  [[ -f "$WORK/victim/root/first" ]] || fail "import of $bad: the entry before it is not stored"
  [[ ! -e "$WORK/victim/root/after" ]] || fail "import of $bad: the entry after it is stored"
  [[ ! -e "$WORK/victim/evil" && ! -e /abs-evil ]] || fail "import of $bad: wrote outside the root"
  [[ $(find "$WORK/victim" -type f | wc -l) -eq 1 ]] || fail "import of $bad: $(find "$WORK/victim" -type f)"
  rm -rf "$WORK/victim"
done

storage_config links.json "$WORK/links"
craft links.tar link:l ok:f
run storage import -c links.json -i links.tar
expect_status 0 "import with a symbolic link"
[[ -f "$WORK/links/ok" && ! -e "$WORK/links/link" && ! -L "$WORK/links/link" ]] ||
  fail "import with a symbolic link: $(ls -la "$WORK/links")"
grep -q 'skipping archive entry that is not a regular file' "$WORK/err.log" || fail "no warning for the skipped link"

printf 'this is not a tar archive, not even close; %0600d' 0 >junk.tar
run storage import -c cfg2.json -i junk.tar
expect_status 3 "import of junk"
grep -q '^Error: importing from junk.tar: reading archive: ' "$WORK/err.log" ||
  fail "import of junk: $(cat "$WORK/err.log")"

# --- cut archives and interrupted exports ------------------------------------

# Cut inside an entry, and cut where an entry ends (no end blocks): both
# refused, naming the archive and the cause.
head -c 5000 out.tar >cut.tar
storage_config cut.json "$WORK/cut"
run storage import -c cut.json -i cut.tar
expect_status 3 "import of a cut archive"
grep -q '^Error: importing from cut.tar: reading archive: ' "$WORK/err.log" ||
  fail "import of a cut archive: $(cat "$WORK/err.log")"
[[ ! -s "$WORK/out" ]] || fail "import of a cut archive printed: $(cat "$WORK/out")"
"$PY" - out.tar edge.tar <<'EOF'
import sys, tarfile
# The bytes up to the end of the first entry's data and padding.
with tarfile.open(sys.argv[1]) as t:
    first = t.next()
    end = first.offset_data + (first.size + 511) // 512 * 512
open(sys.argv[2], "wb").write(open(sys.argv[1], "rb").read()[:end])
EOF
run storage import -c cut.json -i edge.tar
expect_status 3 "import of an archive cut at an entry's end"
want='Error: importing from edge.tar: reading archive: truncated: the archive ends without its end-of-archive blocks, after 1 entry'
grep -qxF -- "$want" "$WORK/err.log" || fail "import of an archive cut at an entry's end: $(cat "$WORK/err.log")"

# no_temp DIR WHAT: no temporary archive is left in DIR.
no_temp() {
  local left
  left=$(find "$1" -maxdepth 1 -name '.*.tmp')
  [[ -z $left ]] || fail "$2: temporary file left: $left"
}

# An export that fails part-way (a key that cannot be read: a socket)
# leaves the previous archive, says why, and removes its temporary file.
mkdir -p "$WORK/failing"
head -c 100000 /dev/urandom >"$WORK/failing/a"
"$PY" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$WORK/failing/b"
storage_config failing.json "$WORK/failing"
cp out.tar previous.tar
run storage export -c failing.json -o out.tar
expect_status 3 "export with an unreadable key"
grep -q '^Error: exporting to out.tar: ' "$WORK/err.log" || fail "export with an unreadable key: $(cat "$WORK/err.log")"
cmp -s out.tar previous.tar || fail "export with an unreadable key changed the output"
no_temp . "export with an unreadable key"

# An export stopped while it writes: a key that is a pipe holds it after the
# first entry, with the archive partly written beside the output.
mkdir -p "$WORK/blocking"
head -c 1000000 /dev/urandom >"$WORK/blocking/a"
mkfifo "$WORK/blocking/b"
storage_config blocking.json "$WORK/blocking"
partial() { find . -maxdepth 1 -name '.out.tar.*.tmp' -size +100k; }
for sig in TERM INT KILL; do
  "$ORVAK" storage export -c blocking.json -o out.tar </dev/null >/dev/null 2>"$WORK/err.log" &
  epid=$!
  for _ in $(seq 200); do
    [[ -n $(partial) ]] && break
    sleep 0.05
  done
  [[ -n $(partial) ]] || fail "SIG$sig: the export wrote no temporary file"
  kill -s "$sig" "$epid"
  wait "$epid"
  estatus=$?
  [[ $estatus -eq $((128 + $(kill -l "$sig"))) ]] || fail "SIG$sig: the export ended with status $estatus"
  cmp -s out.tar previous.tar || fail "SIG$sig: the stopped export changed the output"
  if [[ $sig == KILL ]]; then
    rm -f .out.tar.*.tmp  # nothing can catch SIGKILL
  else
    no_temp . "export stopped by SIG$sig"
  fi
done

# The archive replaces the file a symbolic link names; the link stays.
ln -s out.tar link.tar
run storage export -c cfg.json -o link.tar
expect_status 0 "export through a link"
[[ -L link.tar ]] || fail "export through a link replaced the link"
cmp -s out.tar previous.tar || fail "export through a link did not reach the file"
# A device is written in place.
run storage export -c cfg.json -o /dev/null
expect_status 0 "export to /dev/null"
[[ -c /dev/null ]] || fail "export replaced /dev/null"

# --- configurations and flags ------------------------------------------------

# An Orvakfile naming the storage in its global options.
printf '{\n\tadmin off\n\tstorage file_system %s\n}\n' "$src" >Orvakfile
run storage export -c Orvakfile -o fromfile.tar
expect_status 0 "export with an Orvakfile storage option: $(cat "$WORK/err.log")"
[[ $(tar -tf fromfile.tar | LC_ALL=C sort) == "$keys" ]] || fail "Orvakfile storage export lists: $(tar -tf fromfile.tar)"

# No storage member: the default storage under the data directory.
mkdir -p "$XDG_DATA_HOME/orvak/acme"
printf 'account' >"$XDG_DATA_HOME/orvak/acme/account.json"
echo '{"apps":{}}' >nostorage.json
run storage export -c nostorage.json -o default.tar
expect_status 0 "export of the default storage"
tar -tf default.tar | grep -qx 'acme/account.json' || fail "default storage export lists: $(tar -tf default.tar)"

: >empty.json
for args in "export -c empty.json -o x.tar" "import -c empty.json -i out.tar"; do
  run storage $args
  expect_status 1 "storage $args"
  grep -q '^Error: ' "$WORK/err.log" || fail "storage $args: no error shown"
done
[[ ! -e x.tar ]] || fail "export with a bad config created its output"

declare -A missing=(
  ["export -o x.tar"]="--config is required" ["export -c cfg.json"]="--output is required"
  ["import -i out.tar"]="--config is required" ["import -c cfg2.json"]="--input is required"
)
for args in "${!missing[@]}"; do
  run storage $args
  expect_status 1 "storage $args"
  [[ $(cat "$WORK/err.log") == "Error: ${missing[$args]}" ]] || fail "storage $args: stderr $(cat "$WORK/err.log")"
done

run storage export -c cfg.json -o "$WORK/no/such/dir/out.tar"
expect_status 1 "export to a missing directory"
grep -q '^Error: opening output file: ' "$WORK/err.log" || fail "export to a missing directory: $(cat "$WORK/err.log")"
run storage import -c cfg2.json -i missing.tar
expect_status 1 "import of a missing file"
grep -q '^Error: opening input file: ' "$WORK/err.log" || fail "import of a missing file: $(cat "$WORK/err.log")"

run storage
expect_status 0 "storage alone"
grep -q 'export' "$WORK/out" && grep -q 'import' "$WORK/out" || fail "storage alone: no help listing both commands"

echo "PASS: storage_test"
