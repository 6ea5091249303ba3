// The file log writer: output to a file, by default rolled by size and time
// with compressed, pruned backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/logging.h"
#include "core/modules.h"
#include "modules/logging/queued_writer.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::logging {

// Permission bits; JSON form: a string of octal digits ("0644").
struct fileMode {
  uint32_t mode = 0;
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const;
  bool operator==(const fileMode&) const = default;
};

// The text left-padded with zeros to four characters, read as octal.
Result<uint32_t> parseFileMode(std::string_view text);

Error mkdirAllInherit(const std::string& dir);
Error mkdirAllFromFile(const std::string& dir, uint32_t file_mode);

// What the rolling file needs; sizes in bytes.
struct RollingOptions {
  std::string filename;
  int64_t max_size = 100LL << 20;
  int max_age_days = 90;
  int max_backups = 10;
  bool local_time = false;
  std::string compression = "gzip";  // "none", "gzip", "zstd"
  std::chrono::nanoseconds interval{0};
  std::vector<int> at_minutes;
  std::vector<std::string> at;  // "HH:MM"
  std::string backup_time_format;
  uint32_t mode = 0;
  // For tests: the clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// A file that is moved to a time-stamped backup before a write would take
// it past the size limit, and at the set times; backups beyond the count or
// age limits are deleted. An entry larger than the limit is still written,
// alone in a fresh file.
std::unique_ptr<QueueSink> NewRollingFile(RollingOptions opts);

// `orvak.logging.writers.file`
class FileWriter final : public Module,
                         public JSONModule<FileWriter>,
                         public Provisioner,
                         public WriterOpener,
                         public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string Filename;
  fileMode Mode;
  std::string DirMode;
  std::optional<bool> Roll;
  int RollSizeMB = 0;
  int64_t RollInterval = 0;  // nanoseconds
  std::vector<int> RollAtMinutes;
  std::vector<std::string> RollAt;
  std::optional<bool> RollCompress;
  std::string RollCompression;
  bool RollLocalTime = false;
  int RollKeep = 0;
  int RollKeepDays = 0;
  std::string BackupTimeFormat;
  static const json::Record<FileWriter>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  std::string String() const override;
  std::string WriterKey() const override { return "file:" + Filename; }
  Result<std::shared_ptr<LogWriter>> OpenWriter() override;
  // `file <filename>`, then a block of roll and permission settings.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// A human-readable byte size ("1000000", "5MB", "1.5GiB"): units in powers
// of 1000 (k, kb, m, mb, ...) or 1024 (ki, kib, mi, mib, ...), any case.
Result<uint64_t> ParseByteSize(std::string_view text);

}  // namespace orvak::modules::logging
