// The gzip and zstd encoders (namespace http.encoders) and the sidecar
// formats (namespace http.precompressed): br, gzip and zstd.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/encode/encode.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::encode {

class Gzip : public Module,
             public JSONModule<Gzip>,
             public Provisioner,
             public Validator,
             public Encoding,
             public orvakconfig::orvakfile::Unmarshaler {
 public:
  // -3 to 9; 0 becomes 5.
  int level = 0;
  static const json::Record<Gzip>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  std::string AcceptEncoding() const override { return "gzip"; }
  std::unique_ptr<Encoder> NewEncoder() const override;
  // gzip [<level>]
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

class Zstd : public Module,
             public JSONModule<Zstd>,
             public Provisioner,
             public Encoding,
             public orvakconfig::orvakfile::Unmarshaler {
 public:
  // fastest, default, better or best, any case; empty is default.
  std::string level;
  static const json::Record<Zstd>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  std::string AcceptEncoding() const override { return "zstd"; }
  std::unique_ptr<Encoder> NewEncoder() const override;
  // zstd [<level>]
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The compressor's level for the resolved name.
  int resolved() const { return resolved_; }

 private:
  int resolved_ = 3;
};

class GzipPrecompressed final : public Gzip, public Precompressed {
 public:
  ModuleInfo OrvakModule() const override;
  std::string AcceptEncoding() const override { return "gzip"; }
  std::string Suffix() const override { return ".gz"; }
};

class ZstdPrecompressed final : public Zstd, public Precompressed {
 public:
  ModuleInfo OrvakModule() const override;
  std::string AcceptEncoding() const override { return "zstd"; }
  std::string Suffix() const override { return ".zst"; }
};

class BrotliPrecompressed final : public Module, public Precompressed {
 public:
  ModuleInfo OrvakModule() const override;
  std::string AcceptEncoding() const override { return "br"; }
  std::string Suffix() const override { return ".br"; }
};

}  // namespace orvak::modules::orvakhttp::encode
