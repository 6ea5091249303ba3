#include "modules/orvakhttp/reverseproxy/addresses.h"

#include <gtest/gtest.h>

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

TEST(UpstreamAddressTest, AcceptedForms) {
  struct tc {
    std::string written, network, scheme, host, port, dial;
  };
  const tc cases[] = {
      {"localhost", "", "", "localhost", "80", "localhost:80"},
      {"localhost:8080", "", "", "localhost", "8080", "localhost:8080"},
      {"[::1]", "", "", "::1", "80", "[::1]:80"},
      {"localhost:8000-8002", "", "", "localhost", "8000-8002", "localhost:8000-8002"},
      {"tcp4/10.0.0.1:9000", "tcp4", "", "10.0.0.1", "9000", "tcp4/10.0.0.1:9000"},
      {"unix//run/app.sock", "unix", "", "/run/app.sock", "", "unix//run/app.sock"},
      {"unix+h2c//run/app.sock", "unix", "h2c", "/run/app.sock", "", "unix//run/app.sock"},
      {"fd/3", "fd", "", "3", "", "fd/3"},
      {"{env.UPSTREAM}", "", "", "{env.UPSTREAM}", "", "{env.UPSTREAM}"},
      {"{env.HOST}:{env.PORT}", "", "", "{env.HOST}", "{env.PORT}", "{env.HOST}:{env.PORT}"},
      {"{env.HOST}:8080", "", "", "{env.HOST}", "8080", "{env.HOST}:8080"},
      {"app", "", "", "app", "80", "app:80"},
      {"http://app", "", "http", "app", "80", "app:80"},
      {"https://app", "", "https", "app", "443", "app:443"},
      {"h2c://app", "", "h2c", "app", "80", "app:80"},
      {"https://app:8443", "", "https", "app", "8443", "app:8443"},
      {"https://app:443", "", "https", "app", "443", "app:443"},
      {"http://app:80", "", "http", "app", "80", "app:80"},
      {"http://app:8000-8003", "", "http", "app", "8000-8003", "app:8000-8003"},
      {"http://[::1]:8080", "", "http", "::1", "8080", "[::1]:8080"},
      // Other schemes are the callers' business; no default port.
      {"ftp://app", "", "ftp", "app", "", "app:"},
  };
  for (const tc& c : cases) {
    Result<parsedAddr> a = parseUpstreamDialAddress(c.written);
    ASSERT_TRUE(a) << c.written << ": " << a.error().message();
    EXPECT_EQ(a->network, c.network) << c.written;
    EXPECT_EQ(a->scheme, c.scheme) << c.written;
    EXPECT_EQ(a->host, c.host) << c.written;
    EXPECT_EQ(a->port, c.port) << c.written;
    EXPECT_TRUE(a->valid) << c.written;
    EXPECT_EQ(a->dialAddr(), c.dial) << c.written;
  }
}

TEST(UpstreamAddressTest, Rejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://app/", "for now, URLs for proxy upstreams only support scheme, host, and port components"},
      {"http://app/x?y", "for now, URLs for proxy upstreams only support scheme, host, and port components"},
      {"http://app:443", "upstream address has conflicting scheme (http://) and port (:443, the HTTPS port)"},
      {"https://app:80", "upstream address has conflicting scheme (https://) and port (:80, the HTTP port)"},
      {"h2c://app:443", "upstream address has conflicting scheme (h2c://) and port (:443, the HTTPS port)"},
      {"http://{env.HOST}:8080",
       "due to parsing difficulties, placeholders are not allowed when an upstream address contains a scheme"},
      {"http://app:80-90-100",
       "parsing upstream URL: parse \"http://app:80-90-100\": port range invalid: 80-90-100"},
  };
  for (const auto& [written, message] : cases) {
    Result<parsedAddr> a = parseUpstreamDialAddress(written);
    ASSERT_FALSE(a) << written;
    EXPECT_EQ(a.error().message(), message) << written;
  }
  // Any other URL error is passed on under the same prefix.
  Result<parsedAddr> bad = parseUpstreamDialAddress("http://app:x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parsing upstream URL: ")) << bad.error().message();
}

TEST(UpstreamAddressTest, ZeroValueAndPlaceholderPorts) {
  EXPECT_EQ(parsedAddr{}.dialAddr(), "");
  EXPECT_TRUE((parsedAddr{.port = "{env.PORT}"}).replaceablePort());
  EXPECT_FALSE((parsedAddr{.port = "8000-8003"}).replaceablePort());
  EXPECT_FALSE((parsedAddr{.port = "{env.PORT"}).replaceablePort());
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
