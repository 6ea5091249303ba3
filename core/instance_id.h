// The instance identifier: a random UUID kept in `instance.uuid` in the data
// directory, created on first use and never changed afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace orvak {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // The canonical 36-character lower-case form.
  std::string String() const;
  bool IsZero() const;

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A version 4 (random) UUID from the system's secure random source.
Result<UUID> NewRandomUUID();

// Accepts the canonical form, the same with a `urn:uuid:` prefix in any
// letter case, the same between two enclosing characters (normally braces),
// and 32 hexadecimal digits without hyphens; digits of either case.
Result<UUID> ParseUUID(std::string_view text);

// This installation's identifier. A failure to store a freshly made UUID is
// returned together with that UUID; other failures come with the zero UUID.
std::pair<UUID, Error> InstanceID();

}  // namespace orvak
