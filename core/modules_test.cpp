/*
 * Exercises the module registry and its helpers through the public functions, using small module
 * types built for the purpose. The registry is shared by the whole process and has no removal, so
 * tests pick their own IDs, check whether an ID is there before registering it, and filter
 * listings that other tests may have added to. Faulty registrations run in child processes, since
 * they end the process that makes them.
 */
#include "core/modules.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace orvak {
namespace {

using ::testing::ElementsAre;
using ::testing::ExitedWithCode;

// A module type whose ID is chosen per instance, so each test can register
// IDs of its own (the registry only grows).
class FakeModule : public Module {
 public:
  FakeModule() = default;
  explicit FakeModule(std::string id) : id_(std::move(id)) {}
  ModuleInfo OrvakModule() const override {
    // The closure takes its own copy of the ID: the record stays in the registry after the
    // registering instance, often a temporary, is gone, and each instance it makes reports the
    // same ID.
    return {id_, [id = id_] { return std::make_unique<FakeModule>(id); }};
  }

 private:
  std::string id_;
};

// Registers `id` unless an earlier run of the test (a repeat, or the parent
// of a death test) already did.
void EnsureRegistered(const std::string& id) {
  // The lookup comes first because registering an ID twice ends the process.
  if (!GetModule(id)) RegisterModule(FakeModule(id));
}

// Has an ID but no constructor function, which RegisterModule meets after the ID checks have
// passed.
class NoConstructor : public Module {
 public:
  ModuleInfo OrvakModule() const override { return {"modtest.no_constructor", nullptr}; }
};

// A module whose registration record is given whole, faults included.
class Handmade : public Module {
 public:
  explicit Handmade(ModuleInfo info) : info_(std::move(info)) {}
  ModuleInfo OrvakModule() const override { return info_; }

 private:
  ModuleInfo info_;
};

// Passes the test for a missing New, since the function itself exists, and fails only when
// RegisterModule calls it.
std::unique_ptr<Module> MakeNull() { return nullptr; }

// Derives from two capabilities and leaves out the other two, so one test can check both that
// dynamic_cast finds what is there and that it gives null for what is not.
class Fixed : public Module, public Provisioner, public App {
 public:
  ModuleInfo OrvakModule() const override {
    return {"modtest.fixed", [] { return std::make_unique<Fixed>(); }};
  }
  Error Provision(Context&) override { return {}; }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
};

// The split is at the last dot, so an ID ending in a dot has an empty name, and one whose only dot
// comes first has an empty namespace.
TEST(ModuleID, NamespaceAndName) {
  struct Case {
    const char* id;
    const char* ns;
    const char* name;
  } cases[] = {
      {"tls", "", "tls"},
      {"http.handlers.file_server", "http.handlers", "file_server"},
      {"", "", ""},
      {"http.handlers.", "http.handlers", ""},
      {".x", "", "x"},
  };
  for (const auto& c : cases) {
    ModuleID id(c.id);
    EXPECT_EQ(id.Namespace(), c.ns) << c.id;
    EXPECT_EQ(id.Name(), c.name) << c.id;
  }
}

TEST(RegisterModule, StoresTheRecordAndLooksItUp) {
  // EnsureRegistered would use the overload taking an instance; this goes through the template,
  // which default-constructs the type.
  if (!GetModule("modtest.fixed")) RegisterModule<Fixed>();
  Result<ModuleInfo> info = GetModule("modtest.fixed");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->String(), "modtest.fixed");
  std::unique_ptr<Module> a = info->New();
  std::unique_ptr<Module> b = info->New();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  // The capabilities are found on the fresh instance through the Module.
  EXPECT_NE(dynamic_cast<Provisioner*>(a.get()), nullptr);
  EXPECT_NE(dynamic_cast<App*>(a.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Validator*>(a.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CleanerUpper*>(a.get()), nullptr);
}

// The reserved check compares whole IDs, so a reserved word as the first label of a longer ID is
// accepted.
TEST(RegisterModule, IDsThatOnlyStartWithAReservedWordAreFine) {
  EnsureRegistered("orvak.storage.file_system");
  EnsureRegistered("admin.modtest");
  EXPECT_TRUE(GetModule("orvak.storage.file_system"));
  EXPECT_TRUE(GetModule("admin.modtest"));
}

TEST(RegisterModuleDeathTest, FaultsEndTheProcess) {
  // Registered in the parent too, so that the child process running the duplicate case finds the
  // ID already taken.
  EnsureRegistered("http.handlers.file_server");
  struct Case {
    std::function<void()> reg;
    const char* message;
  } cases[] = {
      {[] { RegisterModule(FakeModule("")); }, "fatal: module ID missing"},
      {[] { RegisterModule(FakeModule("orvak")); }, "fatal: module ID 'orvak' is reserved"},
      {[] { RegisterModule(FakeModule("admin")); }, "fatal: module ID 'admin' is reserved"},
      {[] { RegisterModule<NoConstructor>(); }, "fatal: missing ModuleInfo.New"},
      {[] { RegisterModule(Handmade({"modtest.null_constructor", MakeNull})); },
       "fatal: ModuleInfo.New must return a non-nil module instance"},
      {[] { RegisterModule(FakeModule("http.handlers.file_server")); },
       "fatal: module already registered: http.handlers.file_server"},
      // The checks run in a fixed order: the first fault found is reported.
      {[] { RegisterModule(Handmade({"", nullptr})); }, "fatal: module ID missing"},
      {[] { RegisterModule(Handmade({"admin", nullptr})); }, "fatal: module ID 'admin' is reserved"},
      {[] { RegisterModule(Handmade({"http.handlers.file_server", MakeNull})); },
       "fatal: ModuleInfo.New must return a non-nil module instance"},
  };
  for (const auto& c : cases) {
    // GoogleTest matches the message as a regular expression against the child's stderr, so it may
    // be found anywhere in the output, and a dot in an ID matches any character.
    EXPECT_EXIT(c.reg(), ExitedWithCode(2), c.message);
  }
}

TEST(GetModule, UnknownIDIsAnError) {
  Result<ModuleInfo> info = GetModule("modtest.never_registered");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "module not registered: modtest.never_registered");
}

std::vector<std::string> IDs(const std::vector<ModuleInfo>& infos) {
  std::vector<std::string> out;
  for (const auto& i : infos) out.push_back(i.String());
  return out;
}

TEST(GetModules, SelectsExactlyOneLabelBelowTheScope) {
  // scopetestx.c shares the letters of the scope but not its label, and scopetest.a.deep lies two
  // labels down; neither may appear under scopetest.
  for (const char* id : {"scopetest", "scopetest.b", "scopetest.a", "scopetest.a.deep", "scopetestx.c",
                         "scope.test.c"}) {
    EnsureRegistered(id);
  }
  EXPECT_THAT(IDs(GetModules("scopetest")), ElementsAre("scopetest.a", "scopetest.b"));
  EXPECT_THAT(IDs(GetModules("scopetest.a")), ElementsAre("scopetest.a.deep"));
  EXPECT_THAT(IDs(GetModules("scope")), ElementsAre());  // whole labels only: not scope.test.c
  EXPECT_THAT(IDs(GetModules("scope.test")), ElementsAre("scope.test.c"));
  EXPECT_THAT(IDs(GetModules("nothing.here")), ElementsAre());
}

TEST(GetModules, EmptyScopeGivesTheTopLevelModules) {
  for (const char* id : {"tls", "pki", "http", "events", "orvak.filesystems"}) EnsureRegistered(id);
  std::vector<std::string> top = IDs(GetModules(""));
  EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
  for (const std::string& id : top) EXPECT_EQ(id.find('.'), std::string::npos) << id;
  // Other tests in the same process may have added top-level IDs such as scopetest, so only the
  // four registered here are compared.
  std::vector<std::string> apps;
  std::copy_if(top.begin(), top.end(), std::back_inserter(apps),
               [](const std::string& id) { return id == "events" || id == "http" || id == "pki" || id == "tls"; });
  EXPECT_THAT(apps, ElementsAre("events", "http", "pki", "tls"));
}

TEST(Modules, ListsEveryIDInByteOrder) {
  // In byte order 'B' (0x42) comes before 'a' (0x61), and list.a comes before list.a_b because it
  // is a prefix of it.
  for (const char* id : {"list.b", "list.B", "list.a_b", "list.a"}) EnsureRegistered(id);
  std::vector<std::string> all = Modules();
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  std::vector<std::string> mine;
  std::copy_if(all.begin(), all.end(), std::back_inserter(mine),
               [](const std::string& id) { return id.starts_with("list."); });
  EXPECT_THAT(mine, ElementsAre("list.B", "list.a", "list.a_b", "list.b"));
}

TEST(GetModuleName, OnlyModulesHaveNames) {
  FakeModule m("http.handlers.file_server");
  const Module& as_module = m;
  std::unique_ptr<Module> owned = std::make_unique<FakeModule>("tls");
  // AsModule must return null for this without dereferencing it, which gives an empty name.
  const FakeModule* null_module = nullptr;
  std::string text = "http.handlers.file_server";

  EXPECT_EQ(GetModuleName(m), "file_server");
  EXPECT_EQ(GetModuleID(m), "http.handlers.file_server");
  EXPECT_EQ(GetModuleName(as_module), "file_server");
  EXPECT_EQ(GetModuleName(&m), "file_server");
  EXPECT_EQ(GetModuleName(owned), "tls");
  EXPECT_EQ(GetModuleID(owned), "tls");
  EXPECT_EQ(GetModuleName(null_module), "");
  // A std::string is not polymorphic, so AsModule picks its null branch at compile time; the text
  // looking like a module ID plays no part.
  EXPECT_EQ(GetModuleName(text), "");
  EXPECT_EQ(GetModuleID(42), "");
}

// Blanks at either end give empty pieces, which are skipped, and an empty tag gives an empty map
// instead of an error.
TEST(ParseStructTag, Pairs) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* tag;
    Map want;
  } cases[] = {
      {"namespace=http.handlers inline_key=handler", {{"namespace", "http.handlers"}, {"inline_key", "handler"}}},
      {"namespace=", {{"namespace", ""}}},
      {"", {}},
      {"  namespace=a   ", {{"namespace", "a"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"k=first k=second", {{"k", "second"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseStructTag(c.tag);
    ASSERT_TRUE(got) << c.tag << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.tag;
  }
}

TEST(ParseStructTag, PieceWithoutEqualsNamesItsPosition) {
  struct Case {
    const char* tag;
    const char* message;
  } cases[] = {
      // Empty pieces between the blanks count toward the position.
      {"namespace=http.handlers  inline_key", "missing key in 'inline_key' (pair 2)"},
      {"bare", "missing key in 'bare' (pair 0)"},
      {"a=1 b c=3", "missing key in 'b' (pair 1)"},
  };
  for (const auto& c : cases) {
    auto got = ParseStructTag(c.tag);
    ASSERT_FALSE(got) << c.tag;
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace orvak
