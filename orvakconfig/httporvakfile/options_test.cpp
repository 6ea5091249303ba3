#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/metrics.h"
#include "modules/standard/standard.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

using namespace std::chrono_literals;

// The value one option line stores, through the registry.
Result<std::any> ParseOption(const std::string& text, const std::any& previous = {}) {
  modules::standard::Register();
  Result<std::vector<Token>> tokens = orvakfile::Tokenize(text, "Orvakfile");
  if (!tokens) return Fail(tokens.error());
  const UnmarshalGlobalFunc* f = LookupGlobalOption(tokens->front().Text);
  if (!f) return Fail(Error::New("not registered"));
  Dispenser d(std::move(*tokens));
  return (*f)(d, previous);
}

// The adaptation's error text, or "" on success.
std::string AdaptError(const std::string& input) {
  modules::standard::Register();
  AdapterOptions options{{"filename", std::string("Orvakfile")}};
  AdaptResult r = GetAdapter("orvakfile")->Adapt(input, &options);
  return r.err ? r.err.message() : "";
}

TEST(GlobalOptions, StoredValues) {
  auto intOf = [](const std::any& v) { return std::any_cast<int>(v); };
  EXPECT_EQ(intOf(*ParseOption("http_port -1")), -1);
  EXPECT_EQ(intOf(*ParseOption("https_port +8443")), 8443);

  EXPECT_EQ(std::any_cast<Duration>(*ParseOption("grace_period 5s 10s")), Duration(5s));
  EXPECT_EQ(std::any_cast<Duration>(*ParseOption("shutdown_delay 1d")), Duration(24h));
  EXPECT_EQ(std::any_cast<Duration>(*ParseOption("storage_clean_interval 2d")), Duration(48h));
  EXPECT_FALSE(std::any_cast<bool>(*ParseOption("storage_clean_interval off")));

  EXPECT_TRUE(std::any_cast<bool>(*ParseOption("debug")));
  EXPECT_TRUE(std::any_cast<bool>(*ParseOption("local_certs { }")));
  // Off means off, unlike a flag that would ignore what follows its name.
  EXPECT_FALSE(std::any_cast<bool>(*ParseOption("debug off")));

  EXPECT_EQ(std::any_cast<std::string>(*ParseOption("default_sni example.com")), "example.com");
  EXPECT_EQ(std::any_cast<std::string>(*ParseOption("persist_config off")), "off");
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(*ParseOption("auto_https off disable_redirects")),
            (std::vector<std::string>{"off", "disable_redirects"}));
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(*ParseOption("tls_resolvers 1.1.1.1 8.8.8.8:53")),
            (std::vector<std::string>{"1.1.1.1", "8.8.8.8:53"}));
  EXPECT_DOUBLE_EQ(std::any_cast<double>(*ParseOption("renewal_window_ratio 0.25")), 0.25);

  auto bind = std::any_cast<std::vector<ConfigValue>>(*ParseOption("default_bind"));
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0].Class, "bind");
  EXPECT_EQ(std::any_cast<addressesWithProtocols>(bind[0].Value).addresses, std::vector<std::string>{""});

  auto admin = std::any_cast<std::shared_ptr<AdminConfig>>(*ParseOption("admin off"));
  EXPECT_TRUE(admin->disabled);
  EXPECT_EQ(admin->listen, "");

  auto metrics = std::any_cast<std::shared_ptr<orvakhttp::Metrics>>(*ParseOption("metrics"));
  EXPECT_FALSE(metrics->per_host);
  EXPECT_FALSE(metrics->observe_catchall_hosts);

  auto so = std::any_cast<std::shared_ptr<serverOptions>>(*ParseOption("servers :443 {\n max_header_size 64KiB\n}"));
  EXPECT_EQ(so->ListenerAddress, ":443");
  EXPECT_EQ(so->MaxHeaderBytes, 65536);
}

TEST(GlobalOptions, GlobalLogNamesComeFromThePreviousValue) {
  Result<std::any> first = ParseOption("log");
  ASSERT_TRUE(first) << first.error();
  Result<std::any> second = ParseOption("log", *first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "duplicate global log option for: default, at Orvakfile:1");

  Result<std::any> wrong = ParseOption("log", std::any(42));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "existing log values of unexpected type: int");
}

TEST(ByteSize, Units) {
  struct Case {
    std::string_view text;
    int64_t bytes;  // -1: an error
  };
  const Case cases[] = {
      {"512", 512},     {"1MB", 1000000}, {"1MiB", 1048576}, {"64kib", 65536}, {"1.5 KB", 1500}, {"2g", 2000000000},
      {"1,000b", 1000}, {"1XB", -1},      {"", -1},          {"MB", -1},       {"9EiB", -1},     {"-1MB", -1},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseByteSize(c.text);
    if (c.bytes < 0) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.bytes) << c.text;
    }
  }
}

// Each case is one option block and the whole error of its adaptation.
TEST(GlobalOptions, Errors) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"{\n\thttp_port 80 81\n}",
       "parsing orvakfile tokens for 'http_port': wrong argument count or unexpected line ending after '81', at "
       "Orvakfile:2"},
      {"{\n\thttp_port eighty\n}",
       "parsing orvakfile tokens for 'http_port': converting port 'eighty' to integer value: parsing \"eighty\": "
       "invalid syntax, at Orvakfile:2"},
      {"{\n\tgrace_period\n}",
       "parsing orvakfile tokens for 'grace_period': wrong argument count or unexpected line ending after "
       "'grace_period', at Orvakfile:2"},
      {"{\n\temail a@example.com {\n\t}\n}",
       "parsing orvakfile tokens for 'email': unexpected token '{', expecting argument, at Orvakfile:2"},
      {"{\n\temail a@example.com b@example.com\n}",
       "parsing orvakfile tokens for 'email': wrong argument count or unexpected line ending after "
       "'b@example.com', at Orvakfile:2"},
      {"{\n\tdefault_bind {\n\t\tnetwork tcp\n\t}\n}",
       "parsing orvakfile tokens for 'default_bind': unknown subdirective: network, at Orvakfile:3"},
      {"{\n\tdefault_bind {\n\t\tprotocols\n\t}\n}",
       "parsing orvakfile tokens for 'default_bind': protocols requires one or more arguments, at Orvakfile:3"},
      {"{\n\torder nosuch first\n}",
       "parsing orvakfile tokens for 'order': nosuch is not a registered directive, at Orvakfile:2"},
      {"{\n\torder respond middle\n}",
       "parsing orvakfile tokens for 'order': unknown positional 'middle', at Orvakfile:2"},
      {"{\n\torder respond before nosuch\n}",
       "parsing orvakfile tokens for 'order': directive 'nosuch' not found, at Orvakfile:2"},
      {"{\n\torder root before root\n}",
       "parsing orvakfile tokens for 'order': directive 'root' not found, at Orvakfile:2"},
      {"{\n\torder respond first last\n}",
       "parsing orvakfile tokens for 'order': wrong argument count or unexpected line ending after 'last', at "
       "Orvakfile:2"},
      {"{\n\tstorage_check on\n}",
       "parsing orvakfile tokens for 'storage_check': storage_check must be 'off', at Orvakfile:2"},
      {"{\n\tstorage_clean_interval never\n}",
       "parsing orvakfile tokens for 'storage_clean_interval': failed to parse storage_clean_interval, must be a "
       "duration or 'off' time: invalid duration \"never\", at Orvakfile:2"},
      {"{\n\tadmin off {\n\t\torigins a\n\t}\n}",
       "parsing orvakfile tokens for 'admin': No more option is allowed after turning off admin config, at "
       "Orvakfile:2"},
      {"{\n\tadmin :2019 :2020\n}",
       "parsing orvakfile tokens for 'admin': wrong argument count or unexpected line ending after ':2020', at "
       "Orvakfile:2"},
      {"{\n\tadmin {\n\t\tbogus\n\t}\n}",
       "parsing orvakfile tokens for 'admin': unrecognized parameter 'bogus', at Orvakfile:3"},
      {"{\n\tauto_https on\n}",
       "parsing orvakfile tokens for 'auto_https': auto_https must be one of 'off', 'disable_redirects', "
       "'disable_certs', or 'ignore_loaded_certs', at Orvakfile:2"},
      {"{\n\tmetrics {\n\t\tper_route\n\t}\n}",
       "parsing orvakfile tokens for 'metrics': unrecognized metrics option 'per_route', at Orvakfile:3"},
      {"{\n\tpersist_config on\n}",
       "parsing orvakfile tokens for 'persist_config': persist_config must be 'off', at Orvakfile:2"},
      {"{\n\trenewal_window_ratio 1\n}",
       "parsing orvakfile tokens for 'renewal_window_ratio': renewal_window_ratio must be between 0 and 1 "
       "(exclusive), at Orvakfile:2"},
      {"{\n\trenewal_window_ratio -0.5\n}",
       "parsing orvakfile tokens for 'renewal_window_ratio': renewal_window_ratio must be between 0 and 1 "
       "(exclusive), at Orvakfile:2"},
      {"{\n\trenewal_window_ratio half\n}",
       "parsing orvakfile tokens for 'renewal_window_ratio': parsing renewal_window_ratio: parsing \"half\": "
       "invalid syntax, at Orvakfile:2"},
      {"{\n\trenewal_window_ratio 0.5 0.6\n}",
       "parsing orvakfile tokens for 'renewal_window_ratio': wrong argument count or unexpected line ending after "
       "'0.6', at Orvakfile:2"},
      {"{\n\ttls_resolvers\n}",
       "parsing orvakfile tokens for 'tls_resolvers': wrong argument count or unexpected line ending after "
       "'tls_resolvers', at Orvakfile:2"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdaptError(c.input), c.error) << c.input;
}

TEST(ServerOptions, Errors) {
  struct Case {
    std::string block;  // inside the options block
    std::string error;
  };
  const std::string prefix = "parsing orvakfile tokens for 'servers': ";
  const Case cases[] = {
      {"servers\n\tservers", "cannot have 'servers' global options with duplicate listener addresses: "},
      {"servers :443 :444", prefix + "wrong argument count or unexpected line ending after ':444', at Orvakfile:2"},
      {"servers {\n\t\tname api\n\t}",
       prefix + "cannot set a name for a server without a listener address, at Orvakfile:3"},
      {"servers :443 {\n\t\tprotocols h1 h2\n\t\tprotocols h2\n\t}",
       prefix + "protocol h2 specified more than once, at Orvakfile:4"},
      {"servers {\n\t\tprotocols h4\n\t}",
       prefix + "unknown protocol 'h4': expected h1, h2, h2c, or h3, at Orvakfile:3"},
      {"servers {\n\t\tstrict_sni_host off\n\t}",
       prefix + "strict_sni_host only supports 'on' or 'insecure_off', got 'off', at Orvakfile:3"},
      {"servers {\n\t\t0rtt\n\t}",
       prefix + "wrong argument count or unexpected line ending after '0rtt', at Orvakfile:3"},
      {"servers {\n\t\t0rtt on\n\t}",
       prefix + "unsupported 0rtt argument 'on' (only 'off' is supported), at Orvakfile:3"},
      {"servers {\n\t\tkeepalive_count 3000000000\n\t}",
       prefix + "parsing keepalive count int: parsing \"3000000000\": value out of range, at Orvakfile:3"},
      {"servers {\n\t\tkeepalive_idle soon\n\t}",
       prefix + "parsing keepalive idle duration: time: invalid duration \"soon\", at Orvakfile:3"},
      {"servers {\n\t\ttimeouts {\n\t\t\tread 5s\n\t\t}\n\t}",
       prefix + "unrecognized timeouts option 'read', at Orvakfile:4"},
      {"servers {\n\t\ttimeouts {\n\t\t\tidle\n\t\t}\n\t}",
       prefix + "wrong argument count or unexpected line ending after 'idle', at Orvakfile:4"},
      {"servers {\n\t\ttimeouts {\n\t\t\twrite 5x\n\t\t}\n\t}",
       prefix + "parsing write timeout duration: time: unknown unit \"x\" in duration \"5x\", at Orvakfile:4"},
      {"servers {\n\t\tmax_header_size 1XB\n\t}",
       prefix + "parsing max_header_size: unhandled size name: xb, at Orvakfile:3"},
      {"servers {\n\t\tmax_header_size 1MB 2MB\n\t}",
       prefix + "wrong argument count or unexpected line ending after '1MB', at Orvakfile:3"},
      {"servers {\n\t\tenable_full_duplex yes\n\t}",
       prefix + "wrong argument count or unexpected line ending after 'yes', at Orvakfile:3"},
      {"servers {\n\t\ttrusted_proxies\n\t}",
       prefix + "trusted_proxies expects an IP range source module name as its first argument, at Orvakfile:3"},
      {"servers {\n\t\tclient_ip_headers A B A\n\t}",
       prefix + "client IP header A specified more than once, at Orvakfile:3"},
      {"servers {\n\t\tmetrics {\n\t\t\tobserve_catchall_hosts\n\t\t}\n\t}",
       prefix + "unrecognized metrics option 'observe_catchall_hosts', at Orvakfile:4"},
      {"servers {\n\t\tlisten_timeout 5s\n\t}",
       prefix + "unrecognized servers option 'listen_timeout', at Orvakfile:3"},
      {"servers :443 {\n\t\tname api\n\t}\n\tservers :80 {\n\t\tname api\n\t}",
       "applying global server options: cannot use duplicate server name 'api'"},
  };
  for (const Case& c : cases) {
    const std::string input = "{\n\t" + c.block + "\n}\n\n:8080 {\n\trespond \"ok\"\n}\n";
    EXPECT_EQ(AdaptError(input), c.error) << c.block;
  }
}

TEST(LogDirectives, Errors) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"{\n\tlog\n\tlog\n}",
       "parsing orvakfile tokens for 'log': duplicate global log option for: default, at Orvakfile:3"},
      {"{\n\tlog {\n\t\thostnames a\n\t}\n}",
       "parsing orvakfile tokens for 'log': hostnames is not allowed in the log global options, at Orvakfile:3"},
      {":80 {\n\tlog {\n\t\tinclude a\n\t}\n}",
       "parsing orvakfile tokens for 'log': include is not allowed in the log directive, at Orvakfile:3"},
      {":80 {\n\tlog a b\n}",
       "parsing orvakfile tokens for 'log': wrong argument count or unexpected line ending after 'b', at "
       "Orvakfile:2"},
      {":80 {\n\tlog {\n\t\tlevel a b\n\t}\n}",
       "parsing orvakfile tokens for 'log': wrong argument count or unexpected line ending after 'b', at "
       "Orvakfile:3"},
      {":80 {\n\tlog {\n\t\tcolour red\n\t}\n}",
       "parsing orvakfile tokens for 'log': unrecognized subdirective: colour, at Orvakfile:3"},
      {":80 {\n\tlog {\n\t\tsampling {\n\t\t\tinterval 1s\n\t\t}\n\t}\n}",
       "parsing orvakfile tokens for 'log': failed to parse interval: time: unknown unit \"sns\" in duration "
       "\"1sns\", at Orvakfile:4"},
      {":80 {\n\tlog {\n\t\tsampling {\n\t\t\tfirst many\n\t\t}\n\t}\n}",
       "parsing orvakfile tokens for 'log': failed to parse first: parsing \"many\": invalid syntax, at "
       "Orvakfile:4"},
      {":80 {\n\tlog {\n\t\tsampling {\n\t\t\tevery 2\n\t\t}\n\t}\n}",
       "parsing orvakfile tokens for 'log': unrecognized subdirective: every, at Orvakfile:4"},
      {":80 {\n\tlog_skip /health now\n}",
       "parsing orvakfile tokens for 'log_skip': wrong argument count or unexpected line ending after 'now', at "
       "Orvakfile:2"},
      {":80 {\n\tskip_log {\n\t\tx\n\t}\n}",
       "parsing orvakfile tokens for 'skip_log': log_skip directive does not accept blocks, at Orvakfile:3"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdaptError(c.input), c.error) << c.input;
}

// The order is process-wide: each test puts back what it found.
class OrderOption : public ::testing::Test {
 protected:
  void SetUp() override {
    modules::standard::Register();
    saved_ = *DirectiveOrder();
  }
  void TearDown() override { SetDirectiveOrder(saved_); }
  std::vector<std::string> saved_;
};

TEST_F(OrderOption, AppliesInTurnAndStaysForLaterAdaptations) {
  const std::string input = "{\n\torder respond first\n\torder redir after respond\n}\n";
  ASSERT_EQ(AdaptError(input), "");
  EXPECT_EQ(DirectiveOrderPosition("respond"), 0u);
  EXPECT_EQ(DirectiveOrderPosition("redir"), 1u);
  EXPECT_EQ(DirectiveOrderPosition("tracing"), 2u);
  const std::vector<std::string> after = *DirectiveOrder();
  EXPECT_EQ(after.size(), saved_.size());

  // The same text again gives the same order; a failing option changes nothing.
  ASSERT_EQ(AdaptError(input), "");
  EXPECT_EQ(*DirectiveOrder(), after);
  ASSERT_NE(AdaptError("{\n\torder respond before nosuch\n}\n"), "");
  EXPECT_EQ(*DirectiveOrder(), after);

  Result<std::any> last = ParseOption("order respond last");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(std::any_cast<std::vector<std::string>>(*last).back(), "respond");
  EXPECT_EQ(DirectiveOrder()->back(), "respond");
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
