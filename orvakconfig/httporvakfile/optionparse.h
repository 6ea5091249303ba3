// What the global option, server option, log and events parsers share: the
// small token readers with their error texts, modules built from tokens, and
// the parser functions that the registration code installs.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/modules.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/base/error.h"

namespace orvak::modules::orvaktls {
class ACMEIssuer;
}

namespace orvak::orvakconfig::httporvakfile {

// A 64-bit float; errors read `parsing "text": invalid syntax`.
Result<double> ParseFloat64(std::string_view text);

// A new ACME issuer with every setting of `iss`.
Result<std::shared_ptr<modules::orvaktls::ACMEIssuer>> CopyACMEIssuer(const modules::orvaktls::ACMEIssuer& iss);

// A decimal integer with an optional sign that fits in `bits` bits; errors
// read `parsing "text": invalid syntax` or `... value out of range`.
Result<int64_t> ParseDecimalInt(std::string_view text, int bits);

// A byte size such as 512, 1.5MB or 64KiB (decimal and binary units, any
// case, optional space before the unit).
Result<int64_t> ParseByteSize(std::string_view text);

// The name of the module's dynamic type, for messages.
std::string ModuleTypeName(const Module& m);

// Creates the module `id` and lets it parse the segment `d` stands on.
Result<std::shared_ptr<Module>> UnmarshalModuleValue(Dispenser& d, std::string_view id);

// The one token after the option name, wherever it stands; a second token
// (another argument or a block) is the argument error.
Result<std::string> ExactlyOneToken(Dispenser& d);

// ---- parsers ----

Result<std::any> parseServerOptions(Dispenser& d, const std::any& existing);
Result<std::shared_ptr<serverOptions>> unmarshalOrvakfileServerOptions(Dispenser& d);

Result<std::any> parseLogOptions(Dispenser& d, const std::any& existing);
// `globalLogNames` is set for the global option and null for the directive.
Result<std::vector<ConfigValue>> parseLogHelper(Helper h, std::set<std::string>* globalLogNames);

Result<std::any> parsePKIApp(Dispenser& d, const std::any& existing);
Result<std::any> parseApp(Dispenser& d, const std::any& existing);
Result<std::any> parseFilesystems(Dispenser& d, const std::any& existing);

}  // namespace orvak::orvakconfig::httporvakfile
