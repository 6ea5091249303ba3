#!/usr/bin/env bash
# Tracing over OTLP/gRPC to a real HTTP/2 receiver (node's http2 module):
# over h2c and over TLS with a client certificate, the Export calls carry
# the gRPC fields and framing, the spans decode with the trace ID bytes of
# the request, and a receiver that answers UNAVAILABLE makes the export
# fail, as the flush at a reload reports.
#   tests/e2e/tracing_grpc_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

command -v node >/dev/null || fail "node is needed for the gRPC receiver"

# receiver.js PORT STATUS [CERT KEY CA]: answers every call with STATUS, in
# the trailer for 0 and as a trailers-only response otherwise. Each call is
# one line of calls.log; each span one JSON line of spans.jsonl.
cat >receiver.js <<'EOF'
const fs = require("fs"), http2 = require("http2"), zlib = require("zlib");
const [port, status, cert, key, ca] = process.argv.slice(2);

function varint(buf, i) {
  let v = 0n, shift = 0n;
  for (;;) {
    const b = buf[i++];
    v |= BigInt(b & 0x7f) << shift;
    shift += 7n;
    if (!(b & 0x80)) return [v, i];
  }
}
function* fields(buf) {
  let i = 0;
  while (i < buf.length) {
    let key;
    [key, i] = varint(buf, i);
    const num = Number(key >> 3n), typ = Number(key & 7n);
    let val;
    if (typ === 0) [val, i] = varint(buf, i);
    else if (typ === 1) { val = buf.subarray(i, i + 8); i += 8; }
    else if (typ === 5) { val = buf.subarray(i, i + 4); i += 4; }
    else if (typ === 2) { let n; [n, i] = varint(buf, i); val = buf.subarray(i, i + Number(n)); i += Number(n); }
    else throw new Error("wire type " + typ);
    yield [num, val];
  }
}
function spans(req) {
  const out = [];
  for (const [n, rs] of fields(req)) if (n === 1)
    for (const [m, ss] of fields(rs)) if (m === 2)
      for (const [k, sp] of fields(ss)) if (k === 2) {
        const s = {};
        for (const [f, v] of fields(sp)) {
          if (f === 1) s.trace_id = v.toString("hex");
          if (f === 2) s.span_id = v.toString("hex");
          if (f === 5) s.name = v.toString();
        }
        out.push(s);
      }
  return out;
}

function onStream(stream, headers) {
  const chunks = [];
  stream.on("data", (c) => chunks.push(c));
  stream.on("end", () => {
    const body = Buffer.concat(chunks);
    let line = [headers[":path"], headers["content-type"], headers["te"], headers["grpc-encoding"] || "-",
                headers["x-tenant"] || "-", headers["grpc-timeout"] || "-"];
    try {
      if (body.length < 5 || body.readUInt32BE(1) !== body.length - 5) throw new Error("bad frame");
      let msg = body.subarray(5);
      if (body[0] === 1) msg = zlib.gunzipSync(msg);
      line.push("flag=" + body[0]);
      const peer = stream.session.socket.getPeerCertificate ? stream.session.socket.getPeerCertificate() : null;
      line.push(peer && peer.subject ? peer.subject.CN : "-");
      for (const s of spans(msg)) fs.appendFileSync("spans.jsonl", JSON.stringify(s) + "\n");
    } catch (e) {
      line.push("error=" + e.message);
    }
    fs.appendFileSync("calls.log", line.join(" ") + "\n");
    if (status === "0") {
      stream.respond({":status": 200, "content-type": "application/grpc"}, {waitForTrailers: true});
      stream.on("wantTrailers", () => stream.sendTrailers({"grpc-status": "0"}));
      stream.end(Buffer.from([0, 0, 0, 0, 0]));
    } else {
      stream.respond({":status": 200, "content-type": "application/grpc", "grpc-status": status,
                      "grpc-message": "receiver%20unavailable"}, {endStream: true});
    }
  });
}

const server = cert
  ? http2.createSecureServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key), ca: fs.readFileSync(ca),
                              requestCert: true, rejectUnauthorized: true})
  : http2.createServer();
server.on("stream", onStream);
server.listen(Number(port), "127.0.0.1", () => fs.writeFileSync("ready", ""));
EOF

# start_receiver DIR PORT STATUS [TLS FILES...]
start_receiver() {
  local dir=$1
  shift
  mkdir -p "$dir"
  (cd "$dir" && exec node ../receiver.js "$@" >receiver.log 2>&1) &
  STARTED+=($!)
  local deadline=$((SECONDS + 20))
  until [[ -f $dir/ready ]] || ((SECONDS > deadline)); do sleep 0.1; done
  [[ -f $dir/ready ]] || fail "the receiver in $dir did not start: $(cat "$dir/receiver.log")"
}

# config ADMIN PORT: a site whose route is traced.
config() {
  cat <<EOF
{"admin":{"listen":"$1","config":{"persist":false}},
 "apps":{"http":{"servers":{"web":{"listen":["127.0.0.1:$2"],"routes":[{"handle":[
   {"handler":"tracing","span":"{http.request.method} {http.request.uri.path}"},
   {"handler":"static_response","body":"trace={http.vars.trace_id}"}]}]}}}}}
EOF
}

# traced NAME PORT PATH: requests PATH with a fresh traceparent and checks
# that the span continues it; leaves the trace ID in $trace.
traced() {
  trace=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  local body
  body=$(curl -s -H "traceparent: 00-$trace-00f067aa0ba902b7-01" "http://127.0.0.1:$2$3")
  [[ $body == "trace=$trace" ]] || fail "$1: body $body"
}

# wait_span DIR NAME TRACE: waits for the span NAME with the trace ID.
wait_span() {
  local deadline=$((SECONDS + 20))
  until grep -q "\"trace_id\":\"$3\",\"span_id\":\"[0-9a-f]\{16\}\",\"name\":\"$2\"" "$1/spans.jsonl" 2>/dev/null ||
    ((SECONDS > deadline)); do
    sleep 0.1
  done
  grep -q "\"trace_id\":\"$3\",\"span_id\":\"[0-9a-f]\{16\}\",\"name\":\"$2\"" "$1/spans.jsonl" ||
    fail "no span $2 of $3 in $1: $(cat "$1/spans.jsonl" 2>&1)"
}

path=/opentelemetry.proto.collector.trace.v1.TraceService/Export
export OTEL_BSP_SCHEDULE_DELAY=200 OTEL_EXPORTER_OTLP_HEADERS="X-Tenant=team%20a" OTEL_EXPORTER_OTLP_TIMEOUT=4000

# Over h2c, plain and gzip-compressed.
h2c_port=$(free_port)
start_receiver h2c "$h2c_port" 0
admin="127.0.0.1:$(free_port)"
web=$(free_port)
config "$admin" "$web" >plain.json
OTEL_EXPORTER_OTLP_PROTOCOL=grpc OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:$h2c_port" start plain run --config plain.json
wait_http "http://127.0.0.1:$web/warmup"
traced plain "$web" /over-h2c
wait_span h2c "GET /over-h2c" "$trace"
grep -q "^$path application/grpc trailers - team a 4000m flag=0 -$" h2c/calls.log || fail "h2c calls: $(cat h2c/calls.log)"
grep -iq error plain.log && fail "errors logged: $(grep -i error plain.log)"

gz_admin="127.0.0.1:$(free_port)"
gz_web=$(free_port)
config "$gz_admin" "$gz_web" >gz.json
OTEL_EXPORTER_OTLP_TRACES_PROTOCOL=grpc OTEL_EXPORTER_OTLP_PROTOCOL=http/protobuf \
  OTEL_EXPORTER_OTLP_TRACES_ENDPOINT="http://127.0.0.1:$h2c_port" OTEL_EXPORTER_OTLP_COMPRESSION=gzip \
  start gz run --config gz.json
wait_http "http://127.0.0.1:$gz_web/warmup"
traced gz "$gz_web" /gzipped
wait_span h2c "GET /gzipped" "$trace"
grep -q "^$path application/grpc trailers gzip team a 4000m flag=1 -$" h2c/calls.log ||
  fail "gzip calls: $(cat h2c/calls.log)"

# Over TLS with ALPN h2, to a receiver that requires a client certificate.
mkdir tls
(
  cd tls || exit 1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=otlp-test-ca \
    -keyout ca.key -out ca.pem 2>/dev/null &&
    printf 'subjectAltName=IP:127.0.0.1\n' >server.ext &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=receiver \
      -keyout server.key -out server.csr 2>/dev/null &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext \
      -out server.pem 2>/dev/null &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=orvak-exporter \
      -keyout client.key -out client.csr 2>/dev/null &&
    openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out client.pem 2>/dev/null
) || fail "making the TLS files"
tls_port=$(free_port)
start_receiver tlsrx "$tls_port" 0 "$WORK/tls/server.pem" "$WORK/tls/server.key" "$WORK/tls/ca.pem"
tls_admin="127.0.0.1:$(free_port)"
tls_web=$(free_port)
config "$tls_admin" "$tls_web" >tls.json
OTEL_EXPORTER_OTLP_PROTOCOL=grpc OTEL_EXPORTER_OTLP_ENDPOINT="https://127.0.0.1:$tls_port" \
  OTEL_EXPORTER_OTLP_CERTIFICATE="$WORK/tls/ca.pem" OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE="$WORK/tls/client.pem" \
  OTEL_EXPORTER_OTLP_CLIENT_KEY="$WORK/tls/client.key" start tlssrv run --config tls.json
wait_http "http://127.0.0.1:$tls_web/warmup"
traced tls "$tls_web" /over-tls
wait_span tlsrx "GET /over-tls" "$trace"
grep -q "^$path application/grpc trailers - team a 4000m flag=0 orvak-exporter$" tlsrx/calls.log ||
  fail "TLS calls: $(cat tlsrx/calls.log)"
grep -iq error tlssrv.log && fail "errors logged: $(grep -i error tlssrv.log)"

# UNAVAILABLE, as a trailers-only response: the spans wait in the queue
# (a long schedule delay) until the reload's flush exports them, and that
# export fails with the receiver's status and message.
down_port=$(free_port)
start_receiver down "$down_port" 14
down_admin="127.0.0.1:$(free_port)"
down_web=$(free_port)
config "$down_admin" "$down_web" >down.json
OTEL_BSP_SCHEDULE_DELAY=600000 OTEL_EXPORTER_OTLP_PROTOCOL=grpc \
  OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:$down_port" start downsrv run --config down.json
wait_http "http://127.0.0.1:$down_web/warmup"
traced down "$down_web" /refused
printf '{"admin":{"listen":"%s","config":{"persist":false}}}' "$down_admin" >empty.json
code=$(curl -s -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @empty.json "http://$down_admin/load")
[[ $code == 200 ]] || fail "reload: $code $(cat load.out)"
wait_log downsrv "forcing flush"
grep "forcing flush" downsrv.log | grep -q "gRPC status 14 UNAVAILABLE: receiver unavailable" ||
  fail "flush error: $(grep 'forcing flush' downsrv.log)"
grep -q "^$path application/grpc trailers - team a 4000m flag=0 -$" down/calls.log ||
  fail "refused calls: $(cat down/calls.log 2>&1)"
wait_span down "GET /refused" "$trace"
echo PASS
