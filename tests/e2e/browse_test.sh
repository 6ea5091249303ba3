#!/usr/bin/env bash
# Directory listings through an Orvakfile site and through `orvak
# file-server`: JSON, text and HTML forms, sorting cookies, paging, the
# trailing-slash redirect, conditional requests, hidden names and linked
# directories; a headless chromium renders the page under its
# Content-Security-Policy without console errors, filters rows from the
# search parameter and lays out the grid.
#   tests/e2e/browse_test.sh path/to/orvak
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/run_lib.sh"

mkdir -p site/sub site/.git site/many
echo hello >site/a.txt
head -c 1536 /dev/zero >site/b.bin
echo x >"site/we ird<&>.txt"
ln -s sub site/linkdir
# A link to a file outside the root.
printf x >outside.txt
ln -s "$WORK/outside.txt" site/zlink.txt
for i in 1 2 3 4 5; do echo "$i" >"site/many/f$i"; done
touch -d '2020-01-01 00:00:00 UTC' site/a.txt
# A custom page under its own hide rules, with a sub-request.
mkdir -p csite/custom/empty
echo x >csite/custom/x.txt
echo topsecret >csite/custom/secret.txt
echo topsecret >csite/custom/empty/secret.txt
printf '%s' '{{range .Items}}[{{.Name}}]{{end}} exists={{fileExists "custom/secret.txt"}} inc={{httpInclude "/a.txt"}}{{if .Req.URL.Query.Get "read"}}{{readFile "custom/secret.txt"}}{{end}}' >custom.tpl

port=$(free_port)
cat >Orvakfile <<EOF2
{
	admin off
	auto_https off
}
http://127.0.0.1:$port {
	root * $WORK/site
	file_server /custom/* {
		# The page's file functions read through the file server's own root.
		root $WORK/csite
		hide secret.txt
		browse $WORK/custom.tpl
	}
	file_server /many/* {
		browse {
			file_limit 2
		}
	}
	file_server {
		hide .git
		browse {
			reveal_symlinks
		}
	}
}
EOF2
start srv run --config Orvakfile
wait_http "http://127.0.0.1:$port/a.txt"
base="http://127.0.0.1:$port"

# A directory without its slash is redirected, keeping the query.
code=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "$base/sub?x=1")
[[ $code == "308 $base/sub/?x=1" ]] || fail "redirect: $code"

curl -s -H 'Accept: text/html, application/json' "$base/" >list.json
jq -e 'map(.name) == ["linkdir/", "many/", "sub/", "a.txt", "b.bin", "we ird<&>.txt", "zlink.txt"]' list.json >/dev/null ||
  fail "default order: $(cat list.json)"
grep -q '\\u003c\\u0026\\u003e' list.json || fail "JSON names not escaped: $(cat list.json)"
jq -e '.[0] | .is_dir and .is_symlink and .url == "./linkdir/" and (.symlink_path | endswith("/site/sub"))' \
  list.json >/dev/null || fail "linked directory: $(jq -c '.[0]' list.json)"
jq -e '.[] | select(.name == "we ird<&>.txt") | .url == "./we%20ird%3C&%3E.txt"' list.json >/dev/null ||
  fail "escaped url: $(cat list.json)"

# Sorting by query sets a cookie that later requests follow.
curl -s -c jar -o /dev/null -H 'Accept: application/json' "$base/?sort=size&order=desc"
grep -q $'sort\tsize' jar || fail "no sort cookie: $(cat jar)"
curl -s -b jar -H 'Accept: application/json' "$base/" | jq -e 'map(.name)[0:3] == ["b.bin", "a.txt", "we ird<&>.txt"]' \
  >/dev/null || fail "cookie sort"
# Pages, and an offset past the end empties the page.
[[ $(curl -s -H 'Accept: application/json' "$base/?sort=name&offset=1&limit=2" | jq -c 'map(.name)') == '["b.bin","linkdir/"]' ]] ||
  fail "page"
[[ $(curl -s -H 'Accept: application/json' "$base/sub/") == null ]] || fail "empty dir is not null"
# The link outside the root is listed as a link with its target's size and
# resolved path, and served as the file server serves any link.
jq -e --arg t "$(realpath "$WORK/outside.txt")" '.[] | select(.name == "zlink.txt") |
  .is_symlink and .size == 1 and .symlink_path == $t and (.is_dir | not)' list.json >/dev/null ||
  fail "link outside the root: $(jq -c '.[] | select(.name == "zlink.txt")' list.json)"
[[ $(curl -s "$base/zlink.txt") == x ]] || fail "link outside the root not served as its target"
# A directory whose entries are all hidden lists no entries at all.
[[ $(curl -s -H 'Accept: application/json' "$base/custom/empty/") == null ]] || fail "all-hidden dir is not null"
# The custom page neither lists nor reads the hidden file, and its
# sub-request is served.
[[ $(curl -s "$base/custom/") == '[empty/][x.txt] exists=false inc=hello' ]] ||
  fail "custom page: $(curl -s "$base/custom/")"
[[ $(curl -s -o body.txt -w '%{http_code}' "$base/custom/?read=1") == 500 ]] || fail "custom page read a hidden file"
grep -q topsecret body.txt && fail "hidden text sent: $(cat body.txt)"
[[ $(curl -s -o /dev/null -w '%{http_code}' "$base/custom/secret.txt") == 404 ]] || fail "hidden file served"
# file_limit reads only two entries of five.
[[ $(curl -s -H 'Accept: application/json' "$base/many/" | jq length) == 2 ]] || fail "file_limit"

curl -s -H 'Accept: text/plain' "$base/?sort=name" >list.txt
# Tab padding follows each cell: every line starts with its name.
head -1 list.txt | grep -Eq $'^Name\t+Size\t+Modified$' || fail "text header: $(cat -A list.txt)"
grep -Eq $'^a[.]txt\t+6 B\t+January 1, 2020 at 00:00:00$' list.txt || fail "text row: $(cat -A list.txt)"

lm=$(curl -s -D - -o /dev/null "$base/" | tr -d '\r' | sed -n 's/^Last-Modified: //p')
[[ -n $lm ]] || fail "no Last-Modified"
[[ $(curl -s -o /dev/null -w '%{http_code}' -H "If-Modified-Since: $lm" "$base/") == 304 ]] || fail "not 304"

curl -s -D page.head -o page.html "$base/"
grep -qi '^Content-Security-Policy: default-src .none.; .*script-src .nonce-' page.head || fail "CSP: $(cat page.head)"
grep -q 'we ird&lt;&amp;&gt;.txt' page.html || fail "HTML name not escaped"
grep -q '\.git' page.html && fail "hidden .git listed"

chrome=$(command -v chromium || command -v chromium-browser || true)
if [[ -z $chrome ]]; then
  echo "SKIP (chromium part): chromium is not installed"
else
  flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --enable-logging=stderr --v=0
    --user-data-dir="$(mktemp -d -p "$WORK")")
  [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
  timeout 90 "$chrome" "${flags[@]}" --virtual-time-budget=5000 --dump-dom "$base/?filter=b.b" \
    >dom.html 2>chrome.err </dev/null || true
  grep -q 'data-name="b.bin"' dom.html || fail "no listing rendered: $(tail -5 chrome.err)"
  grep -i 'CONSOLE' chrome.err | grep -Ei 'refused|error|uncaught' && fail "console errors"
  # The search filter hid the other rows, and the size bars were drawn.
  grep -q 'data-name="a.txt" style="display: none;"' dom.html || fail "filter did not hide a.txt"
  grep -q 'data-name="b.bin">' dom.html || fail "filter hid b.bin"
  grep -q 'class="sizebar" style="width: 100' dom.html || fail "size bars not drawn"
  timeout 90 "$chrome" "${flags[@]}" --virtual-time-budget=5000 --dump-dom "$base/?layout=grid" \
    >grid.html 2>chrome2.err </dev/null || true
  grep -q 'class="grid"' grid.html || fail "grid layout: $(tail -5 chrome2.err)"
  grep -i 'CONSOLE' chrome2.err | grep -Ei 'refused|error|uncaught' && fail "grid console errors"
  # Over the DevTools protocol: type into the search box, click the layout
  # toggles, and no console error on the way.
  /usr/bin/python3 "$here/browse_cdp.py" "$chrome" "$base/" "$WORK" >cdp.out 2>&1 ||
    fail "page interaction: $(cat cdp.out) $(tail -5 cdp.err 2>/dev/null)"
fi

# The command: one line serves the folder with listings.
port2=$(free_port)
start fsrv file-server --root "$WORK/site" --listen "127.0.0.1:$port2" --browse
wait_log fsrv "Orvak serving static files on 127.0.0.1:$port2"
wait_http "http://127.0.0.1:$port2/"
curl -s -H 'Accept: application/json' "http://127.0.0.1:$port2/" | jq -e 'map(.name) | index("a.txt") != null' >/dev/null ||
  fail "file-server listing"
[[ $(curl -s -H 'Accept-Encoding: gzip' -o /dev/null -w '%{content_type}' -D - "http://127.0.0.1:$port2/" |
  tr -d '\r' | grep -i '^Content-Encoding:') == "Content-Encoding: gzip" ]] || fail "file-server compression"
"$ORVAK" file-server export-template >exported.html || fail "export-template"
grep -q 'Content-Security-Policy' exported.html || fail "export-template output"
echo PASS
