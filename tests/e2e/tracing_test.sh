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
# its spans, one JSON line each, in spans.jsonl.
cat >receiver.py <<'EOF'
import gzip, http.server, json, sys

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
        with open("posts.log", "a") as log:
            log.write("%s %s %s %s %d\n" % (self.path, self.headers["Content-Type"], encoding,
                                            self.headers.get("X-Tenant"), len(body)))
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

http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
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
grep -q "^/v1/traces application/x-protobuf gzip team a " posts.log || fail "posts: $(cat posts.log)"
grep -iq 'error' srv.log && fail "errors logged: $(grep -i error srv.log)"

# A configuration that names an unusable protocol does not load.
OTEL_EXPORTER_OTLP_PROTOCOL=thrift "$ORVAK" validate --config config.json >validate.out 2>&1 &&
  fail "an unknown OTLP protocol was accepted"
grep -qF "invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']" validate.out ||
  fail "protocol error: $(cat validate.out)"
echo PASS
