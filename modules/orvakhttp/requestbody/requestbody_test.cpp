/*
 * Runs the request body handler in front of a handler that reads everything, and checks what gets
 * through. Each case sets the fields directly, sends one request and compares the status, the
 * bytes read, the content length and the Connection header. A second test covers how the timeout
 * field decodes from JSON.
 */
#include "modules/orvakhttp/requestbody/requestbody.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp::requestbody {
namespace {

// Reads the whole body in small pieces, passing a read error on.
class Reader final : public Handler {
 public:
  Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request& r) override {
    contentLength = r.content_length;
    // Three bytes at a time, so the cap of 10 falls inside a piece, after 3 + 3 + 3.
    char buf[3];
    for (;;) {
      Result<size_t> n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        if (n.error().Is(http::kEOF)) co_return orvak::Error();
        co_return n.error();
      }
      got.append(buf, *n);
    }
  }
  std::string got;
  // No case expects -2, so a request that never reaches this handler shows up.
  int64_t contentLength = -2;
};

TEST(RequestBodyTest, CapsAndReplacesTheBody) {
  struct Case {
    std::string name;
    int64_t maxSize;
    std::string set;
    std::string body;
    int wantStatus;  // 0: no error
    std::string wantRead;
    int64_t wantLength;
  };
  const std::vector<Case> cases = {
      {"at the cap", 10, "", "0123456789", 0, "0123456789", 10},
      {"one past the cap", 10, "", "0123456789A", 413, "0123456789", 11},
      {"no cap", 0, "", "0123456789A", 0, "0123456789A", 11},
      {"negative cap", -1, "", "abc", 0, "abc", 3},
      {"replaced body", 0, "hello", "ignored", 0, "hello", 5},
      {"replaced body is capped too", 3, "hello", "", 413, "hel", 5},
      {"unset variable becomes empty", 0, "a{http.vars.nope}b", "", 0, "ab", 2},
  };
  for (const Case& c : cases) {
    RequestBody rb;
    rb.MaxSize = c.maxSize;
    rb.Set = c.set;
    testing::FakeWriter w;
    http::Request r = testing::NewRequest("/");
    if (!c.body.empty()) {
      r.body = http::StringBody(c.body);
      r.content_length = static_cast<int64_t>(c.body.size());
    }
    Reader reader;
    orvak::Error err = testing::RunTask(rb.ServeHTTP(w, r, reader));
    const HandlerError* he = err ? err.As<HandlerError>() : nullptr;
    // An error that is no HandlerError becomes -1, which no case expects.
    EXPECT_EQ(he ? he->StatusCode : (err ? -1 : 0), c.wantStatus) << c.name << ": " << err;
    if (he) EXPECT_TRUE(err.Is(http::kBodyTooLarge)) << c.name;
    EXPECT_EQ(reader.got, c.wantRead) << c.name;
    // Replacing the body changes the length, capping does not: 11 stays 11 under a cap of 10.
    EXPECT_EQ(reader.contentLength, c.wantLength) << c.name;
    // Past the cap the connection is not kept for another request.
    EXPECT_EQ(w.header.Get("Connection"), c.wantStatus == 413 ? "close" : "") << c.name;
  }
}

TEST(RequestBodyTest, TimeoutsDecodeOnlyAsNanoseconds) {
  RequestBody rb;
  // The decode returns an error value, so false means success.
  EXPECT_FALSE(rb.DecodeModuleJSON(R"({"read_timeout": 1000000000, "max_size": 5})"));
  EXPECT_EQ(rb.ReadTimeout, std::chrono::seconds(1));
  RequestBody text;
  // Text such as "1s" belongs to the directive, where parseTimeout converts it.
  EXPECT_TRUE(text.DecodeModuleJSON(R"({"read_timeout": "1s"})"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::requestbody
