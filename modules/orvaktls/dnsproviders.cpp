#include "modules/orvaktls/dnsproviders.h"

namespace orvak::modules::orvaktls {

Result<DNSRecordManager> RecordManagerOf(const Module& mod, bool all) {
  auto& m = const_cast<Module&>(mod);
  DNSRecordManager r{dynamic_cast<ranlow::RecordGetter*>(&m), dynamic_cast<ranlow::RecordSetter*>(&m),
                     dynamic_cast<ranlow::RecordAppender*>(&m), dynamic_cast<ranlow::RecordDeleter*>(&m)};
  if (all && !(r.getter && r.setter && r.appender && r.deleter))
    return Fail(NotAModule(&mod, "a DNS record manager (get, set, append and delete records)"));
  return r;
}

Result<std::shared_ptr<tolvane::DNSProvider>> DNSChallengeProvider(std::shared_ptr<Module> mod) {
  if (!mod) return Fail(Error::New("no DNS provider module"));
  auto r = RecordManagerOf(*mod, false);
  if (!r) return Fail(r.error());
  if (!r->appender || !r->deleter)
    return Fail(NotAModule(mod.get(), "a DNS provider for challenges (append and delete records)"));
  auto appender = r->appender;
  auto deleter = r->deleter;
  return tolvane::NewDNSProvider(std::move(mod), appender, deleter);
}

}  // namespace orvak::modules::orvaktls
