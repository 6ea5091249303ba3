/*
 * Turns a placeholder value into a log field by asking for each stored type in turn, so numbers
 * and booleans keep their type in the log.
 */
#include "core/replacer_log.h"

namespace orvak {

LogField ReplacerValueLogField(std::string key, const ReplacerValue& v) {
  if (const auto* s = v.Get<std::string>()) return String(std::move(key), *s);
  // Only the wall clock reading goes into the field, not the monotonic one.
  if (const auto* t = v.Get<Time>()) return TimeField(std::move(key), t->wall);
  if (const auto* b = v.Get<bool>()) return Bool(std::move(key), *b);
  if (const auto* i = v.Get<int>()) return Int(std::move(key), *i);
  if (const auto* l = v.Get<long>()) return Int(std::move(key), *l);
  if (const auto* ll = v.Get<long long>()) return Int(std::move(key), *ll);
  if (const auto* d = v.Get<double>()) return Float(std::move(key), *d);
  if (const auto* e = v.Get<Error>()) return NamedError(std::move(key), *e);
  if (v.Get<std::monostate>()) return RawJSON(std::move(key), "null");
  return String(std::move(key), ToString(v));
}

}  // namespace orvak
