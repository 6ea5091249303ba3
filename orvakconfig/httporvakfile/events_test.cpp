#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/standard/standard.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/fs/fs.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

using ::testing::HasSubstr;

// Stand-ins for the event handler and file-system modules the system leaves
// to additions: each takes one optional argument.
template <class Self>
struct TaggedModule : Module, JSONModule<Self>, orvakfile::Unmarshaler {
  std::string tag;
  static const json::Record<Self>& JsonFields() {
    static const json::Record<Self> r{json::Field("tag", &Self::tag, json::kOmitEmpty)};
    return r;
  }
  Error UnmarshalOrvakfile(Dispenser& d) override {
    d.Next();
    if (d.NextArg()) tag = d.Val();
    return {};
  }
};

struct TestHandler final : TaggedModule<TestHandler> {
  ModuleInfo OrvakModule() const override {
    return {"events.handlers.adapt_test", [] { return std::make_unique<TestHandler>(); }};
  }
};

struct TestFS final : TaggedModule<TestFS>, fs::FS {
  ModuleInfo OrvakModule() const override {
    return {"orvak.fs.adapt_test", [] { return std::make_unique<TestFS>(); }};
  }
  Result<std::unique_ptr<fs::File>> Open(std::string_view) const override { return Fail(Error::New("empty")); }
};

struct NotFS final : TaggedModule<NotFS> {
  ModuleInfo OrvakModule() const override {
    return {"orvak.fs.adapt_not_fs", [] { return std::make_unique<NotFS>(); }};
  }
};

AdaptResult Adapt(const std::string& input) {
  modules::standard::Register();
  static const bool registered = [] {
    RegisterModule<TestHandler>();
    RegisterModule<TestFS>();
    RegisterModule<NotFS>();
    return true;
  }();
  (void)registered;
  AdapterOptions options{{"filename", std::string("Orvakfile")}};
  return GetAdapter("orvakfile")->Adapt(input, &options);
}

TEST(EventsAndFilesystemOptions, BecomeTheirApps) {
  AdaptResult r = Adapt(
      "{\n"
      "\tfilesystem site adapt_test /srv\n"
      "\tfilesystem assets adapt_test\n"
      "\tevents {\n"
      "\t\ton * adapt_test first\n"
      "\t\ton cert_obtained adapt_test\n"
      "\t}\n"
      "}\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.json, R"({"apps":{"events":{"subscriptions":[)"
                    R"({"events":[""],"handlers":[{"handler":"adapt_test","tag":"first"}]},)"
                    R"({"events":["cert_obtained"],"handlers":[{"handler":"adapt_test"}]}]},)"
                    R"("orvak.filesystems":{"filesystems":[)"
                    R"({"name":"site","file_system":{"backend":"adapt_test","tag":"/srv"}},)"
                    R"({"name":"assets","file_system":{"backend":"adapt_test"}}]}}})");
}

TEST(EventsAndFilesystemOptions, LaterEventsOptionReplacesEarlier) {
  AdaptResult r = Adapt("{\n\tevents {\n\t\ton a adapt_test\n\t}\n\tevents {\n\t\ton b adapt_test\n\t}\n}\n");
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.json,
            R"({"apps":{"events":{"subscriptions":[{"events":["b"],"handlers":[{"handler":"adapt_test"}]}]}}})");
}

TEST(EventsAndFilesystemOptions, Errors) {
  struct Case {
    std::string input;
    std::string error;  // a part of the message
  };
  const Case cases[] = {
      {"{\n\tevents {\n\t\toff\n\t}\n}",
       "parsing orvakfile tokens for 'events': wrong argument count or unexpected line ending after 'off', at "
       "Orvakfile:3"},
      {"{\n\tevents {\n\t\ton started\n\t}\n}",
       "parsing orvakfile tokens for 'events': wrong argument count or unexpected line ending after 'started', at "
       "Orvakfile:3"},
      {"{\n\tevents {\n\t\ton started no_such_handler\n\t}\n}",
       "getting module named 'events.handlers.no_such_handler'"},
      {"{\n\tfilesystem site\n}",
       "parsing orvakfile tokens for 'filesystem': wrong argument count or unexpected line ending after 'site', at "
       "Orvakfile:2"},
      {"{\n\tfilesystem site adapt_not_fs\n}", "module orvak.fs.adapt_not_fs ("},
      {"{\n\tfilesystem site adapt_not_fs\n}", ") is not a supported file system implementation, at Orvakfile:2"},
  };
  for (const Case& c : cases) {
    AdaptResult r = Adapt(c.input);
    EXPECT_THAT(r.err.message(), HasSubstr(c.error)) << c.input;
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
