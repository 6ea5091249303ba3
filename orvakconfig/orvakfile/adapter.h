// The front end that adapts Orvakfile text: parsing, then a pluggable server
// type that turns the server blocks into a configuration; the formatting
// check that adaptation and `orvak fmt` share; and the way directive parsers
// create a module by ID and let it parse its own tokens.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "orvakconfig/configadapters.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/parse.h"
#include "platform/base/error.h"

namespace orvak {
struct Config;
}  // namespace orvak

namespace orvak::orvakconfig::orvakfile {

// What a server type makes of the parsed input. The warnings are kept even
// when `err` is set; `config` is used only without an error.
struct SetupResult {
  std::shared_ptr<Config> config;
  std::vector<Warning> warnings;
  Error err;
};

// Turns parsed server blocks into the top-level configuration.
class ServerType {
 public:
  virtual ~ServerType() = default;
  // `blocks` in file order. `options` is the map the adaptation was given
  // (never absent); Setup may add entries that the caller sees afterwards.
  virtual SetupResult Setup(std::vector<ServerBlock> blocks, AdapterOptions& options) = 0;
};

// Modules that can be configured from Orvakfile tokens.
class Unmarshaler {
 public:
  virtual ~Unmarshaler() = default;
  // `d` stands before the first token of the module's own segment.
  virtual Error UnmarshalOrvakfile(Dispenser& d) = 0;
};

// Adapts Orvakfile text to JSON with its server type.
class Adapter final : public orvakconfig::Adapter {
 public:
  Adapter() = default;
  explicit Adapter(std::shared_ptr<orvakfile::ServerType> server_type) : ServerType(std::move(server_type)) {}

  // Parses `body` (named by the `filename` option when that is a non-empty
  // string, else "Orvakfile"), hands the blocks to the server type and
  // encodes its configuration compactly. Errors come back unwrapped; the
  // formatting warning is added after the server type's, on success only.
  AdaptResult Adapt(std::string_view body, AdapterOptions* options) override;

  std::shared_ptr<orvakfile::ServerType> ServerType;
};

// Registers the `orvakfile` adapter around `server_type`; the HTTP config
// adapter calls it once at start-up.
void RegisterOrvakfileAdapter(std::shared_ptr<ServerType> server_type);

// A warning naming the first line where `body` differs from its canonical
// layout, or nothing when it is already formatted. CR LF counts as LF.
std::optional<Warning> FormattingDifference(std::string_view filename, std::string_view body);

// Creates a fresh module `module_id` and lets it parse the segment of the
// directive `d` stands on (which `d` then moves past). A module that is not
// registered or cannot parse tokens fails before `d` moves; the module's
// own parse error comes back as it is.
Result<std::unique_ptr<Unmarshaler>> UnmarshalModule(Dispenser& d, std::string_view module_id);

}  // namespace orvak::orvakconfig::orvakfile
