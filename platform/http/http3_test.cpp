#include <gtest/gtest.h>

#include "platform/http/http3_server.h"

namespace orvak::http {
namespace {

TEST(Http3AltSvc, OneEntryPerPortInOrder) {
  struct Case {
    std::vector<uint16_t> ports;
    std::string want;
  } cases[] = {
      {{443}, R"(h3=":443"; ma=2592000)"},
      {{8443, 443}, R"(h3=":8443"; ma=2592000,h3=":443"; ma=2592000)"},
      // A port served by two listeners (a port range's repeats) counts once.
      {{443, 8443, 443}, R"(h3=":443"; ma=2592000,h3=":8443"; ma=2592000)"},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AltSvcValue(c.ports), c.want);
}

TEST(Http3AltSvc, NothingToAdvertiseBeforeAListener) {
  Http3Server s({});
  Header h;
  EXPECT_TRUE(s.SetQUICHeaders(h));
  EXPECT_FALSE(h.Has("Alt-Svc"));
}

}  // namespace
}  // namespace orvak::http
