/*
 * Tests the encode handler from its parts up to a full request. The first tests cover
 * Accept-Encoding ranking, gzip level limits and the zstd stream format on their own. The last one
 * loads the handler from JSON, runs it against a fake writer and checks both the response and the
 * unchanged configuration.
 */
#include "modules/orvakhttp/encode/encode.h"

#include <gtest/gtest.h>

#include "modules/orvakhttp/encode/encoders.h"
#include "modules/orvakhttp/handler_test_util.h"

namespace orvak::modules::orvakhttp::encode {
namespace {

TEST(EncodeTest, AcceptedEncodings) {
  struct Case {
    std::string accept;
    std::vector<std::string> prefer;
    std::vector<std::string> want;
    bool websocket = false;
  } cases[] = {
      {"", {"zstd", "gzip"}, {}},
      {"gzip;q=0, zstd", {}, {"zstd"}},
      {"gzip, zstd", {"zstd", "gzip"}, {"zstd", "gzip"}},
      {"gzip;q=1, zstd;q=0.9", {"zstd", "gzip"}, {"gzip", "zstd"}},
      {"gzip;q=abc, zstd;q=0.5", {}, {"gzip", "zstd"}},
      {"gzip;q=2, zstd;q=0.5", {}, {"gzip", "zstd"}},
      {"zstd;q=0.5, gzip;level=1;q=0.1", {}, {"gzip", "zstd"}},
      {" GZIP ", {}, {"gzip"}},
      {"gzip, identity", {}, {"identity"}, true},
  };
  for (const Case& c : cases) {
    http::Request r;
    // An empty value leaves the header out, so the first row tests a missing header.
    if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    if (c.websocket) r.header.Set("Sec-WebSocket-Key", "x");
    EXPECT_EQ(AcceptedEncodings(r, c.prefer), c.want) << c.accept;
  }
}

// Both ends of the range, -3 and 9, must pass and their neighbours -4 and 10 must fail. Provision
// accepts even the bad levels, so the error has to come from Validate.
TEST(EncodeTest, GzipLevels) {
  struct Case {
    int level;
    std::string err;
  } cases[] = {{0, ""}, {-3, ""}, {9, ""}, {-4, "quality too low; must be >= -3"}, {10, "quality too high; must be <= 9"}};
  for (const Case& c : cases) {
    Gzip g;
    g.level = c.level;
    Context ctx;
    ASSERT_FALSE(g.Provision(ctx));
    orvak::Error err = g.Validate();
    EXPECT_EQ(err ? err.message() : "", c.err) << c.level;
  }
}

// Closing without a single Write must still produce a frame, since a client told to expect zstd
// could not decode zero bytes. The level is accepted in capitals and kept as written, while an
// unknown name fails in Provision.
TEST(EncodeTest, ZstdEmptyStreamIsOneFrame) {
  Zstd z;
  z.level = "BEST";
  Context ctx;
  ASSERT_FALSE(z.Provision(ctx));
  EXPECT_EQ(z.level, "BEST");
  auto e = z.NewEncoder();
  std::string out;
  e->Reset(&out);
  ASSERT_FALSE(e->Close());
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // the frame magic
  Zstd bad;
  bad.level = "fast";
  EXPECT_TRUE(bad.Provision(ctx));
}

// The defaults apply where the handler serves (a short body or a type that
// does not compress goes out plain) and never reach the configuration,
// which encodes as it was decoded.
TEST(EncodeTest, DefaultsLiveInTheRuntime) {
  // Registration is process-wide, so it is skipped if the module is already known.
  if (!GetModule("http.handlers.encode")) Register();
  struct Case {
    std::string config;
    size_t body_size;
    std::string content_type;
    bool compressed;
  } cases[] = {
      {R"({"encodings":{"gzip":{}}})", 100, "text/plain", false},
      {R"({"encodings":{"gzip":{}}})", 600, "text/plain", true},
      {R"({"encodings":{"gzip":{}}})", 600, "image/png", false},
      {R"({"encodings":{"gzip":{}},"minimum_length":50})", 100, "text/plain", true},
      {R"({"encodings":{"gzip":{}},"match":{"headers":{"Content-Type":["image/png"]}}})", 600, "image/png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + c.content_type + " " + std::to_string(c.body_size));
    Context ctx;
    auto mod = ctx.LoadModuleByID("http.handlers.encode", c.config);
    ASSERT_TRUE(mod) << mod.error();
    auto* enc = dynamic_cast<Encode*>(mod->get());
    ASSERT_NE(enc, nullptr);
    Encode decoded;
    ASSERT_FALSE(decoded.DecodeModuleJSON(c.config));
    decoded.EncodingsRaw.clear();  // the loader takes the module fields it loaded
    // The differing fallbacks, "" and "-", keep two failed encodings from comparing equal.
    EXPECT_EQ(enc->EncodeModuleJSON().value_or(""), decoded.EncodeModuleJSON().value_or("-"));

    http::Request r = testing::NewRequest();
    r.header.Set("Accept-Encoding", "gzip");
    testing::FakeWriter w;
    http::HandlerFunc next([&c](http::ResponseWriter& out, http::Request&) -> Task<orvak::Error> {
      out.Header().Set("Content-Type", c.content_type);
      // Sent in one Write without a Content-Length, so this size alone meets the minimum: 100
      // stays plain under the default 512 but compresses with a minimum of 50.
      const std::string body(c.body_size, 'a');
      co_return co_await out.Write(body);
    });
    ASSERT_FALSE(testing::RunTask(enc->ServeHTTP(w, r, next)));
    EXPECT_EQ(w.header.Get("Content-Encoding"), c.compressed ? "gzip" : "");
    // A run of one letter shrinks well, so an unchanged size shows that the body went out plain.
    EXPECT_EQ(w.body.size() == c.body_size, !c.compressed);
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::encode
