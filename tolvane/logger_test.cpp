/*
 * Checks both ways NamedLogger can attach a name, through the logger's own names or as a field,
 * and that a null base is accepted.
 */
#include "tolvane/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/fixtures_test.h"

namespace orvak::tolvane {
namespace {

using testing::RecordingLogger;

// A logger that keeps names, as the core's does: each child records into
// the same place under its dotted name.
class NamingLogger final : public Logger {
 public:
  NamingLogger(std::shared_ptr<RecordingLogger> sink, std::string name)
      : sink_(std::move(sink)), name_(std::move(name)) {}
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    sink_->Log(level, name_ + ": " + std::string(message), fields);
  }
  // An empty name adds no leading dot: "" then "tls" gives "tls", and "renew" below that gives
  // "tls.renew".
  std::shared_ptr<const Logger> Named(std::string_view name) const override {
    return std::make_shared<NamingLogger>(sink_, name_.empty() ? std::string(name) : name_ + "." + std::string(name));
  }

 private:
  std::shared_ptr<RecordingLogger> sink_;
  std::string name_;
};

TEST(NamedLogger, UsesTheLoggersOwnNamesOrAField) {
  auto plain = std::make_shared<RecordingLogger>();
  // The recorder is expected to return null from Named, so the name must show up as a field beside
  // the entry's own.
  NamedLogger(plain, "obtain")->Info("lock acquired", {{"identifier", "a.example"}});
  ASSERT_EQ(plain->Entries().size(), 1u);
  EXPECT_EQ(plain->Entries()[0].Field("logger"), "obtain");
  EXPECT_EQ(plain->Entries()[0].Field("identifier"), "a.example");

  auto sink = std::make_shared<RecordingLogger>();
  auto tls = std::make_shared<NamingLogger>(sink, "tls");
  // The field wrapper asks its base for the child "tls.renew" and puts the policy field around it
  // again. The name is then in the message prefix, so a "logger" field would mean the fallback ran
  // as well.
  NamedLogger(WithFields(tls, {{"policy", "p1"}}), "renew")->Info("renewing certificate");
  ASSERT_EQ(sink->Entries().size(), 1u);
  EXPECT_EQ(sink->Entries()[0].message, "tls.renew: renewing certificate");
  EXPECT_EQ(sink->Entries()[0].Field("policy"), "p1");
  EXPECT_EQ(sink->Entries()[0].Field("logger"), "<absent>");

  // Without a logger nothing is written, and nothing fails.
  NamedLogger(nullptr, "obtain")->Error("unable to unlock");
}

}  // namespace
}  // namespace orvak::tolvane
