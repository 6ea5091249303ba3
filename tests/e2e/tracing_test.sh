#!/usr/bin/env bash
# Tracing with a real OTLP/HTTP receiver: an incoming traceparent is
# continued, the new IDs reach later handlers, the request's own headers and
# the access log, and the exported spans (decoded from their protobuf bodies)
# carry the trace ID bytes, the parent, the span name and the attributes.
#   tests/e2e/tracing_test.sh path/to/orvak
set -u
source "$(dirname "$0")/run_lib.sh"

PY=/usr/bin/python3
otlp_port=$(free_port)
port=$(free_port)

# The receiver: decodes each ExportTraceServiceRequest far enough to list
# its spans, one JSON line each, in spans.jsonl. Given a certificate, its
# key and a CA, it serves HTTPS and requires a client certificate from that
# CA, whose common name it logs with each post.
cat >receiver.py <<'EOF'
import gzip, http.server, json, ssl, sys

def fields(buf):
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        num, typ = key >> 3, key & 7
        if typ == 0:
            val, i = varint(buf, i)
        elif typ == 1:
            val, i = buf[i:i + 8], i + 8
        elif typ == 5:
            val, i = buf[i:i + 4], i + 4
        elif typ == 2:
            n, i = varint(buf, i)
            val, i = buf[i:i + n], i + n
        else:
            raise ValueError("wire type %d" % typ)
        yield num, val

def varint(buf, i):
    shift = result = 0
    while True:
        b = buf[i]
        i += 1
        result |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return result, i

def attrs(kvs):
    out = {}
    for kv in kvs:
        f = dict(fields(kv))
        value = dict(fields(f.get(2, b"")))
        if 1 in value:
            out[f[1].decode()] = value[1].decode()
        elif 3 in value:
            out[f[1].decode()] = value[3]
    return out

class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        encoding = self.headers.get("Content-Encoding", "identity")
        if encoding == "gzip":
            body = gzip.decompress(body)
        peer = "-"
        if isinstance(self.connection, ssl.SSLSocket):
            peer = dict(x[0] for x in self.connection.getpeercert()["subject"])["commonName"]
        with open("posts.log", "a") as log:
            log.write("%s %s %s %s %d %s\n" % (self.path, self.headers["Content-Type"], encoding,
                                               self.headers.get("X-Tenant"), len(body), peer))
        with open("spans.jsonl", "a") as out:
            for n, rs in fields(body):
                resource = {}
                for m, part in fields(rs):
                    if m == 1:
                        resource = attrs([v for k, v in fields(part) if k == 1])
                    if m != 2:
                        continue
                    for k, ss in fields(part):
                        if k != 2:
                            continue
                        span = {}
                        kvs = []
                        for f, v in fields(ss):
                            if f == 1: span["trace_id"] = v.hex()
                            if f == 2: span["span_id"] = v.hex()
                            if f == 4: span["parent"] = v.hex()
                            if f == 5: span["name"] = v.decode()
                            if f == 6: span["kind"] = v
                            if f == 9: kvs.append(v)
                        span["attributes"] = attrs(kvs)
                        span["resource"] = resource
                        out.write(json.dumps(span) + "\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/x-protobuf")
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
if len(sys.argv) > 2:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    ctx.load_verify_locations(sys.argv[4])
    ctx.verify_mode = ssl.CERT_REQUIRED
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
EOF
$PY receiver.py "$otlp_port" >receiver.log 2>&1 &
STARTED+=($!)

admin="127.0.0.1:$(free_port)"
# config SPAN-PREFIX: the configuration, its span names starting with the prefix.
config() {
  cat <<EOF
{"admin":{"listen":"$admin","config":{"persist":false}},
 "logging":{"logs":{"default":{"exclude":["http.log.access.acc"]},
   "acc":{"writer":{"output":"file","filename":"$WORK/access.log"},"include":["http.log.access.acc"]}}},
 "apps":{"http":{"servers":{"web":{"listen":["127.0.0.1:$port"],"logs":{"default_logger_name":"acc"},
   "routes":[{"handle":[
     {"handler":"tracing","span":"$1{http.request.method} {http.request.uri.path}",
      "span_attributes":{"out":"{http.response.header.X-Out}","who":"{http.request.header.X-Who}"}},
     {"handler":"static_response","headers":{"X-Out":["from-response"]},
      "body":"trace={http.vars.trace_id} span={http.vars.span_id} tp={http.request.header.traceparent}"}]}]}}}}}
EOF
}
config "" >config.json
export OTEL_EXPORTER_OTLP_ENDPOINT="http://127.0.0.1:$otlp_port" OTEL_BSP_SCHEDULE_DELAY=200
export OTEL_EXPORTER_OTLP_HEADERS="X-Tenant=team%20a" OTEL_SERVICE_NAME=tracing-e2e OTEL_EXPORTER_OTLP_COMPRESSION=gzip
start srv run --config config.json
wait_http "http://127.0.0.1:$port/warmup"

parent_trace=4bf92f3577b34da6a3ce929d0e0e4736
parent_span=00f067aa0ba902b7
body=$(curl -s -H "traceparent: 00-$parent_trace-$parent_span-01" -H 'X-Who: tester' "http://127.0.0.1:$port/continued")
[[ $body =~ ^trace=([0-9a-f]{32})\ span=([0-9a-f]{16})\ tp=00-([0-9a-f]{32})-([0-9a-f]{16})-01$ ]] ||
  fail "body: $body"
[[ ${BASH_REMATCH[1]} == "$parent_trace" ]] || fail "trace not continued: $body"
span_id=${BASH_REMATCH[2]}
[[ $span_id != "$parent_span" ]] || fail "the span ID was not renewed: $body"
[[ ${BASH_REMATCH[3]} == "$parent_trace" && ${BASH_REMATCH[4]} == "$span_id" ]] ||
  fail "the request's traceparent does not name the new span: $body"

fresh=$(curl -s "http://127.0.0.1:$port/fresh")
[[ $fresh =~ ^trace=([0-9a-f]{32})\ span=([0-9a-f]{16}) ]] || fail "fresh body: $fresh"
fresh_trace=${BASH_REMATCH[1]}
[[ $fresh_trace != "$parent_trace" && $fresh_trace != 00000000000000000000000000000000 ]] || fail "fresh trace: $fresh"

# The access log names both IDs.
deadline=$((SECONDS + 10))
until grep -q '"uri":"/continued"' access.log 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
grep '"uri":"/continued"' access.log | grep -q "\"traceID\":\"$parent_trace\",\"spanID\":\"$span_id\"" ||
  fail "access log: $(grep continued access.log)"

# The spans reach the receiver in protobuf, with the IDs as bytes.
deadline=$((SECONDS + 20))
until grep -q '"name": "GET /fresh"' spans.jsonl 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
$PY - "$parent_trace" "$parent_span" "$span_id" "$fresh_trace" <<'EOF' || fail "spans: $(cat spans.jsonl)"
import json, sys
parent_trace, parent_span, span_id, fresh_trace = sys.argv[1:]
spans = {s["name"]: s for s in map(json.loads, open("spans.jsonl"))}
c = spans["GET /continued"]
assert c["trace_id"] == parent_trace and c["span_id"] == span_id and c["parent"] == parent_span, c
assert c["kind"] == 2, c
a = c["attributes"]
assert a["out"] == "from-response" and a["who"] == "tester", a
assert a["http.request.method"] == "GET" and a["url.path"] == "/continued", a
assert a["http.response.status_code"] == 200, a
assert c["resource"]["service.name"] == "tracing-e2e" and c["resource"]["webengine.name"] == "Orvak", c["resource"]
f = spans["GET /fresh"]
assert f["trace_id"] == fresh_trace and "parent" not in f, f
EOF
# After a reload the shared provider keeps exporting, for the new spans too.
config "v2 " >two.json
code=$(curl -s -o load.out -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  --data-binary @two.json "http://$admin/load")
[[ $code == 200 ]] || fail "reload: $code $(cat load.out)"
curl -s -o /dev/null "http://127.0.0.1:$port/after-reload"
deadline=$((SECONDS + 20))
until grep -q '"name": "v2 GET /after-reload"' spans.jsonl || ((SECONDS > deadline)); do sleep 0.1; done
grep -q '"name": "v2 GET /after-reload"' spans.jsonl || fail "no span after the reload: $(tail -n 2 spans.jsonl)"
grep -q "^/v1/traces application/x-protobuf gzip team a [0-9]* -$" posts.log || fail "posts: $(cat posts.log)"
grep -iq 'error' srv.log && fail "errors logged: $(grep -i error srv.log)"

# Over HTTPS to a receiver that requires a client certificate: the
# exporter trusts the CA of OTEL_EXPORTER_OTLP_CERTIFICATE and presents the
# certificate and key of the _CLIENT_ variables (here the traces forms).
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
(cd tls && exec $PY ../receiver.py "$tls_port" server.pem server.key ca.pem >receiver.log 2>&1) &
STARTED+=($!)
deadline=$((SECONDS + 20))
until curl -s -o /dev/null --cacert tls/ca.pem --cert tls/client.pem --key tls/client.key \
  -X POST -H 'Content-Length: 0' "https://127.0.0.1:$tls_port/v1/traces" || ((SECONDS > deadline)); do
  sleep 0.1
done
# The receiver does refuse a client without a certificate.
curl -s -o /dev/null --cacert tls/ca.pem -X POST -H 'Content-Length: 0' "https://127.0.0.1:$tls_port/v1/traces" &&
  fail "the TLS receiver took a client without a certificate"
tls_admin="127.0.0.1:$(free_port)"
tls_web=$(free_port)
sed -e "s/$admin/$tls_admin/" -e "s/127.0.0.1:$port/127.0.0.1:$tls_web/" config.json >tls.json
tls_env=(OTEL_EXPORTER_OTLP_ENDPOINT="https://127.0.0.1:$tls_port" OTEL_EXPORTER_OTLP_CERTIFICATE="$WORK/tls/ca.pem"
  OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE="$WORK/tls/client.pem"
  OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY="$WORK/tls/client.key")
env "${tls_env[@]}" "$ORVAK" run --config tls.json >tls_srv.out 2>tls_srv.log </dev/null &
STARTED+=($!)
wait_http "http://127.0.0.1:$tls_web/warmup"
curl -s -o /dev/null "http://127.0.0.1:$tls_web/over-tls"
deadline=$((SECONDS + 20))
until grep -q '"name": "GET /over-tls"' tls/spans.jsonl 2>/dev/null || ((SECONDS > deadline)); do sleep 0.1; done
grep -q '"name": "GET /over-tls"' tls/spans.jsonl || fail "no span over TLS: $(cat tls/spans.jsonl 2>&1)"
grep -q "^/v1/traces application/x-protobuf gzip team a [0-9]* orvak-exporter$" tls/posts.log ||
  fail "TLS posts: $(cat tls/posts.log)"
grep -iq 'error' tls_srv.log && fail "errors logged: $(grep -i error tls_srv.log)"
# A certificate without its key is a configuration error, named as such.
env "${tls_env[@]}" OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY= "$ORVAK" validate --config tls.json >tls_validate.out 2>&1 &&
  fail "a client certificate without its key was accepted"
grep -qF "a client certificate without its key" tls_validate.out || fail "TLS error: $(cat tls_validate.out)"

# A configuration that names an unusable protocol does not load.
OTEL_EXPORTER_OTLP_PROTOCOL=thrift "$ORVAK" validate --config config.json >validate.out 2>&1 &&
  fail "an unknown OTLP protocol was accepted"
grep -qF "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']" validate.out ||
  fail "protocol error: $(cat validate.out)"
echo PASS
