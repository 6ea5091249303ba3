/*
 * Turns PEM text into a checked key pair and answers questions about certificates and the names
 * they may carry. X509KeyPair collects the DER chain and the key, parses the first certificate as
 * the leaf and makes sure the two belong together. The date helpers read that leaf, and the
 * renewal decision combines them with ARI data, the configured ratio and the cache's clock. The
 * subject helpers work on plain text: they strip a port, test addresses against internal ranges
 * and match wildcards label by label. A missing leaf or date is carried as Time{}, which callers
 * must treat as unknown.
 */
#include "tolvane/certificate.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "bexor/acme/openssl.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "tolvane/cache.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {

using bexor::acme::OpenSSLError;
using bexor::acme::OpenSSLPtr;

namespace {

// A null or unreadable time becomes Time{}, the mark for "no date" that later checks compare
// against. timegm reads the fields as UTC, whereas mktime would shift them by the local time zone.
Time FromASN1(const ASN1_TIME* t) {
  if (!t) return Time{};
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Time{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

struct PEMBlock {
  std::string type;
  std::string der;
};

// Every PEM block of the input, in order; text between blocks is skipped.
std::vector<PEMBlock> PEMBlocks(std::string_view pem) {
  std::vector<PEMBlock> out;
  // The BIO reads directly from the caller's buffer without copying, so pem must stay alive until
  // the loop ends.
  OpenSSLPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // The first failed read ends the scan, and the blocks gathered so far are kept. Each
    // successful read hands over three buffers that have to be freed here, after their contents
    // are copied.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();  // the end of the input reads as an error
  return out;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would otherwise wrap round to a huge
  // position and substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Gives the address in network byte order, an IPv4 one in the first four bytes. is4 is written
// only on success, so callers have to set it beforehand or check the result first.
std::optional<std::array<uint8_t, 16>> ParseIP(std::string_view text, bool* is4) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    std::memcpy(out.data(), &a4, 4);
    *is4 = true;
    return out;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    // An IPv4-mapped address is the IPv4 address.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(out.data(), kMapped, 12) == 0) {
      std::memmove(out.data(), out.data() + 12, 4);
      *is4 = true;
    } else {
      *is4 = false;
    }
    return out;
  }
  return std::nullopt;
}

bool InPrefix(const std::array<uint8_t, 16>& addr, const std::array<uint8_t, 16>& net, int bits) {
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8;
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((addr[byte] & mask) != (net[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

Result<TLSCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM) {
  TLSCertificate out;
  bool saw_key_in_certs = false;
  std::vector<PEMBlock> certBlocks = PEMBlocks(certPEM);
  for (PEMBlock& b : certBlocks) {
    // Blocks of other types are passed over. A key found here is never used; it only leads to a
    // clearer message when no certificate turns up.
    if (b.type == "CERTIFICATE") {
      out.Chain.push_back(std::move(b.der));
    } else if (EndsWith(b.type, " PRIVATE KEY") || b.type == "PRIVATE KEY") {
      saw_key_in_certs = true;
    }
  }
  if (out.Chain.empty()) {
    if (certBlocks.empty()) return Fail(Errorf("failed to find any PEM data in certificate input"));
    if (saw_key_in_certs) {
      return Fail(Errorf(
          "failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may have "
          "been switched"));
    }
    return Fail(Errorf("failed to find \"CERTIFICATE\" PEM block in certificate input"));
  }

  std::vector<PEMBlock> keyBlocks = PEMBlocks(keyPEM);
  if (keyBlocks.empty()) return Fail(Errorf("failed to find any PEM data in key input"));
  const PEMBlock* keyBlock = nullptr;
  bool saw_cert_in_key = false;
  for (const PEMBlock& b : keyBlocks) {
    // The first key block wins. Matching the ending accepts labels such as "RSA PRIVATE KEY" and
    // "EC PRIVATE KEY" as well as the plain one, and blocks before it, such as parameters, are
    // skipped.
    if (b.type == "PRIVATE KEY" || EndsWith(b.type, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
    if (b.type == "CERTIFICATE") saw_cert_in_key = true;
  }
  if (!keyBlock) {
    if (saw_cert_in_key) return Fail(Errorf("found a certificate rather than a key in the PEM for the private key"));
    return Fail(Errorf("failed to find PEM block with type ending in \"PRIVATE KEY\" in key input"));
  }

  // Only the first certificate is parsed, so the leaf must lead the chain; the others stay as raw
  // DER. d2i_X509 advances the pointer it is given, hence the separate p.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(out.Chain[0].data());
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(out.Chain[0].size()));
  if (!leaf) return Fail(OpenSSLError("parsing leaf certificate"));
  out.Leaf = bexor::acme::ShareCertificate(leaf);

  p = reinterpret_cast<const unsigned char*>(keyBlock->der.data());
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(keyBlock->der.size()));
  if (!key) return Fail(OpenSSLError("parsing private key"));
  out.PrivateKey = bexor::acme::ShareKey(key);
  // Compares the key with the leaf's public key. A mismatch leaves an entry in OpenSSL's error
  // queue, which is cleared so that a later, unrelated call does not report it.
  if (X509_check_private_key(leaf, key) != 1) {
    ERR_clear_error();
    return Fail(Errorf("private key does not match public key"));
  }
  return out;
}

// Two names give "[a.example b.example]" and an empty list gives "[]".
std::string namesText(const std::vector<std::string>& names) { return fmt::format("[{}]", fmt::join(names, " ")); }

json::Value namesValue(const std::vector<std::string>& names) {
  json::Value v = json::Value::Array();
  for (const std::string& n : names) v.array().emplace_back(n);
  return v;
}

Time notAfter(const X509* leaf) { return leaf ? FromASN1(X509_get0_notAfter(leaf)) : Time{}; }
Time notBefore(const X509* leaf) { return leaf ? FromASN1(X509_get0_notBefore(leaf)) : Time{}; }

Time expiresAt(const X509* leaf) {
  if (!leaf) return Time{};
  // Certificate times have whole seconds; the instant the last second ends.
  return std::chrono::floor<std::chrono::seconds>(notAfter(leaf)) + std::chrono::seconds(1);
}

// all_of holds for a chain without entries, so both no certificates and nothing but empty strings
// count as empty.
bool Certificate::Empty() const {
  return std::all_of(Chain.begin(), Chain.end(), [](const std::string& der) { return der.empty(); });
}

bool Certificate::HasTag(std::string_view tag) const { return std::find(Tags.begin(), Tags.end(), tag) != Tags.end(); }

// Without a leaf nothing is known, and the answer is false. A notAfter of 12:00:00 is still valid
// during that whole second, so the certificate expires only after 12:00:01.
bool Certificate::Expired(Time now) const {
  if (!Leaf) return false;
  return now > expiresAt(Leaf.get());
}

bool Certificate::Expired() const { return Expired(std::chrono::system_clock::now()); }

std::chrono::nanoseconds Certificate::Lifetime() const {
  // The date is tested through notAfter because expiresAt adds a second, so a missing date would
  // no longer equal Time{}.
  if (!Leaf || notAfter(Leaf.get()) == Time{}) return std::chrono::nanoseconds::zero();
  // Counting the last second in full makes 00:00:00 to 23:59:59 exactly 24 hours.
  return expiresAt(Leaf.get()) - notBefore(Leaf.get());
}

bool Certificate::NeedsRenewal(const Config& cfg) const { return cfg.certNeedsRenewal(Leaf.get(), ari, true); }

// The window is the last part of the lifetime, sized by ratio, where 0 stands for one third. A 90
// day certificate then has a 30 day window and is due once 60 days have passed. An unknown
// notAfter is never in the window.
bool currentlyInRenewalWindow(Time notBefore, Time notAfter, double ratio, Time now) {
  if (notAfter == Time{}) return false;
  if (ratio == 0) ratio = 1.0 / 3.0;
  const std::chrono::nanoseconds lifetime = notAfter - notBefore;
  const auto before = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(lifetime.count()) * ratio));
  return now > notAfter - before;
}

// Tries the reasons to renew in order: the ARI time, the configured ratio, then the emergency
// limits. The first that applies returns true. An ARI time that is still ahead does not postpone
// renewal, since the later checks run all the same.
bool Config::certNeedsRenewal(X509* leaf, const bexor::acme::RenewalInfo& ari, bool emitLogs) const {
  using namespace std::chrono;
  // Falling back to a logger that does nothing lets the code below log without testing for null or
  // for emitLogs.
  std::shared_ptr<const tolvane::Logger> base = emitLogs && Logger ? Logger : NopLogger();
  if (!leaf) {
    base->Error("cannot check if nil leaf cert needs renewal");
    return false;
  }
  // A config without a cache uses the system clock and the default interval; with one, both come
  // from the cache, which lets a test control the time.
  const Time now = certCache ? certCache->clock().Now() : system_clock::now();
  const nanoseconds interval = certCache ? certCache->renewCheckInterval() : kDefaultRenewCheckInterval;
  const Time expiration = expiresAt(leaf);
  const Time issued = notBefore(leaf);
  const auto remaining = [&] { return fmt::format("{}", duration<double>(expiration - now).count()); };

  std::shared_ptr<const tolvane::Logger> log = base;
  // Decoding the names and formatting the dates is only worth doing when the lines will be logged.
  if (emitLogs) {
    std::vector<std::string> dns;
    // The decoded extension belongs to this function, so the names are copied out before it is
    // freed.
    if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr))) {
      for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
        if (gn->type != GEN_DNS) continue;
        dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                         static_cast<size_t>(ASN1_STRING_length(gn->d.dNSName)));
      }
      GENERAL_NAMES_free(names);
    }
    log = WithFields(base, {{"subjects", namesText(dns)},
                            {"expiration", FormatRFC3339Nano(expiration)},
                            {"ari_cert_id", ari.UniqueIdentifier},
                            {"next_ari_update", ari.RetryAfter ? FormatRFC3339Nano(*ari.RetryAfter) : "null"},
                            {"renew_check_interval", fmt::format("{}", duration<double>(interval).count())},
                            {"window_start", FormatRFC3339Nano(ari.SuggestedWindow.Start)},
                            {"window_end", FormatRFC3339Nano(ari.SuggestedWindow.End)}});
  }

  if (!DisableARI) {
    Time selected = ari.SelectedTime;
    if (selected == Time{} && ari.SuggestedWindow.Start != Time{} && ari.SuggestedWindow.End != Time{}) {
      // Chosen for this decision only; keeping one is the renewal
      // information updater's job.
      const int64_t start = duration_cast<seconds>(ari.SuggestedWindow.Start.time_since_epoch()).count();
      const int64_t end = duration_cast<seconds>(ari.SuggestedWindow.End.time_since_epoch()).count();
      int64_t chosen = start + 1;
      // The time is meant to fall inside the window, not on its edges: start 100 and end 110 give
      // 101 plus Below(9). A window of one second or less keeps start + 1, so Below is never
      // passed zero or a negative difference cast to a huge number.
      if (end - start > 1) {
        async::Random& rnd = certCache ? certCache->random() : async::SystemRandom();
        chosen += static_cast<int64_t>(rnd.Below(static_cast<uint64_t>(end - start - 1)));
      }
      selected = Time(seconds(chosen));
      log->Warn("no renewal time had been selected with ARI; chose an ephemeral one for now",
                {{"ephemeral_selected_time", FormatRFC3339Nano(selected)}});
    }
    if (selected != Time{}) {
      // Moved forward by one check interval, because the next check could come after the selected
      // time. With 12:00 selected and a 10 minute interval, renewal is due after 11:50.
      const Time cutoff = selected - interval;
      if (now > cutoff) {
        log->Info("certificate needs renewal based on ARI window",
                  {{"selected_time", FormatRFC3339Nano(selected)}, {"renewal_cutoff", FormatRFC3339Nano(cutoff)}});
        return true;
      }
      // Once less than 5% of the lifetime is left, 4.5 days out of 90, a later ARI time is no
      // longer waited for.
      if (currentlyInRenewalWindow(issued, expiration, 0.05, now)) {
        log->Warn("certificate is in emergency renewal window; superseding ARI",
                  {{"remaining", remaining()}, {"renewal_cutoff", FormatRFC3339Nano(cutoff)}});
        return true;
      }
    }
  }

  if (currentlyInRenewalWindow(issued, expiration, RenewalWindowRatio, now)) {
    log->Info("certificate is in configured renewal window based on expiration date", {{"remaining", remaining()}});
    return true;
  }
  // Catches a configured ratio set very low, and short lifetimes where 2% is less than a few
  // checks: a 10 minute interval means 50 minutes left. Past expiration the difference is
  // negative, so an expired certificate ends up here at the latest.
  if (currentlyInRenewalWindow(issued, expiration, 0.02, now) || expiration - now < 5 * interval) {
    log->Warn("certificate is in emergency renewal window; expiration imminent", {{"remaining", remaining()}});
    return true;
  }
  return false;
}

bool SubjectQualifiesForCert(std::string_view subject) {
  // Blank text has to be turned away first, since front() and back() below are undefined on an
  // empty view.
  if (TrimSpace(subject).empty()) return false;
  if (subject.front() == '.' || subject.back() == '.') return false;
  if (subject.find('*') != std::string_view::npos && subject != "*" && !subject.starts_with("*.")) return false;
  static constexpr std::string_view kForbidden = "()[]{}<> \t\n\"\\!@#$%^&|;'+=";
  return subject.find_first_of(kForbidden) == std::string_view::npos;
}

bool SubjectQualifiesForPublicCert(std::string_view subject) {
  if (!SubjectQualifiesForCert(subject) || SubjectIsInternal(subject)) return false;
  if (subject.find('*') == std::string_view::npos) return true;
  // Stricter than the general check: a single star, in front, with at least two dots.
  // "*.example.com" passes, while "*.com" and "*.*.example.com" do not.
  return std::count(subject.begin(), subject.end(), '*') == 1 && std::count(subject.begin(), subject.end(), '.') > 1 &&
         subject.size() > 2 && subject.starts_with("*.");
}

bool SubjectIsIP(std::string_view subject) {
  bool is4 = false;
  return ParseIP(subject, &is4).has_value();
}

std::string_view hostOnly(std::string_view hostport) {
  // Host and port split as "host:port" or "[v6]:port"; anything else is
  // taken whole.
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() || hostport[close + 1] != ':') return hostport;
    std::string_view port = hostport.substr(close + 2);
    if (port.find_first_of("[]:") != std::string_view::npos) return hostport;
    return hostport.substr(1, close - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return hostport;
  std::string_view host = hostport.substr(0, colon);
  // A colon left in the host part means a bare IPv6 address, not a port: "::1" would split into
  // ":" and "1", so it is returned whole. "[::1]:443" was already handled above and gives "::1".
  if (host.find_first_of(":[]") != std::string_view::npos) return hostport;
  if (hostport.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return hostport;
  return host;
}

bool isInternalIP(std::string_view addr) {
  bool is4 = false;
  auto ip = ParseIP(hostOnly(addr), &is4);
  if (!ip) return false;
  struct Range {
    bool v4;
    std::array<uint8_t, 16> net;
    int bits;
  };
  static const Range kRanges[] = {
      {true, {127}, 8},
      {true, {0, 0}, 16},
      {true, {10}, 8},
      {true, {172, 16}, 12},
      {true, {192, 168}, 16},
      {true, {169, 254}, 16},
      {false, {0}, 7},
      {false, {0xfe, 0x80}, 10},
      {false, {0xfc}, 7},
  };
  for (const Range& r : kRanges) {
    // The families must agree before bits are compared, since both start at byte 0: an IPv6
    // address beginning with 0a00 would otherwise match the IPv4 range of 10.
    if (r.v4 == is4 && InPrefix(*ip, r.net, r.bits)) return true;
  }
  return false;
}

bool SubjectIsInternal(std::string_view subject) {
  std::string host(hostOnly(subject));
  // The port goes first, then one trailing dot, then case, so "Printer.Local.:80" is tested as
  // "printer.local". The suffixes include their dot, which keeps "mylocal" from matching ".local".
  if (!host.empty() && host.back() == '.') host.pop_back();
  host = ToLowerASCII(host);
  if (host == "localhost") return true;
  for (std::string_view suffix : {".localhost", ".local", ".internal", ".home.arpa"}) {
    if (EndsWith(host, suffix)) return true;
  }
  return isInternalIP(host);
}

// Labels are replaced in place, so the stars add up from the left: "a.b.c" gives "*.b.c", "*.*.c"
// and "*.*.*". With skipEmptyLabels an empty label stays as it is and adds no form.
std::vector<std::string> wildcardForms(std::string_view name, bool skipEmptyLabels) {
  std::vector<std::string> labels;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    labels.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::vector<std::string> out;
  for (std::string& label : labels) {
    if (skipEmptyLabels && label.empty()) continue;
    label = "*";
    out.push_back(fmt::format("{}", fmt::join(labels, ".")));
  }
  return out;
}

// Ignores case and lets each star stand for exactly one label. "*.example.com" matches
// "a.example.com" but not "a.b.example.com", whose form with that ending is "*.*.example.com". As
// stars fill up from the left, "a.*.com" does not match "a.b.com".
bool MatchWildcard(std::string_view subject_in, std::string_view wildcard_in) {
  const std::string subject = ToLowerASCII(subject_in);
  const std::string wildcard = ToLowerASCII(wildcard_in);
  if (subject == wildcard) return true;
  if (wildcard.find('*') == std::string::npos) return false;
  const std::vector<std::string> forms = wildcardForms(subject, true);
  return std::find(forms.begin(), forms.end(), wildcard) != forms.end();
}

}  // namespace orvak::tolvane
