// request_body [<matcher>] {
//   max_size <size>
//   read_timeout <duration>
//   write_timeout <duration>
//   set <text>
// }
#include <memory>
#include <string>

#include "core/duration.h"
#include "modules/orvakhttp/requestbody/requestbody.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::modules::orvakhttp::requestbody {

namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

// The standard duration form: no day unit here.
Result<std::chrono::nanoseconds> parseTimeout(const std::string& text) {
  // Rejected before ParseDuration sees it, wherever the letter stands: "1d" and "1d12h" both fail
  // here, while "90s" goes on.
  if (const size_t d = text.find('d'); d != std::string::npos) {
    return Fail(Errorf("time: unknown unit \"d\" in duration \"{}\"", text));
  }
  return ParseDuration(text);
}

// Fills one RequestBody from the block. An absent subdirective leaves its field at the default,
// which ServeHTTP treats as off; a repeated one overwrites the earlier value.
Result<std::shared_ptr<Module>> parseOrvakfile(hc::Helper h) {
  h.Next();  // the directive name
  auto rb = std::make_shared<RequestBody>();
  for (const int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string sub = h.Val();
    std::string arg;
    // Checked before the argument is read, so an unknown name is reported as such and not as a
    // wrong argument count. It also guarantees that the last branch below can only be "set".
    if (sub != "max_size" && sub != "read_timeout" && sub != "write_timeout" && sub != "set") {
      return Fail(h.Errf("unrecognized request_body subdirective '{}'", sub));
    }
    if (!h.AllArgs({&arg})) return Fail(h.ArgErr());
    if (sub == "max_size") {
      Result<int64_t> size = hc::ParseByteSize(arg);
      if (!size) return Fail(h.Errf("parsing max_size: {}", size.error()));
      rb->MaxSize = *size;
    } else if (sub == "read_timeout" || sub == "write_timeout") {
      Result<std::chrono::nanoseconds> d = parseTimeout(arg);
      if (!d) return Fail(h.Errf("parsing {}: {}", sub, d.error()));
      (sub == "read_timeout" ? rb->ReadTimeout : rb->WriteTimeout) = *d;
    } else {
      // Kept unexpanded, since ServeHTTP fills in the placeholders for each request.
      rb->Set = arg;
    }
  }
  return std::shared_ptr<Module>(std::move(rb));
}

}  // namespace

void Register() { hc::RegisterHandlerModule<RequestBody>("request_body", parseOrvakfile); }

}  // namespace orvak::modules::orvakhttp::requestbody
