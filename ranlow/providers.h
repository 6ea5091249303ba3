// What a DNS provider plug-in implements, one interface per capability.
// Every method gets the caller's cancellation scope and the zone as the
// caller has it: fully qualified, with its trailing dot. Records passed in
// may be generic or typed; a provider converts with ToRR and RR::Parse as
// it needs.
#pragma once

#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "ranlow/records.h"
#include "platform/async/context.h"

namespace orvak::ranlow {

using Context = async::Context;

class RecordGetter {
 public:
  virtual ~RecordGetter() = default;
  // The zone's records, named relative to the zone.
  virtual Result<std::vector<Record>> GetRecords(const Context& ctx, std::string_view zone) = 0;
};

class RecordAppender {
 public:
  virtual ~RecordAppender() = default;
  // Adds the records and returns them as added, one for each given record.
  virtual Result<std::vector<Record>> AppendRecords(const Context& ctx, std::string_view zone,
                                                       const std::vector<Record>& records) = 0;
};

class RecordSetter {
 public:
  virtual ~RecordSetter() = default;
  // Makes the given records the zone's records of their name and type.
  virtual Result<std::vector<Record>> SetRecords(const Context& ctx, std::string_view zone,
                                                    const std::vector<Record>& records) = 0;
};

class RecordDeleter {
 public:
  virtual ~RecordDeleter() = default;
  // Removes the given records; callers look only at the error.
  virtual Result<std::vector<Record>> DeleteRecords(const Context& ctx, std::string_view zone,
                                                       const std::vector<Record>& records) = 0;
};

}  // namespace orvak::ranlow
