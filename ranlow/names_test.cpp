/*
 * Checks the two name conversions with tables of inputs and wanted results, then checks that one
 * undoes the other. A failing row prints its inputs, so it can be found without a debugger.
 */
#include "ranlow/names.h"

#include <gtest/gtest.h>

namespace orvak::ranlow {
namespace {

TEST(NamesTest, RelativeName) {
  struct Case {
    const char* fqdn;
    const char* zone;
    const char* want;
  } cases[] = {
      {"www.example.com.", "example.com.", "www"},
      {"www.example.com", "example.com.", "www"},
      {"www.example.com.", "example.com", "www"},
      {"a.b.example.com.", "example.com.", "a.b"},
      // The zone itself is the apex, trailing dots or not.
      {"example.com.", "example.com.", "@"},
      {"example.com", "example.com.", "@"},
      {"example.com.", "example.com", "@"},
      {"example.com", "example.com", "@"},
      {"", "example.com.", ""},
      {"www.example.com.", "", "www.example.com"},
      // A plain text suffix: no label boundary is needed.
      {"foo-example.com.", "example.com.", "foo-"},
      {"www.other.org.", "example.com.", "www.other.org"},
      {"_acme-challenge.example.com.", "example.com.", "_acme-challenge"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RelativeName(c.fqdn, c.zone), c.want) << c.fqdn << " in " << c.zone;
  }
}

// The result ends in a dot only if the zone or the given name does, as the last row shows. With an
// empty zone "@" has no special meaning and comes back as it is, because that case is handled
// first.
TEST(NamesTest, AbsoluteName) {
  struct Case {
    const char* name;
    const char* zone;
    const char* want;
  } cases[] = {
      {"www", "example.com.", "www.example.com."},
      {"@", "example.com.", "example.com."},
      {"", "example.com.", "example.com."},
      {"www.example.com.", "example.com.", "www.example.com."},
      {"www.other.org.", "example.com.", "www.other.org."},
      {"..www.example.com..", "", "www.example.com"},
      {"@", "", "@"},
      {"www", "example.com", "www.example.com"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AbsoluteName(c.name, c.zone), c.want) << c.name << " in " << c.zone;
  }
}

TEST(NamesTest, RelativeAndAbsoluteAreInverse) {
  for (const char* fqdn : {"www.example.com.", "example.com.", "_a._b.c.example.com."}) {
    EXPECT_EQ(AbsoluteName(RelativeName(fqdn, "example.com."), "example.com."), fqdn);
  }
}

}  // namespace
}  // namespace orvak::ranlow
