#include "modules/orvaktls/dnsproviders.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "modules/orvaktls/acmeissuer.h"
#include "platform/dns/knot_testing.h"
#include "tests/dnsprovider/rfc2136.h"
#include "tolvane/dns01.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using dns::testing::KnotServer;

// Appends but cannot delete: no use for challenges.
class AppendOnlyProvider : public Module, public JSONModule<AppendOnlyProvider>, public ranlow::RecordAppender {
 public:
  static const json::Record<AppendOnlyProvider>& JsonFields() {
    static const json::Record<AppendOnlyProvider> r{};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"dns.providers.append_only_test", [] { return std::make_unique<AppendOnlyProvider>(); }};
  }
  Result<std::vector<ranlow::Record>> AppendRecords(const async::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>& r) override {
    return r;
  }
};

void registerProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    tests::dnsprovider::Register();
    RegisterModule<AppendOnlyProvider>();
  });
}

bexor::acme::Challenge challenge(std::string domain, std::string keyAuth) {
  bexor::acme::Challenge c;
  c.Type = "dns-01";
  c.Identifier.Type = "dns";
  c.Identifier.Value = std::move(domain);
  c.KeyAuthorization = std::move(keyAuth);
  return c;
}

std::string rfc2136(const KnotServer& knot, std::string_view secret = KnotServer::kSecret) {
  return fmt::format(R"({{"name":"rfc2136","server":"{}","key_name":"{}","key":"{}"}})", knot.Address(),
                     KnotServer::kKeyName, secret);
}

std::shared_ptr<ACMEIssuer> issuerWithDNS(std::string dnsJSON) {
  auto acme = std::make_shared<ACMEIssuer>();
  EXPECT_FALSE(json::Unmarshal(R"({"challenges":{"dns":)" + dnsJSON + "}}", *acme));
  return acme;
}

class DNSChallengeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registerProviders();
    ASSERT_TRUE(knot_.ready()) << "knotd did not start";
  }
  KnotServer knot_{"dnstest.example"};
};

TEST_F(DNSChallengeTest, TheIssuerBuildsASolverThatPublishesWaitsAndRemoves) {
  auto acme = issuerWithDNS(R"({"provider":)" + rfc2136(knot_) +
                            R"(,"ttl":"90s","propagation_timeout":"20s","resolvers":[")" + knot_.Address() + R"("]})");
  Context ctx;
  ASSERT_FALSE(acme->Provision(ctx));
  auto solver = std::dynamic_pointer_cast<tolvane::DNS01Solver>(acme->challenges->dns->solver);
  ASSERT_TRUE(solver);
  const auto& m = solver->DNSManager;
  EXPECT_EQ(m.TTL, std::chrono::seconds(90));
  EXPECT_EQ(m.PropagationTimeout, std::chrono::seconds(20));
  EXPECT_EQ(m.Resolvers, std::vector<std::string>{knot_.Address()});

  // A name and its wildcard: one record name, two values.
  auto plain = challenge("www.dnstest.example", "tok1.thumb");
  auto wild = challenge("www.dnstest.example", "tok2.thumb");
  const auto& bg = async::BackgroundContext();
  ASSERT_FALSE(solver->Present(bg, plain));
  ASSERT_FALSE(solver->Present(bg, wild));
  auto values = knot_.TXT("_acme-challenge.www.dnstest.example");
  EXPECT_THAT(values, ::testing::UnorderedElementsAre(plain.DNS01KeyAuthorization(), wild.DNS01KeyAuthorization()));
  EXPECT_FALSE(solver->Wait(bg, plain));
  EXPECT_FALSE(solver->Wait(bg, wild));

  // The order was given up: the records go all the same.
  async::CancelContext cancelled;
  cancelled.Cancel();
  EXPECT_FALSE(solver->CleanUp(cancelled, plain));
  EXPECT_EQ(knot_.TXT("_acme-challenge.www.dnstest.example"), std::vector<std::string>{wild.DNS01KeyAuthorization()});
  EXPECT_FALSE(solver->CleanUp(bg, wild));
  EXPECT_TRUE(knot_.TXT("_acme-challenge.www.dnstest.example").empty());
}

TEST_F(DNSChallengeTest, ProviderErrorsReachTheSolverWithoutTheKey) {
  const std::string wrong = "d3Jvbmcta2V5LXdyb25nLWtleS13cm9uZy1rZXk=";
  auto acme = issuerWithDNS(R"({"provider":)" + rfc2136(knot_, wrong) + R"(,"resolvers":[")" + knot_.Address() +
                            R"("]})");
  Context ctx;
  ASSERT_FALSE(acme->Provision(ctx));
  auto solver = acme->challenges->dns->solver;
  ASSERT_TRUE(solver);
  Error err = solver->Present(async::BackgroundContext(), challenge("a.dnstest.example", "t.k"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("adding temporary record for zone \"dnstest.example.\": rfc2136 update of "
                                       "dnstest.example.: server answered NOTAUTH"));
  EXPECT_THAT(err.message(), Not(HasSubstr(wrong)));
  EXPECT_TRUE(knot_.TXT("_acme-challenge.a.dnstest.example").empty());
}

TEST(DNSProviderModules, ProvidersMustOfferWhatTheirUserNeeds) {
  registerProviders();
  struct Case {
    std::string dns;
    std::string want;
  } cases[] = {
      {R"({"provider":{"name":"append_only_test"}})",
       "module dns.providers.append_only_test is not a DNS provider for challenges (append and delete records)"},
      {R"({"provider":{"name":"no_such_provider"}})", "loading DNS provider module: "},
      {R"({"provider":{"name":"rfc2136"}})", "rfc2136: server is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    auto acme = issuerWithDNS(c.dns);
    Context ctx;
    Error err = acme->Provision(ctx);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }

  AppendOnlyProvider partial;
  EXPECT_FALSE(RecordManagerOf(partial, false)->deleter);
  auto full = RecordManagerOf(partial, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "module dns.providers.append_only_test is not a DNS record manager (get, set, append and delete records)");
}

}  // namespace
}  // namespace orvak::modules::orvaktls
