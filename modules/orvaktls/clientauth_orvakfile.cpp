// The config-language forms of client authentication, the leaf verifier,
// the CA pool sources and the client TLS settings.
#include "core/duration.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "modules/orvaktls/clientauth.h"
#include "modules/orvaktls/leafloaders.h"
#include "orvakconfig/configadapters.h"
#include "orvakconfig/orvakfile/dispenser.h"

namespace orvak::modules::orvaktls {

namespace {

using orvakconfig::orvakfile::Dispenser;
using orvakconfig::orvakfile::Unmarshaler;
using orvakconfig::orvakfile::UnmarshalModule;

// A parsed module as its JSON object, with its name under `key`.
json::RawMessage moduleObject(const Unmarshaler& m, std::string_view key, std::string_view name) {
  // The body stays an empty object when the module offers no JSON encoding or that encoding fails,
  // so the result then carries little more than the name. With the key `loader`, the line `file
  // a.pem` becomes {"files":["a.pem"],"loader":"file"}.
  std::string body = "{}";
  if (const auto* mj = dynamic_cast<const ModuleJSON*>(&m)) {
    if (auto enc = mj->EncodeModuleJSON()) body = std::move(*enc);
  }
  return orvakconfig::detail::ModuleObjectFromEncoding(body, key, name, nullptr);
}

// The rest of the line, appended; the line must hold at least one.
Error appendAtLeastOne(Dispenser& d, std::vector<std::string>& out) {
  // A word with no values, such as a lone `trust_der`, is an argument error. unmarshalList skips
  // this check for the source's own line, because the values may all stand in the block.
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  out.insert(out.end(), args.begin(), args.end());
  return {};
}

// From the source's name on: the arguments of its line, then block lines
// of the form `word values...`, each appended to `out`.
Error unmarshalList(Dispenser& d, std::string_view word, std::vector<std::string>& out) {
  // Values on the line go in before those of the block, so `file a.pem { pem_file b.pem c.pem }`
  // gives a.pem, b.pem, c.pem.
  std::vector<std::string> args = d.RemainingArgs();
  out.insert(out.end(), args.begin(), args.end());
  // The nesting level is read once, before the block is entered, and passed to every NextBlock
  // call, so a block inside another ends at its own closing brace.
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != word) return d.Errf("unrecognized directive: {}", d.Val());
    if (Error err = appendAtLeastOne(d, out)) return err;
  }
  return {};
}

}  // namespace

// ---- client_auth ----

Error ClientAuthentication::UnmarshalOrvakfile(Dispenser& d) {
  // Words between the directive's name and its block are read and dropped, so `client_auth ignored
  // words {` parses like `client_auth {`.
  d.Next();
  (void)d.RemainingArgs();
  // Both ways of naming the trusted CAs end in the one field `ca`: a pool directly, listed
  // certificates through the inline pool built after the loop. These flags refuse the mix in
  // either order; without them the inline pool would overwrite the configured one.
  bool from_pool = false;
  bool from_certs = false;
  auto conflict = [&] {
    return d.Errf("cannot specify both 'trust_pool' and 'trusted_ca_cert' or 'trusted_ca_cert_file'");
  };
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub == "mode") {
      // AllArgs wants exactly one word here, so both `mode` and `mode a b` fail. The word itself
      // isn't checked while parsing; an unknown mode is reported when the settings are put to use.
      if (!d.AllArgs({&mode})) return d.ArgErr();
    } else if (sub == "trust_pool") {
      if (!d.NextArg()) return d.ArgErr();
      if (from_certs) return conflict();
      const std::string name = d.Val();
      const std::string id = "tls.ca_pool.source." + name;
      // The cursor must stand on the module's name at this point, because the module's own parser
      // steps onto that name with its first Next and reads on from there.
      auto um = UnmarshalModule(d, id);
      if (!um) return d.WrapErr(um.error());
      // The name alone only selects a namespace, so the cast confirms that the parsed module
      // really provides a pool before its JSON is kept.
      if (!dynamic_cast<const CA*>(um->get())) {
        return Errorf("trust_pool module '{}' is not a certificate pool provider", id);
      }
      ca = moduleObject(**um, "provider", name);
      from_pool = true;
    } else if (sub == "trusted_ca_cert") {
      std::string cert;
      if (!d.AllArgs({&cert})) return d.ArgErr();
      Log().Warn("The 'trusted_ca_cert' field is deprecated. Use the 'trust_pool' field instead.");
      if (from_pool) return conflict();
      // The text is kept as written. Its base64 and DER are checked later, when the inline pool is
      // provisioned.
      trusted_ca_certs.push_back(cert);
      from_certs = true;
    } else if (sub == "trusted_ca_cert_file") {
      std::string path;
      if (!d.AllArgs({&path})) return d.ArgErr();
      Log().Warn("The 'trusted_ca_cert_file' field is deprecated. Use the 'trust_pool' field instead.");
      if (from_pool) return conflict();
      // The file is read while parsing, so the resulting JSON holds the certificates and not the
      // path. A later change to the file has no effect until the configuration is parsed again.
      auto certs = convertPEMFilesToDER(path);
      if (!certs) return d.WrapErr(certs.error());
      trusted_ca_certs.insert(trusted_ca_certs.end(), certs->begin(), certs->end());
      from_certs = true;
    } else if (sub == "trusted_leaf_cert") {
      std::string cert;
      if (!d.AllArgs({&cert})) return d.ArgErr();
      // Leaf certificates have a list of their own and set neither flag, so they may stand beside
      // either form of CA.
      trusted_leaf_certs.push_back(cert);
    } else if (sub == "trusted_leaf_cert_file") {
      std::string path;
      if (!d.AllArgs({&path})) return d.ArgErr();
      auto certs = convertPEMFilesToDER(path);
      if (!certs) return d.WrapErr(certs.error());
      trusted_leaf_certs.insert(trusted_leaf_certs.end(), certs->begin(), certs->end());
    } else if (sub == "verifier") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      const std::string id = "tls.client_auth.verifier." + name;
      auto um = UnmarshalModule(d, id);
      if (!um) return um.error();
      if (!dynamic_cast<const ClientCertificateVerifier*>(um->get())) {
        return d.Errf("module '{}' is not a orvaktls.ClientCertificateVerifier", id);
      }
      // Verifiers add up, in the order written, where `ca` holds a single module.
      verifiers.push_back(moduleObject(**um, "verifier", name));
    } else {
      return d.Errf("unknown subdirective for client_auth: {}", sub);
    }
  }
  // Certificates written inline become an inline pool source.
  if (!trusted_ca_certs.empty()) {
    InlineCAPool pool;
    pool.trusted_ca_certs = std::move(trusted_ca_certs);
    ca = orvakconfig::JSONModuleObject(pool, "provider", "inline");
    // A moved-from vector has unspecified content, so it is emptied explicitly. Provisioning
    // refuses a `ca` next to listed CA certificates, so the JSON must not hold both.
    trusted_ca_certs.clear();
    trusted_ca_certs_pem_files.clear();
  }
  return {};
}

// ---- the leaf verifier ----

Error LeafCertClientAuth::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  // Reads one loader with the cursor on its name; the one-line form and the block form share it.
  auto loader = [&]() -> Error {
    const std::string name = d.Val();
    const std::string id = "tls.leaf_cert_loader." + name;
    auto um = UnmarshalModule(d, id);
    if (!um) return d.WrapErr(um.error());
    if (!dynamic_cast<const LeafCertificateLoader*>(um->get())) {
      return Errorf("leaf module '{}' is not a leaf certificate loader", id);
    }
    leaf_certs_loaders.push_back(moduleObject(**um, "loader", name));
    return {};
  };
  // The word count picks the form: `leaf file a.pem b.pem` has three words and is one loader,
  // while a bare `leaf` has none and takes a loader from each line of its block.
  const int args = d.CountRemainingArgs();
  if (args >= 2) {
    d.NextArg();
    return loader();
  }
  if (args == 1) return {};
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (Error err = loader()) return err;
  }
  return {};
}

// ---- pool sources ----

Error InlineCAPool::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  // Inline certificates may stand only in the block, so unmarshalList finds no words left on this
  // line.
  if (d.CountRemainingArgs() > 0) return d.ArgErr();
  if (Error err = unmarshalList(d, "trust_der", trusted_ca_certs)) return err;
  if (trusted_ca_certs.empty()) return d.Errf("no certificates specified");
  return {};
}

Error FileCAPool::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (Error err = unmarshalList(d, "pem_file", pem_files)) return err;
  if (pem_files.empty()) return d.Errf("no certificates specified");
  return {};
}

Error PKICAPoolBase::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (Error err = unmarshalList(d, "authority", authority)) return err;
  if (authority.empty()) return d.Errf("no authorities specified");
  return {};
}

// Having no keys isn't an error here: a bare `storage` parses to {}, and provisioning then reports
// the missing keys.
Error StoragePool::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  pem_keys.insert(pem_keys.end(), args.begin(), args.end());
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "keys") {
      if (Error err = appendAtLeastOne(d, pem_keys)) return err;
    } else if (word == "storage") {
      // The encoded object doubles as the mark that a storage was set, which makes a second
      // `storage` line an error, not a replacement.
      if (!storage.empty()) return d.Errf("storage module already set");
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      const std::string id = "orvak.storage." + name;
      auto um = UnmarshalModule(d, id);
      if (!um) return um.error();
      if (!dynamic_cast<const StorageConverter*>(um->get())) {
        return d.Errf("module {} is not a orvak.StorageConverter", id);
      }
      storage = moduleObject(**um, "module", name);
    } else {
      return d.Errf("unrecognized directive: {}", word);
    }
  }
  return {};
}

Error HTTPCertPool::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  endpoints.insert(endpoints.end(), args.begin(), args.end());
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string word = d.Val();
    if (word == "endpoints") {
      if (Error err = appendAtLeastOne(d, endpoints)) return err;
    } else if (word == "tls") {
      if (tls) return d.Errf("tls block already defined");
      // The pointer is set before the block is parsed, so even an empty `tls` block counts as
      // defined and a second one fails.
      tls = std::make_shared<TLSConfig>();
      if (Error err = tls->unmarshalOrvakfile(d)) return err;
    } else {
      return d.Errf("unrecognized directive: {}", word);
    }
  }
  return {};
}

// Unlike the module parsers, this one doesn't call Next first: the caller already stands on the
// word `tls`, and another step would skip past it.
Error TLSConfig::unmarshalOrvakfile(Dispenser& d) {
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string opt = d.Val();
    if (opt == "ca") {
      if (!d.NextArg()) return d.ArgErr();
      const std::string name = d.Val();
      const std::string id = "tls.ca_pool.source." + name;
      auto um = UnmarshalModule(d, id);
      if (!um) return um.error();
      if (!dynamic_cast<const CA*>(um->get())) return d.Errf("module {} is not a orvaktls.CA", id);
      ca = moduleObject(**um, "provider", name);
    } else if (opt == "server_name") {
      if (!d.AllArgs({&server_name})) return d.ArgErr();
    } else if (opt == "renegotiation") {
      std::string level;
      if (!d.AllArgs({&level})) return d.ArgErr();
      // Provisioning rejects a bad level too; checking here adds the place in the config to the
      // message.
      if (level != "never" && level != "once" && level != "freely") {
        return d.Errf("unrecognized renegotiation level: {}", level);
      }
      renegotiation = level;
    } else if (opt == "handshake_timeout") {
      std::string text;
      if (!d.AllArgs({&text})) return d.ArgErr();
      auto dur = ParseDuration(text);
      if (!dur) return d.Errf("bad timeout value '{}': {}", text, dur.error());
      // The JSON form counts nanoseconds, so `5s` is written as 5000000000.
      handshake_timeout = Duration(*dur);
    } else if (opt == "insecure_skip_verify") {
      // The option is a plain switch: a word after it, even `yes`, is an argument error.
      if (d.NextArg()) return d.ArgErr();
      insecure_skip_verify = true;
    } else {
      return d.Errf("unrecognized directive: {}", opt);
    }
  }
  return {};
}

}  // namespace orvak::modules::orvaktls
