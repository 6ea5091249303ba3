/*
 * Judges renewal windows and turns renewal information and certificate records into JSON and back.
 * Times pass through one pair of helpers, which map the epoch value to a fixed text and back, so
 * an unset time survives a round trip. Renewal information is written and read member by member,
 * while a certificate goes through its field table. The decode functions fill a fresh record and
 * return it only on success, so a half-read one never gets out.
 */
#include "bexor/acme/certificate.h"

#include "platform/async/clock.h"
#include "platform/base/time_text.h"

namespace orvak::bexor::acme {

namespace {

using std::chrono::floor;
using std::chrono::seconds;

void WriteTime(json::Writer& w, Time t) {
  if (t == Time{}) {
    w.String(kUnsetTimeText);
  } else {
    w.String(FormatRFC3339NanoUTC(t));
  }
}

// A JSON null leaves `out` as it was, whereas the unset text resets it to the epoch. On an error
// `out` is not touched, and `key` names the member in the message.
Error ReadTime(const json::Value& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Errorf("{}: time must be a string, not {}", key, json::KindName(v.kind()));
  if (v.AsString() == kUnsetTimeText) {
    out = Time{};
    return {};
  }
  auto t = ParseRFC3339(v.AsString());
  if (!t) return Errorf("{}: invalid RFC 3339 time {}", key, json::Quote(v.AsString()));
  out = *t;
  return {};
}

}  // namespace

bool RenewalWindow::Valid() const {
  if (Start == Time{} || End == Time{} || Start == End) return false;
  return floor<seconds>(End) - floor<seconds>(Start) > seconds(1);
}

// Weaker than Valid(): both ends only have to be set, so an empty or reversed window still counts.
bool RenewalInfo::HasWindow() const { return SuggestedWindow.Start != Time{} && SuggestedWindow.End != Time{}; }

bool RenewalInfo::NeedsRefresh(Time now) const {
  if (!HasWindow()) return false;
  if (!RetryAfter) return true;
  // Strictly later: at the very instant of RetryAfter the answer is still false.
  return now > *RetryAfter;
}

bool RenewalInfo::NeedsRefresh() const { return NeedsRefresh(async::SystemClock().Now()); }

bool RenewalInfo::SameWindow(const RenewalInfo& other) const { return SuggestedWindow == other.SuggestedWindow; }

// The window and _selectedTime are written even when unset, while the other members appear only
// when they hold something. The order of the calls is the order of the keys in the output.
void RenewalInfo::MarshalJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("suggestedWindow");
  w.BeginObject();
  w.Key("start");
  WriteTime(w, SuggestedWindow.Start);
  w.Key("end");
  WriteTime(w, SuggestedWindow.End);
  w.EndObject();
  if (!ExplanationURL.empty()) {
    w.Key("explanationURL");
    w.String(ExplanationURL);
  }
  if (!UniqueIdentifier.empty()) {
    w.Key("_uniqueIdentifier");
    w.String(UniqueIdentifier);
  }
  if (RetryAfter) {
    w.Key("_retryAfter");
    WriteTime(w, *RetryAfter);
  }
  w.Key("_selectedTime");
  WriteTime(w, SelectedTime);
  w.EndObject();
}

// Reads on top of the present values: a member that is absent or null keeps what the record held.
// An error stops at once, with the members read before it already stored, so start from an empty
// record as DecodeRenewalInfo does.
Error RenewalInfo::UnmarshalJSON(std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return parsed.error();
  const json::Value& v = *parsed;
  if (v.is_null()) return {};
  if (!v.is_object()) return Errorf("renewal information must be an object, not {}", json::KindName(v.kind()));
  if (const json::Value* win = v.Find("suggestedWindow"); win && !win->is_null()) {
    if (!win->is_object()) return Error::New("suggestedWindow must be an object");
    if (const json::Value* s = win->Find("start")) {
      if (auto err = ReadTime(*s, "suggestedWindow.start", SuggestedWindow.Start)) return err;
    }
    if (const json::Value* e = win->Find("end")) {
      if (auto err = ReadTime(*e, "suggestedWindow.end", SuggestedWindow.End)) return err;
    }
  }
  // Reads an optional string member; absent and null both leave the target alone.
  auto text = [&](std::string_view key, std::string& out) -> Error {
    const json::Value* m = v.Find(key);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return Errorf("{} must be a string, not {}", key, json::KindName(m->kind()));
    out = m->AsString();
    return {};
  };
  if (auto err = text("explanationURL", ExplanationURL)) return err;
  if (auto err = text("_uniqueIdentifier", UniqueIdentifier)) return err;
  if (const json::Value* r = v.Find("_retryAfter"); r && !r->is_null()) {
    // Parsed into a local first, so RetryAfter becomes set only when the text was a good time.
    Time t{};
    if (auto err = ReadTime(*r, "_retryAfter", t)) return err;
    RetryAfter = t;
  }
  if (const json::Value* s = v.Find("_selectedTime")) {
    if (auto err = ReadTime(*s, "_selectedTime", SelectedTime)) return err;
  }
  return {};
}

Result<std::string> EncodeCertificate(const Certificate& c) { return json::Marshal(c); }

// ChainPEM is not among the JSON fields, so it is empty in the result and the caller has to
// restore it from elsewhere.
Result<Certificate> DecodeCertificate(std::string_view text) {
  Certificate c;
  if (auto err = json::Unmarshal(text, c, json::DecodeOptions{.disallow_unknown_fields = false})) return Fail(err);
  return c;
}

Result<std::string> EncodeRenewalInfo(const RenewalInfo& ri) { return json::Marshal(ri); }

Result<RenewalInfo> DecodeRenewalInfo(std::string_view text) {
  RenewalInfo ri;
  if (auto err = ri.UnmarshalJSON(text)) return Fail(err);
  return ri;
}

}  // namespace orvak::bexor::acme
