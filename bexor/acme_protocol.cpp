#include "bexor/acme/client.h"
#include "bexor/client.h"

namespace orvak::bexor {

namespace {

template <class T>
Result<T> FromPair(std::pair<T, Error> r) {
  if (r.second) return Fail(std::move(r.second));
  return std::move(r.first);
}

class ClientProtocol final : public Protocol {
 public:
  explicit ClientProtocol(std::shared_ptr<acme::Client> client) : c_(std::move(client)) {}

  std::string Directory() const override { return c_->Directory; }
  const acme::Logger* Logger() const override { return c_->Logger.get(); }

  Result<acme::Order> NewOrder(const async::Context& ctx, const acme::Account& account,
                               const acme::Order& order) override {
    return FromPair(c_->NewOrder(ctx, account, order));
  }
  Result<acme::Order> FinalizeOrder(const async::Context& ctx, const acme::Account& account, const acme::Order& order,
                                    std::string_view csr_der) override {
    return FromPair(c_->FinalizeOrder(ctx, account, order, csr_der));
  }
  Result<std::vector<acme::Certificate>> GetCertificateChain(const async::Context& ctx, const acme::Account& account,
                                                             std::string_view url) override {
    return FromPair(c_->GetCertificateChain(ctx, account, url));
  }
  Result<std::string> ARIUniqueIdentifier(X509* cert) override { return acme::ARIUniqueIdentifier(cert); }
  Result<acme::Authorization> GetAuthorization(const async::Context& ctx, const acme::Account& account,
                                               std::string_view url) override {
    return FromPair(c_->GetAuthorization(ctx, account, url));
  }
  Result<acme::Challenge> InitiateChallenge(const async::Context& ctx, const acme::Account& account,
                                            const acme::Challenge& chal) override {
    return FromPair(c_->InitiateChallenge(ctx, account, chal));
  }
  Polled PollAuthorization(const async::Context& ctx, const acme::Account& account,
                           const acme::Authorization& authz) override {
    auto [polled, err] = c_->PollAuthorization(ctx, account, authz);
    return {std::move(polled), std::move(err)};
  }
  Error DeactivateAuthorization(const async::Context& ctx, const acme::Account& account,
                                std::string_view url) override {
    return c_->DeactivateAuthorization(ctx, account, url).second;
  }

 private:
  std::shared_ptr<acme::Client> c_;
};

}  // namespace

std::shared_ptr<Protocol> acmeProtocol(std::shared_ptr<acme::Client> client) {
  return std::make_shared<ClientProtocol>(std::move(client));
}

}  // namespace orvak::bexor
