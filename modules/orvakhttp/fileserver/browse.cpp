#include "modules/orvakhttp/fileserver/browse.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/log_encoder.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/matchers.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "platform/http/url.h"
#include "platform/json/writer.h"
#include "platform/template/library.h"

namespace orvak::modules::orvakhttp::fileserver {

namespace {

using tmpl::Value;
using ArgList = std::span<const Value>;

std::optional<Result<Value>> Ok(Value v) { return Result<Value>(std::move(v)); }

// A template member that takes no arguments.
std::optional<Result<Value>> Field(std::string_view name, ArgList a, Value v) {
  if (!a.empty()) return Result<Value>(Fail(Errorf("{} takes no arguments, got {}", name, a.size())));
  return Ok(std::move(v));
}

// An integer from a query value; anything else is 0.
int ParseCount(std::string_view s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

std::mutex renderer_mu;
BrowseHTMLRenderer& RendererSlot() {
  static BrowseHTMLRenderer renderer;
  return renderer;
}

void SetCookie(http::Header& h, const http::Request& r, std::string_view name, std::string_view value) {
  std::string c = fmt::format("{}={}", name, value);
  if (r.tls) c += "; Secure";
  h.Add("Set-Cookie", c);
}

bool IsSortField(std::string_view s) {
  return s == kSortByName || s == kSortByNameDirFirst || s == kSortBySize || s == kSortByTime;
}
bool IsSortOrder(std::string_view s) { return s == kSortOrderAsc || s == kSortOrderDesc; }

using Less = bool (*)(const fileInfo&, const fileInfo&);

using matchers_internal::ToLower;

// Names compare by their Unicode lower case, byte by byte.
bool ByName(const fileInfo& a, const fileInfo& b) {
  std::string sa, sb;
  return ToLower(a.Name, sa) < ToLower(b.Name, sb);
}
bool ByNameDirFirst(const fileInfo& a, const fileInfo& b) {
  if (a.IsDir != b.IsDir) return a.IsDir;
  return ByName(a, b);
}
bool BySize(const fileInfo& a, const fileInfo& b) {
  if (a.IsDir && b.IsDir) return ByName(a, b);
  // Directories sort before every file.
  constexpr int64_t kDirSize = -2147483648LL;
  const int64_t as = a.IsDir ? kDirSize : a.Size;
  const int64_t bs = b.IsDir ? kDirSize : b.Size;
  return as < bs;
}
bool ByTime(const fileInfo& a, const fileInfo& b) { return a.ModTime < b.ModTime; }

Less LessFor(std::string_view field) {
  if (field == kSortByName) return ByName;
  if (field == kSortByNameDirFirst) return ByNameDirFirst;
  if (field == kSortBySize) return BySize;
  if (field == kSortByTime) return ByTime;
  return nullptr;
}

}  // namespace

const json::Record<Browse>& Browse::JsonFields() {
  static const json::Record<Browse> r{
      json::Field("template_file", &Browse::TemplateFile, json::kOmitEmpty),
      json::Field("reveal_symlinks", &Browse::RevealSymlinks, json::kOmitEmpty),
      json::Field("sort", &Browse::SortOptions, json::kOmitEmpty),
      json::Field("file_limit", &Browse::FileLimit, json::kOmitEmpty),
  };
  return r;
}

Error CheckSortOptions(const std::vector<std::string>& options) {
  for (size_t i = 0; i < options.size(); ++i) {
    const std::string& o = options[i];
    if (i == 0 && !IsSortField(o)) {
      return Errorf("the first option must be one of the following: {}, {}, {}, {}, but got {}", kSortByName,
                    kSortByNameDirFirst, kSortBySize, kSortByTime, o);
    }
    if (i == 1 && !IsSortOrder(o)) {
      return Errorf("the second option must be one of the following: {}, {}, but got {}", kSortOrderAsc,
                    kSortOrderDesc, o);
    }
    if (i >= 2) return Errorf("only max 2 sort options are allowed, but got {}", i + 1);
  }
  return {};
}

std::string HumanBytes(int64_t n) {
  if (n < 10) return fmt::format("{} B", n);
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // The unit by integer steps: the logarithm misplaces values just below a
  // power of 1024.
  int e = 0;
  int64_t unit = 1;
  while (e < 6 && n / unit >= 1024) {
    unit *= 1024;
    ++e;
  }
  const double scaled = std::round(static_cast<double>(n) / static_cast<double>(unit) * 10) / 10;
  if (scaled < 10) return fmt::format("{:.1f} {}", scaled, kUnits[e]);
  return fmt::format("{:.0f} {}", scaled, kUnits[e]);
}

bool fileInfo::HasExt(const std::vector<std::string>& exts) const {
  const std::string lower = ToLower(Name);
  for (const std::string& ext : exts) {
    if (lower.ends_with(ToLower(ext))) return true;
  }
  return false;
}

std::string fileInfo::HumanSize() const { return HumanBytes(Size); }

std::string fileInfo::HumanModTime(std::string_view layout) const {
  return TimeLayout::Parse(layout).Format(ModTime, false);
}

std::optional<Result<Value>> fileInfo::Member(std::string_view name, ArgList a) const {
  if (name == "Name") return Field(name, a, Value(Name));
  if (name == "Size") return Field(name, a, Value(Size));
  if (name == "URL") return Field(name, a, Value(URL));
  if (name == "ModTime") return Field(name, a, tmpl::TimeValueOf(tmpl::InUTC(tmpl::Time::FromTimePoint(ModTime))));
  if (name == "Mode") return Field(name, a, Value(static_cast<int64_t>(Mode)));
  if (name == "IsDir") return Field(name, a, Value(IsDir));
  if (name == "IsSymlink") return Field(name, a, Value(IsSymlink));
  if (name == "SymlinkPath") return Field(name, a, Value(SymlinkPath));
  if (name == "Tpl") {
    // The listing outlives every run of the template over its items.
    return Field(name, a, Value(std::shared_ptr<const tmpl::Object>(std::shared_ptr<void>(), Tpl)));
  }
  if (name == "HumanSize") return Field(name, a, Value(HumanSize()));
  if (name == "HumanModTime") {
    if (a.size() != 1) return Result<Value>(Fail(Errorf("HumanModTime takes one layout, got {}", a.size())));
    return Ok(Value(HumanModTime(a[0].String())));
  }
  if (name == "HasExt") {
    std::vector<std::string> exts;
    for (const Value& v : a) exts.push_back(v.String());
    return Ok(Value(HasExt(exts)));
  }
  return std::nullopt;
}

std::vector<crumb> browseTemplateContext::Breadcrumbs() const {
  std::vector<crumb> out;
  if (Path.empty()) return out;
  std::string_view p = Path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    parts.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    crumb c;
    std::string_view part = parts[i];
    if (i == 0 && part.empty()) part = "/";
    Result<std::string> text = http::PathUnescape(part);
    c.Text = text ? *text : std::string();
    for (size_t n = parts.size() - i - 1; n > 0; --n) c.Link += "../";
    out.push_back(std::move(c));
  }
  return out;
}

std::string browseTemplateContext::HumanTotalFileSize() const { return HumanBytes(TotalFileSize); }
std::string browseTemplateContext::HumanTotalFileSizeFollowingSymlinks() const {
  return HumanBytes(TotalFileSizeFollowingSymlinks);
}

void browseTemplateContext::applySortAndLimit(std::string_view sortParam, std::string_view orderParam,
                                              std::string_view limitParam, std::string_view offsetParam) {
  Sort = std::string(sortParam);
  Order = std::string(orderParam);
  if (Less less = LessFor(sortParam)) {
    if (orderParam == kSortOrderDesc) {
      std::sort(Items.begin(), Items.end(), [less](const auto& a, const auto& b) { return less(*b, *a); });
    } else {
      std::sort(Items.begin(), Items.end(), [less](const auto& a, const auto& b) { return less(*a, *b); });
    }
  }
  if (!offsetParam.empty()) {
    const int offset = ParseCount(offsetParam);
    if (offset > 0 && static_cast<size_t>(offset) <= Items.size()) {
      Items.erase(Items.begin(), Items.begin() + offset);
      Offset = offset;
    }
  }
  if (!limitParam.empty()) {
    const int limit = ParseCount(limitParam);
    if (limit > 0 && static_cast<size_t>(limit) <= Items.size()) {
      Items.resize(static_cast<size_t>(limit));
      Limit = limit;
    }
  }
}

std::string browseTemplateContext::ItemsJSON() const {
  json::Writer w;  // escapes <, > and & as \u003c, \u003e, \u0026
  if (!hadItems) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& f : Items) {
      w.BeginObject();
      w.Key("name");
      w.String(f->Name);
      w.Key("size");
      w.Int(f->Size);
      w.Key("url");
      w.String(f->URL);
      w.Key("mod_time");
      w.String(FormatRFC3339NanoUTC(f->ModTime));
      w.Key("mode");
      w.Uint(f->Mode);
      w.Key("is_dir");
      w.Bool(f->IsDir);
      w.Key("is_symlink");
      w.Bool(f->IsSymlink);
      if (!f->SymlinkPath.empty()) {
        w.Key("symlink_path");
        w.String(f->SymlinkPath);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  std::string out = w.Take();
  out += '\n';
  return out;
}

std::string browseTemplateContext::ItemsText() const {
  // Elastic tab stops over the first two cells of each line (the last cell
  // is no column): tab width 8, padding 1, tabs as padding. Tabs can only
  // pad after a cell, so cells are aligned left whatever alignment is asked
  // for, and every line starts with its name.
  static const TimeLayout kTime = TimeLayout::Parse("January 2, 2006 at 15:04:05");
  std::vector<std::array<std::string, 3>> rows;
  rows.push_back({"Name", "Size", "Modified"});
  rows.push_back({"----", "----", "--------"});
  for (const auto& f : Items) rows.push_back({f->Name, f->HumanSize(), kTime.Format(f->ModTime, false)});
  // Widths count characters, not bytes.
  auto chars = [](const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char ch) { return (ch & 0xC0) != 0x80; }));
  };
  size_t width[2] = {0, 0};
  for (const auto& row : rows) {
    for (int c = 0; c < 2; ++c) width[c] = std::max(width[c], chars(row[c]) + 1);
  }
  for (size_t& wdt : width) wdt = (wdt + 7) / 8 * 8;
  std::string out;
  for (const auto& row : rows) {
    for (int c = 0; c < 2; ++c) {
      const size_t pad = width[c] - chars(row[c]);
      out += row[c];
      out.append((pad + 7) / 8, '\t');
    }
    out += row[2];
    out += '\n';
  }
  return out;
}

std::optional<Result<Value>> browseTemplateContext::Member(std::string_view name, ArgList a) const {
  if (name == "Name") return Field(name, a, Value(Name));
  if (name == "Path") return Field(name, a, Value(Path));
  if (name == "CanGoUp") return Field(name, a, Value(CanGoUp));
  if (name == "Items") {
    tmpl::List items;
    items.reserve(Items.size());
    for (const auto& f : Items) items.emplace_back(std::shared_ptr<const tmpl::Object>(f));
    return Field(name, a, Value(std::move(items)));
  }
  if (name == "Offset") return Field(name, a, Value(Offset));
  if (name == "Limit") return Field(name, a, Value(Limit));
  if (name == "NumDirs") return Field(name, a, Value(NumDirs));
  if (name == "NumFiles") return Field(name, a, Value(NumFiles));
  if (name == "TotalFileSize") return Field(name, a, Value(TotalFileSize));
  if (name == "TotalFileSizeFollowingSymlinks") return Field(name, a, Value(TotalFileSizeFollowingSymlinks));
  if (name == "Sort") return Field(name, a, Value(Sort));
  if (name == "Order") return Field(name, a, Value(Order));
  if (name == "Layout") return Field(name, a, Value(Layout));
  if (name == "HumanTotalFileSize") return Field(name, a, Value(HumanTotalFileSize()));
  if (name == "HumanTotalFileSizeFollowingSymlinks") {
    return Field(name, a, Value(HumanTotalFileSizeFollowingSymlinks()));
  }
  if (name == "Breadcrumbs") {
    tmpl::List crumbs;
    for (crumb& c : Breadcrumbs()) {
      tmpl::Map m;
      m["Link"] = Value(std::move(c.Link));
      m["Text"] = Value(std::move(c.Text));
      crumbs.emplace_back(std::move(m));
    }
    return Field(name, a, Value(std::move(crumbs)));
  }
  return std::nullopt;
}

void browseApplyQueryParams(const Browse& browse, http::Header& respHeader, const http::Request& r,
                            browseTemplateContext& listing) {
  std::string defaultSort, defaultOrder;
  for (size_t i = 0; i < browse.SortOptions.size() && i < 2; ++i) {
    const std::string& o = browse.SortOptions[i];
    if (IsSortField(o)) defaultSort = o;
    else if (IsSortOrder(o)) defaultOrder = o;
  }
  const http::Values q = http::ParseQuery(r.url.raw_query).values;
  const std::string layout(q.Get("layout"));
  const std::string limit(q.Get("limit"));
  const std::string offset(q.Get("offset"));
  std::string sort(q.Get("sort"));
  std::string order(q.Get("order"));
  if (sort.empty()) sort = defaultSort;
  if (order.empty()) order = defaultOrder;

  if (layout == "list" || layout == "grid" || layout.empty()) listing.Layout = layout;
  else listing.Layout = "list";

  if (sort.empty()) {
    auto c = RequestCookie(r.header, "sort");
    sort = c ? std::string(*c) : std::string(kSortByNameDirFirst);
  } else if (IsSortField(sort)) {
    SetCookie(respHeader, r, "sort", sort);
  }
  if (order.empty()) {
    auto c = RequestCookie(r.header, "order");
    order = c ? std::string(*c) : std::string(kSortOrderAsc);
  } else if (IsSortOrder(order)) {
    SetCookie(respHeader, r, "order", order);
  }
  listing.applySortAndLimit(sort, order, limit, offset);
}

void SetBrowseHTMLRenderer(BrowseHTMLRenderer renderer) {
  std::lock_guard lock(renderer_mu);
  RendererSlot() = std::move(renderer);
}

BrowseHTMLRenderer GetBrowseHTMLRenderer() {
  std::lock_guard lock(renderer_mu);
  return RendererSlot();
}

}  // namespace orvak::modules::orvakhttp::fileserver
