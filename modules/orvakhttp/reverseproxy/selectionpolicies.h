// The load-balancing selection policies of the reverse proxy, modules of
// `http.reverse_proxy.selection_policies` (inline key `policy`). Each picks
// one available upstream of a pool per attempt, or none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/modules.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/async/random.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// The random source of the policies: a fast, non-cryptographic one per
// thread, unless a test swaps in its own (null restores the default).
async::Random& selectionRandom();
// Takes a bare pointer, so the caller keeps r alive until it restores the default with null or
// sets another source.
void setSelectionRandom(async::Random* r);

// One available upstream, each equally likely (a one-pass reservoir sample).
std::shared_ptr<Upstream> selectRandomHost(const UpstreamPool& pool);
// Of the filled slots, one with the fewest requests in flight; among equals
// (idle ones too) each is equally likely.
std::shared_ptr<Upstream> leastRequests(const std::vector<std::shared_ptr<Upstream>>& slots);
// Rendezvous hashing: the available upstream whose hash of dial text and
// key is largest; the earlier one among equals.
std::shared_ptr<Upstream> hostByHashing(const UpstreamPool& pool, std::string_view key);
// XXH64 with seed 0.
uint64_t hash(std::string_view s);
// The cookie value that pins a client to `dial`: lower-case hex HMAC-SHA256.
Result<std::string> hashCookie(std::string_view secret, std::string_view dial);

// Draws a number of available upstreams as candidates and takes the candidate with the fewest
// requests in flight, ties being shared evenly. With two candidates out of two upstreams at 1 and
// 2 requests, the first wins each time; with equal counts each gets about half.
class RandomChoiceSelection final : public Module,
                                    public JSONModule<RandomChoiceSelection>,
                                    public Provisioner,
                                    public Validator,
                                    public Selector,
                                    public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Number of candidates. Left out of the JSON it becomes 2 during loading; 1 or a negative number
  // makes loading fail.
  int64_t Choose = 0;
  static const json::Record<RandomChoiceSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  // Takes the count from the first argument and ignores further ones. A count of 1 parses without
  // error, because the lower bound is checked at load time and not here.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Compares in-flight counts over the available upstreams. At counts 2, 0, 0, 1 the two idle ones
// get about half of the requests each and the others none.
class LeastConnSelection final : public Module,
                                 public JSONModule<LeastConnSelection>,
                                 public Selector,
                                 public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<LeastConnSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Steps a counter through the pool and passes over unavailable upstreams, each of which uses up a
// step. Three upstreams give 1, 2, 0; with the last one down the order is 1, 0, 1, 0.
class RoundRobinSelection final : public Module,
                                  public JSONModule<RoundRobinSelection>,
                                  public Selector,
                                  public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<RoundRobinSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  // Atomic so that concurrent requests can take steps without a lock. It starts at 0 and is
  // advanced before use, which is why the first pick of three is position 1. Being unsigned, it
  // wraps to 0.
  std::atomic<uint32_t> robin{0};
};

// Shares the turns by weight. When an upstream is down its turns go to the remaining ones in
// proportion: weights 3, 1, 1 with the first down alternate between the other two. If the
// available upstreams have no weight above zero, the result is null.
class WeightedRoundRobinSelection final : public Module,
                                          public JSONModule<WeightedRoundRobinSelection>,
                                          public Provisioner,
                                          public Selector,
                                          public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Matched to the pool by position. A zero weight, or a position past the end of the list, is not
  // chosen; a negative weight fails to load. With fewer than two weights the first upstream is
  // returned even when it is unavailable.
  std::vector<int64_t> Weights;
  static const json::Record<WeightedRoundRobinSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  // Advanced before use, like the plain round-robin counter. For weights 3 and 1 the steps 1, 2,
  // 3, 4 taken modulo 4 are 1, 2, 3, 0: values below 3 fall to the first upstream and 3 to the
  // second, giving 0, 0, 1, 0.
  std::atomic<uint32_t> index{0};
  int64_t totalWeight = 0;
};

// Pool order is the priority: a later upstream gets requests only while those before it are
// unavailable.
class FirstSelection final : public Module,
                             public JSONModule<FirstSelection>,
                             public Selector,
                             public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<FirstSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Hashes the peer address without its port or IPv6 brackets, so new connections from one host
// reach the same upstream. An address with no port is used whole. When an upstream goes down only
// its own keys move, and they return when it is back.
class IPHashSelection final : public Module,
                              public JSONModule<IPHashSelection>,
                              public Selector,
                              public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<IPHashSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Hashes the request variable client_ip, with a port cut off if there is one, and falls back to
// the peer address when the variable is not set.
class ClientIPHashSelection final : public Module,
                                    public JSONModule<ClientIPHashSelection>,
                                    public Selector,
                                    public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<ClientIPHashSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Hashes the escaped path together with the raw query: path "/p q" and query "a=%20b" give the key
// "/p%20q?a=%20b".
class URIHashSelection final : public Module,
                               public JSONModule<URIHashSelection>,
                               public Selector,
                               public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<URIHashSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Hashes the decoded values of one query parameter, joined by commas: "user=a&x=1&user=b" gives
// "a,b". A missing parameter or an empty value leaves the choice to the fallback policy.
class QueryHashSelection final : public Module,
                                 public JSONModule<QueryHashSelection>,
                                 public Provisioner,
                                 public Selector,
                                 public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Required, and matched with case: "User=a" does not satisfy the key "user".
  std::string Key;
  // JSON of another policy, named by its inline `policy` key. It is loaded along with this one, so
  // an invalid fallback makes the whole policy fail to load.
  json::RawMessage FallbackRaw;
  static const json::Record<QueryHashSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  // The block accepts one `fallback`, which may carry a block of its own; a second one is an
  // error.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  std::shared_ptr<Module> fallbackModule_;
  // Does not own its target: it is valid only as long as fallbackModule_ holds the module.
  Selector* fallback = nullptr;
};

// Hashes the first value of one request header; without a value the fallback decides.
class HeaderHashSelection final : public Module,
                                  public JSONModule<HeaderHashSelection>,
                                  public Provisioner,
                                  public Selector,
                                  public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Required. Exactly "Host" reads the request's host, while "host" does not; ordinary header
  // names match in any case.
  std::string Field;
  json::RawMessage FallbackRaw;
  static const json::Record<HeaderHashSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  std::shared_ptr<Module> fallbackModule_;
  Selector* fallback = nullptr;
};

// Keeps a client on one upstream. A cookie equal to the hash of an available upstream's dial
// address selects it; otherwise the fallback chooses and the response gets a cookie for that
// choice.
class CookieHashSelection final : public Module,
                                  public JSONModule<CookieHashSelection>,
                                  public Provisioner,
                                  public Selector,
                                  public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Becomes "lb" when not configured.
  std::string Name;
  // Keys the cookie's hash; a setting, never logged.
  std::string Secret;
  // Sent as whole seconds, the fraction dropped: 1500ms becomes Max-Age=1. Under one second the
  // attribute is left out.
  Duration MaxAge;
  json::RawMessage FallbackRaw;
  static const json::Record<CookieHashSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  // Adds a Set-Cookie field on a fresh choice without replacing an earlier one, so two such calls
  // on the same writer leave two fields.
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  std::shared_ptr<Module> fallbackModule_;
  Selector* fallback = nullptr;
};

// Registers the policies other than random, in their fixed order.
void registerSelectionPolicies();

}  // namespace orvak::modules::orvakhttp::reverseproxy
