#include "modules/orvakhttp/fileserver/browse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/url.h"
#include "platform/template/template.h"

namespace orvak::modules::orvakhttp::fileserver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

std::shared_ptr<fileInfo> Entry(std::string name, int64_t size, int64_t mtime, bool dir = false) {
  auto f = std::make_shared<fileInfo>();
  f->Name = std::move(name);
  f->Size = size;
  f->IsDir = dir;
  f->ModTime = std::chrono::system_clock::from_time_t(mtime);
  return f;
}

// b.txt (10 B, oldest), A.txt (200 B), dir/ , c.txt (5 B, newest)
browseTemplateContext Listing() {
  browseTemplateContext l;
  l.hadItems = true;
  l.Items = {Entry("b.txt", 10, 100), Entry("A.txt", 200, 200), Entry("dir/", 4096, 150, true),
             Entry("c.txt", 5, 300)};
  return l;
}

std::vector<std::string> Names(const browseTemplateContext& l) {
  std::vector<std::string> out;
  for (const auto& f : l.Items) out.push_back(f->Name);
  return out;
}

TEST(BrowseTest, SortAndPage) {
  struct Case {
    std::string sort, order, limit, offset;
    std::vector<std::string> want;
    int wantOffset, wantLimit;
  } cases[] = {
      {"name", "asc", "", "", {"A.txt", "b.txt", "c.txt", "dir/"}, 0, 0},
      {"name", "desc", "", "", {"dir/", "c.txt", "b.txt", "A.txt"}, 0, 0},
      {"namedirfirst", "asc", "", "", {"dir/", "A.txt", "b.txt", "c.txt"}, 0, 0},
      // Files first when descending, each group from Z to A.
      {"namedirfirst", "desc", "", "", {"c.txt", "b.txt", "A.txt", "dir/"}, 0, 0},
      // Directories before every file by size, last when descending.
      {"size", "asc", "", "", {"dir/", "c.txt", "b.txt", "A.txt"}, 0, 0},
      {"size", "desc", "", "", {"A.txt", "b.txt", "c.txt", "dir/"}, 0, 0},
      {"time", "asc", "", "", {"b.txt", "dir/", "A.txt", "c.txt"}, 0, 0},
      // Only "desc" exactly sorts descending.
      {"time", "DESC", "", "", {"b.txt", "dir/", "A.txt", "c.txt"}, 0, 0},
      // An unknown field keeps the order read.
      {"colour", "asc", "", "", {"b.txt", "A.txt", "dir/", "c.txt"}, 0, 0},
      // Pages follow the sort; out-of-range or junk numbers are ignored.
      {"name", "asc", "2", "1", {"b.txt", "c.txt"}, 1, 2},
      {"name", "asc", "", "4", {}, 4, 0},
      {"name", "asc", "", "5", {"A.txt", "b.txt", "c.txt", "dir/"}, 0, 0},
      {"name", "asc", "0", "x", {"A.txt", "b.txt", "c.txt", "dir/"}, 0, 0},
      {"name", "asc", "-1", "-2", {"A.txt", "b.txt", "c.txt", "dir/"}, 0, 0},
      {"name", "asc", "9", "", {"A.txt", "b.txt", "c.txt", "dir/"}, 0, 0},
  };
  for (const Case& c : cases) {
    browseTemplateContext l = Listing();
    l.applySortAndLimit(c.sort, c.order, c.limit, c.offset);
    const std::string what = c.sort + " " + c.order + " limit=" + c.limit + " offset=" + c.offset;
    EXPECT_THAT(Names(l), ElementsAreArray(c.want)) << what;
    EXPECT_EQ(l.Offset, c.wantOffset) << what;
    EXPECT_EQ(l.Limit, c.wantLimit) << what;
    EXPECT_EQ(l.Sort, c.sort);
    EXPECT_EQ(l.Order, c.order);
  }
}

// Names compare by their full lower case, not just ASCII letters: "Émile"
// lower-cased sorts after "ébène", though its upper-case É comes first
// in bytes.
TEST(BrowseTest, SortByNameLowerCasesUnicode) {
  for (const char* sort : {"name", "namedirfirst"}) {
    browseTemplateContext l;
    l.hadItems = true;
    l.Items = {Entry("\u00c9mile.txt", 1, 0), Entry("zeta", 1, 0), Entry("\u03a9mega", 1, 0),
               Entry("\u00e9b\u00e8ne.txt", 1, 0), Entry("Alpha", 1, 0)};
    l.applySortAndLimit(sort, "asc", "", "");
    EXPECT_THAT(Names(l), ElementsAre("Alpha", "zeta", "\u00e9b\u00e8ne.txt", "\u00c9mile.txt", "\u03a9mega")) << sort;
  }
  fileInfo f;
  f.Name = "\u00c9T\u00c9.\u00c9T\u00c9";
  EXPECT_TRUE(f.HasExt({".\u00e9t\u00e9"}));
  EXPECT_TRUE(f.HasExt({".\u00c9t\u00e9"}));
  EXPECT_FALSE(f.HasExt({".ete"}));
}

TEST(BrowseTest, JSONOfNoEntriesIsNullAndOfAnEmptyPageAnArray) {
  browseTemplateContext empty;
  EXPECT_EQ(empty.ItemsJSON(), "null\n");
  browseTemplateContext l = Listing();
  l.applySortAndLimit("name", "asc", "", "4");
  EXPECT_EQ(l.ItemsJSON(), "[]\n");
  browseTemplateContext one;
  one.hadItems = true;
  one.Items = {Entry("<b>&.txt", 3, 0)};
  one.Items[0]->URL = "./%3Cb%3E&.txt";
  EXPECT_EQ(one.ItemsJSON(),
            "[{\"name\":\"\\u003cb\\u003e\\u0026.txt\",\"size\":3,\"url\":\"./%3Cb%3E\\u0026.txt\","
            "\"mod_time\":\"1970-01-01T00:00:00Z\",\"mode\":0,\"is_dir\":false,\"is_symlink\":false}]\n");
}

TEST(BrowseTest, QueryCookiesAndDefaults) {
  struct Case {
    std::string what;
    std::vector<std::string> configured;
    std::string query, cookie;
    std::string wantSort, wantOrder, wantLayout;
    std::vector<std::string> wantCookies;
  } cases[] = {
      {"nothing at all", {}, "", "", "namedirfirst", "asc", "", {}},
      {"query sets cookies", {}, "sort=size&order=desc", "", "size", "desc", "", {"sort=size", "order=desc"}},
      {"cookies are taken as they are", {}, "", "sort=colour; order=desc", "colour", "desc", "", {}},
      {"configured default sets both cookies", {"time", "desc"}, "", "", "time", "desc", "", {"sort=time", "order=desc"}},
      {"a cookie never beats the default", {"time", "desc"}, "", "sort=name; order=asc", "time", "desc", "",
       {"sort=time", "order=desc"}},
      {"upper-case order is no direction", {}, "order=DESC", "", "namedirfirst", "DESC", "", {}},
      {"layouts", {}, "layout=grid", "", "namedirfirst", "asc", "grid", {}},
      {"unknown layout is a list", {}, "layout=tiles", "", "namedirfirst", "asc", "list", {}},
  };
  for (const Case& c : cases) {
    Browse b;
    b.SortOptions = c.configured;
    http::Request r;
    r.url = *http::ParseRequestURI("/dir/?" + c.query);
    if (!c.cookie.empty()) r.header.Set("Cookie", c.cookie);
    http::Header resp;
    browseTemplateContext l = Listing();
    browseApplyQueryParams(b, resp, r, l);
    EXPECT_EQ(l.Sort, c.wantSort) << c.what;
    EXPECT_EQ(l.Order, c.wantOrder) << c.what;
    EXPECT_EQ(l.Layout, c.wantLayout) << c.what;
    std::vector<std::string> cookies;
    for (auto v : resp.Values("Set-Cookie")) cookies.emplace_back(v);
    EXPECT_THAT(cookies, ElementsAreArray(c.wantCookies)) << c.what;
  }
}

// The plain-text listing: columns padded with tabs after each cell, so
// every line starts with its name; widths count characters.
TEST(BrowseTest, TextColumnsAlignLeft) {
  browseTemplateContext l;
  l.hadItems = true;
  l.Items = {Entry("a.txt", 6, 1577836800), Entry("a-much-longer-name.txt", 1536, 1577934245),
             Entry("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.txt", 0, 1577836800)};
  EXPECT_EQ(l.ItemsText(),
            "Name\t\t\tSize\tModified\n"
            "----\t\t\t----\t--------\n"
            "a.txt\t\t\t6 B\tJanuary 1, 2020 at 00:00:00\n"
            "a-much-longer-name.txt\t1.5 KiB\tJanuary 2, 2020 at 03:04:05\n"
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9.txt\t\t0 B\tJanuary 1, 2020 at 00:00:00\n");
}

TEST(BrowseTest, BreadcrumbsAndSizes) {
  browseTemplateContext l;
  l.Path = "/a%20b/c/";
  std::vector<std::pair<std::string, std::string>> got;
  for (const crumb& c : l.Breadcrumbs()) got.emplace_back(c.Link, c.Text);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"../../", "/"},
                               std::pair<std::string, std::string>{"../", "a b"},
                               std::pair<std::string, std::string>{"", "c"}));
  l.Path = "";
  EXPECT_THAT(l.Breadcrumbs(), IsEmpty());

  EXPECT_EQ(HumanBytes(0), "0 B");
  EXPECT_EQ(HumanBytes(9), "9 B");
  EXPECT_EQ(HumanBytes(10), "10 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(10240), "10 KiB");
  EXPECT_EQ(HumanBytes(1024LL * 1024 * 1024 * 3 / 2), "1.5 GiB");
  EXPECT_EQ(HumanBytes(1024), "1.0 KiB");
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes((1LL << 50) - 1), "1024 TiB");  // rounds up within its unit
  EXPECT_EQ(HumanBytes(1LL << 60), "1.0 EiB");

  // Templates see the modification time as a time value, the mode as the
  // mode word.
  auto e = Entry("x", 1, 1577934245);
  e->Mode = 0x80000000u | 0755;
  tmpl::Template t("entry");
  ASSERT_FALSE(t.Parse("{{.ModTime.Format \"2006-01-02T15:04:05Z07:00\"}} {{.ModTime.Unix}} {{.Mode}}"));
  std::string out;
  ASSERT_FALSE(t.Execute(out, tmpl::Value(std::shared_ptr<const tmpl::Object>(e))));
  EXPECT_EQ(out, "2020-01-02T03:04:05Z 1577934245 2147484141");

  fileInfo f;
  f.Name = "Photo.JPG";
  EXPECT_TRUE(f.HasExt({".png", ".jpg"}));
  EXPECT_FALSE(f.HasExt({".png"}));
}

TEST(BrowseTest, SortOptionsChecks) {
  EXPECT_FALSE(CheckSortOptions({}));
  EXPECT_FALSE(CheckSortOptions({"size", "desc"}));
  EXPECT_EQ(CheckSortOptions({"desc", "size"}).message(),
            "the first option must be one of the following: name, namedirfirst, size, time, but got desc");
  EXPECT_EQ(CheckSortOptions({"name", "up"}).message(),
            "the second option must be one of the following: asc, desc, but got up");
  EXPECT_EQ(CheckSortOptions({"name", "asc", "desc"}).message(), "only max 2 sort options are allowed, but got 3");
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::fileserver
