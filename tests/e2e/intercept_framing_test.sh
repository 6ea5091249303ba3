#!/usr/bin/env bash
# intercept keeps every response's framing true: a file too large to hold
# goes out whole, and a custom page written over a held backend response,
# shorter or longer than it, is framed by its own length.
#   tests/e2e/intercept_framing_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

port=$(free_port)
back=$(free_port)
[[ -n $port && -n $back ]] || fail "no free port"
mkdir -p site
head -c 20000000 /dev/zero | tr '\0' 'z' >site/big.bin
long=$(printf 'L%.0s' $(seq 1 300))

cat >Orvakfile <<EOF2
{
	admin off
	auto_https off
}
http://127.0.0.1:$back {
	bind 127.0.0.1
	respond /short "0123456789012345678901234567890123456789" 404
	respond /long "nf" 404
}
http://127.0.0.1:$port {
	bind 127.0.0.1
	handle /files/* {
		uri strip_prefix /files
		root * $WORK/site
		intercept {
			handle_response {
				header X-Held yes
			}
		}
		file_server
	}
	handle {
		intercept {
			@nf status 404
			handle_response @nf {
				respond /short "page" 404
				respond /long "$long" 404
			}
		}
		reverse_proxy 127.0.0.1:$back
	}
}
EOF2
start srv run --config Orvakfile
wait_http "http://127.0.0.1:$port/files/"

base="http://127.0.0.1:$port"
# Held past the bound: passed through whole, as the file server framed it.
out=$(curl -s --max-time 60 -o big.out -w '%{http_code} %{size_download}' "$base/files/big.bin")
rc=$?
[[ $rc == 0 && $out == "200 20000000" ]] || fail "large file: curl $rc, $out"
cmp -s big.out site/big.bin || fail "large file: body differs"

# Custom pages over a held 404, each framed by its own length.
for c in "short page" "long $long"; do
  path=${c%% *} want=${c#* }
  body=$(curl -s --max-time 10 -w '|%{http_code}' "$base/$path")
  rc=$?
  [[ $rc == 0 && $body == "$want|404" ]] || fail "$path page: curl $rc, ${body:0:80}"
done
echo PASS
