/*
 * Feeds Orvakfile snippets to the logging modules' parsers and checks either the JSON that the
 * parsed module encodes or the error message. The tests go through the fixture's Parse, which
 * finds the module by namespace and first word, so the registration in SetUpTestSuite has to come
 * first. Accepted snippets are also loaded back from their own JSON, which ties the parsers to the
 * configuration format. The remaining tests cover rejected input and the limits on regexp filters.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "modules/logging/append.h"
#include "modules/logging/encoders.h"
#include "modules/logging/filewriter.h"
#include "modules/logging/filter.h"
#include "modules/logging/netwriter.h"
#include "modules/logging/orvakfile_helpers.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::logging {
namespace {

// In the filter namespace, parses Orvakfile tokens, and is no field filter.
class NotAFilter final : public Module, public OrvakfileUnmarshaler {
 public:
  ModuleInfo OrvakModule() const override {
    // The ID sits in the filter namespace, so a field that names not_a_filter finds this module by
    // lookup and can only be turned down for its type.
    return {"orvak.logging.encoders.filter.not_a_filter", [] { return std::make_unique<NotAFilter>(); }};
  }
  // Succeeds without reading a token, so the error expected for it in Errors comes from the type
  // check and not from parsing.
  Error UnmarshalOrvakfile(Dispenser&) override { return {}; }
};

class OrvakfileTest : public ::testing::Test {
 protected:
  // GoogleTest runs this once, before the first test of the suite, so the modules are registered a
  // single time for all of them.
  static void SetUpTestSuite() {
    Register();
    RegisterModule<NotAFilter>();
  }

  // The module that `namespace` + the snippet's first word names, parsed from
  // the snippet.
  static Result<std::unique_ptr<orvakfile::Unmarshaler>> Parse(std::string_view ns, const std::string& snippet) {
    // The name given here is the one that error locations show, as in Testfile:2.
    auto tokens = orvakfile::Tokenize(snippet, "Testfile");
    if (!tokens) return Fail(tokens.error());
    Dispenser d(std::move(*tokens));
    // Steps onto the first token, which Val then returns as the module name: the snippet "net a"
    // with the writers namespace looks up orvak.logging.writers.net. The dispenser stays on that
    // word, and the module's own parser goes on from there.
    d.Next();
    return orvakfile::UnmarshalModule(d, std::string(ns) + "." + d.Val());
  }
};

// One row of a test table. ModulesAsJSON compares want with the whole output, while Errors only
// looks for it somewhere inside the message.
struct Case {
  std::string ns;
  std::string snippet;
  std::string want;  // the module's JSON, or a part of the error
};

// The namespaces have no trailing dot because Parse adds it.
const std::string kEnc = "orvak.logging.encoders";
const std::string kFilter = "orvak.logging.encoders.filter";
const std::string kWriter = "orvak.logging.writers";
const std::string kCore = "orvak.logging.cores";

// Several rows repeat a setting on purpose: the later one wins. time_format wall then iso8601
// gives iso8601, wrap json then wrap console gives console, ipv4 16 then 8 gives 8, and an
// appended n of 5 then 6 gives 6. Regexp filters on one field are the exception, since they are
// collected: field two ends up as a multi_regexp with both operations. Inside a fields block, wrap
// is an ordinary field name and not the wrapped encoder.
TEST_F(OrvakfileTest, ModulesAsJSON) {
  // Expected values are in the units of the JSON. Durations are nanoseconds, so 1h30m is 5400 s or
  // 5400000000000. Keep times are whole days rounded up, so 36h gives 2. Sizes are in units of
  // 1048576 bytes: 1000000 gives 1, 1048577 gives 2, and 5MB gives 5. Mode 644 comes out as the
  // string 0644. Appended values keep their type, so 5 is a number while a quoted "5" stays a
  // string. Empty strings set explicitly, such as level_key, are written out and not omitted.
  const Case cases[] = {
      {kEnc, "json", "{}"},
      {kEnc,
       "console {\n message_key m\n level_key \"\"\n time_local\n time_format wall\n time_format iso8601\n"
       " duration_format ms\n level_format upper\n line_ending \"\"\n}",
       R"({"message_key":"m","level_key":"","line_ending":"","time_format":"iso8601","time_local":true,)"
       R"("duration_format":"ms","level_format":"upper"})"},
      {kEnc,
       "filter {\n"
       " wrap json\n"
       " wrap console {\n  time_format wall\n }\n"
       " fields {\n  request>headers>Authorization delete\n  wrap hash\n }\n"
       " ip ip_mask 24 32\n"
       " ip6 ip_mask {\n  ipv4 16 ignored\n  ipv6 64\n  ipv4 8\n }\n"
       " uri query extra {\n  delete ref\n  replace a b c\n  hash c\n }\n"
       " cookie cookie {\n  delete x\n  replace y z\n }\n"
       " n rename m\n r replace\n"
       " one regexp ^x y\n"
       " two regexp ^1 2\n two regexp ^3 4\n"
       "}",
       R"({"wrap":{"format":"console","time_format":"wall"},"fields":{)"
       R"("cookie":{"filter":"cookie","actions":[{"type":"delete","name":"x"},{"type":"replace","name":"y","value":"z"}]},)"
       R"("ip":{"filter":"ip_mask","ipv4_cidr":24,"ipv6_cidr":32},)"
       R"("ip6":{"filter":"ip_mask","ipv4_cidr":8,"ipv6_cidr":64},)"
       R"("n":{"filter":"rename","name":"m"},)"
       R"("one":{"filter":"regexp","regexp":"^x","value":"y"},)"
       R"("r":{"filter":"replace"},)"
       // The JSON writer escapes ">".
       R"("request\u003eheaders\u003eAuthorization":{"filter":"delete"},)"
       R"("two":{"filter":"multi_regexp","operations":[{"regexp":"^1","value":"2"},{"regexp":"^3","value":"4"}]},)"
       R"("uri":{"filter":"query","actions":[{"type":"delete","parameter":"ref"},)"
       R"({"type":"replace","parameter":"a","value":"b"},{"type":"hash","parameter":"c"}]},)"
       R"("wrap":{"filter":"hash"}}})"},
      {kEnc, "filter", "{}"},
      {kEnc,
       "append {\n wrap filter {\n  a delete\n }\n n 5\n q \"5\"\n t true\n f 1.5\n h {system.hostname}\n"
       " n 6\n fields {\n  wrap x\n }\n}",
       R"({"wrap":{"format":"filter","fields":{"a":{"filter":"delete"}}},)"
       R"("fields":{"f":1.5,"h":"{system.hostname}","n":6,"q":"5","t":true,"wrap":"x"}})"},
      {kFilter, "multi_regexp {\n regexp a b extra\n regexp c \"\"\n}",
       R"({"operations":[{"regexp":"a","value":"b"},{"regexp":"c","value":""}]})"},
      {kCore, "mock words {\n anything\n}", "{}"},
      {kWriter,
       "file /var/log/a.log {\n mode 644\n dir_mode \" INHERIT \"\n roll_size 1MiB\n roll_uncompressed\n"
       " roll_compression \" ZSTD \"\n roll_local_time\n roll_keep 3\n roll_keep_for 36h\n roll_interval 1h30m\n"
       " roll_minutes 0,30 45\n roll_at 01:00,13:00 23:59\n backup_time_format 2006\n}",
       R"({"filename":"/var/log/a.log","mode":"0644","dir_mode":"INHERIT","roll_size_mb":1,)"
       R"("roll_interval":5400000000000,"roll_minutes":[0,30,45],"roll_at":["01:00","13:00","23:59"],)"
       R"("roll_gzip":false,"roll_compression":"zstd","roll_local_time":true,"roll_keep":3,"roll_keep_days":2,)"
       R"("backup_time_format":"2006"})"},
      // Sizes round up to whole megabytes; a zero keep time means the default.
      {kWriter, "file a.log {\n roll_disabled\n roll_size 1000000\n roll_keep_for 0\n}",
       R"({"filename":"a.log","roll":false,"roll_size_mb":1})"},
      {kWriter, "file a.log {\n roll_size 1048577\n dir_mode from_file\n roll_keep_for 1d\n}",
       R"({"filename":"a.log","dir_mode":"from_file","roll_size_mb":2,"roll_keep_days":1})"},
      {kWriter, "file a.log {\n roll_size 5MB\n}", R"({"filename":"a.log","roll_size_mb":5})"},
      {kWriter, "net localhost:9999 {\n dial_timeout 1d\n soft_start\n}",
       R"({"address":"localhost:9999","dial_timeout":86400000000000,"soft_start":true})"},
  };
  for (const Case& c : cases) {
    // Adds the snippet to any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.snippet);
    auto mod = Parse(c.ns, c.snippet);
    // Has to stop the test on failure, because the lines below dereference the module.
    ASSERT_TRUE(mod) << mod.error().message();
    const auto* mj = dynamic_cast<const ModuleJSON*>(mod->get());
    // A module without configuration members need not implement ModuleJSON; it counts as an empty
    // object, just as in ModuleJSONWithName.
    const std::string got = mj ? *mj->EncodeModuleJSON() : "{}";
    EXPECT_EQ(got, c.want);
    // What the parser writes is a configuration the module loads from.
    const std::string id = dynamic_cast<const Module*>(mod->get())->OrvakModule().ID.str();
    // Each row gets its own context, so nothing loaded for one row carries over to the next.
    Context ctx;
    auto loaded = ctx.LoadModuleByID(id, got);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message());
  }
}

TEST_F(OrvakfileTest, Errors) {
  // One character over the accepted 1000.
  const std::string long_pattern(1001, 'a');
  std::string many = "multi_regexp {\n";
  // 51 operations are one over the limit. The opening brace is on the first line of the snippet,
  // so operation 1 is on the second and operation 51 on the 52nd, which is where the error is
  // expected.
  for (int i = 0; i < 51; ++i) many += " regexp a b\n";
  many += "}";
  // Where two mistakes meet, the rows fix which is reported. In an encoder block, bogus alone
  // fails on its argument count and only bogus x is called unrecognized; the file and net writers
  // reject the bare word by name. A unit of d is refused for roll_interval, although roll_keep_for
  // and dial_timeout accept it. A lone regexp without a pattern fails only when a second one for
  // the same field forces a merge, which reports the empty pattern.
  const Case cases[] = {
      {kEnc, "json extra", "wrong argument count or unexpected line ending after 'extra', at Testfile:1"},
      {kEnc, "console {\n time_key a b\n}", "wrong argument count"},
      {kEnc, "console {\n bogus\n}", "wrong argument count"},
      {kEnc, "console {\n time_local x\n}", "wrong argument count"},
      {kEnc, "console {\n bogus x\n}", "unrecognized subdirective bogus, at Testfile:2"},
      // Words after the name would leave the block unread.
      {kEnc, "filter extra {\n a delete\n}", "wrong argument count or unexpected line ending after 'extra'"},
      {kEnc, "append extra {\n a 1\n}", "wrong argument count or unexpected line ending after 'extra'"},
      {kEnc, "filter {\n wrap\n}", "wrong argument count or unexpected line ending after 'wrap', at Testfile:2"},
      {kEnc, "filter {\n a\n}", "wrong argument count"},
      {kEnc, "filter {\n fields x {\n  a delete\n }\n}", "wrong argument count"},
      {kEnc, "filter {\n wrap nope\n}", "getting module named 'orvak.logging.encoders.nope'"},
      {kEnc, "filter {\n a nope\n}", "getting module named 'orvak.logging.encoders.filter.nope'"},
      {kEnc, "filter {\n wrap filter.delete\n}",
       "module orvak.logging.encoders.filter.delete (orvak::modules::logging::DeleteFilter) is not a log encoder"},
      {kEnc, "filter {\n a not_a_filter\n}",
       "module orvak.logging.encoders.filter.not_a_filter (orvak::modules::logging::(anonymous namespace)::NotAFilter) "
       "is not a logging.LogFieldFilter, at Testfile:2"},
      {kEnc, "filter {\n a delete\n a hash\n}",
       "field a already has a filter; multiple non-regexp filters per field are not supported, at Testfile:3"},
      {kEnc, "filter {\n a regexp x y\n a delete\n}", "cannot mix regexp filters with other filter types for field a"},
      {kEnc, "filter {\n a delete\n a regexp x y\n}", "cannot mix regexp filters with other filter types for field a"},
      {kEnc, "filter {\n a regexp\n a regexp x y\n}",
       "adding regexp operation for field a: regexp pattern cannot be empty"},
      {kEnc, "filter {\n a ip_mask x\n}", "error parsing x: parsing \"x\": invalid syntax, at Testfile:2"},
      {kEnc, "append {\n wrap\n}", "wrong argument count"},
      {kEnc, "append {\n a\n}", "wrong argument count"},
      {kEnc, "append {\n a 1 2\n}", "wrong argument count"},
      {kFilter, "ip_mask 1 2 3", "too many arguments, at Testfile:1"},
      {kFilter, "ip_mask {\n ipv4\n}", "wrong argument count"},
      {kFilter, "ip_mask {\n ipv6 z\n}", "error parsing z: "},
      {kFilter, "ip_mask {\n ipv5 1\n}", "unrecognized subdirective ipv5"},
      {kFilter, "query {\n delete\n}", "wrong argument count"},
      {kFilter, "query {\n replace a\n}", "wrong argument count"},
      {kFilter, "cookie {\n drop a\n}", "unrecognized subdirective drop, at Testfile:2"},
      {kFilter, "multi_regexp", "multi_regexp filter requires at least one regexp operation, at Testfile:1"},
      {kFilter, "multi_regexp {\n other a b\n}", "unrecognized subdirective other"},
      {kFilter, "multi_regexp {\n regexp\n}", "wrong argument count"},
      {kFilter, "multi_regexp {\n regexp a\n}", "wrong argument count"},
      {kFilter, "multi_regexp {\n regexp \"\" a\n}", "regexp pattern cannot be empty"},
      {kFilter, "multi_regexp {\n regexp " + long_pattern + " a\n}",
       "regexp pattern too long (maximum 1000 characters)"},
      {kFilter, many, "too many regexp operations (maximum 50 allowed), at Testfile:52"},
      {kWriter, "file", "wrong argument count"},
      {kWriter, "file a b", "wrong argument count"},
      {kWriter, "file a {\n mode 9\n}", "parsing mode: "},
      {kWriter, "file a {\n mode\n}", "wrong argument count"},
      {kWriter, "file a {\n dir_mode abc\n}", "parsing dir_mode: "},
      {kWriter, "file a {\n roll_disabled x\n}", "wrong argument count"},
      {kWriter, "file a {\n roll_local_time x\n}", "wrong argument count"},
      {kWriter, "file a {\n roll_size 1XB\n}", "parsing size: "},
      {kWriter, "file a {\n roll_size 1 2\n}", "wrong argument count"},
      {kWriter, "file a {\n roll_compression lz4\n}", "parsing roll_compression: must be 'none', 'gzip' or 'zstd'"},
      {kWriter, "file a {\n roll_keep x\n}", "parsing roll_keep number: "},
      {kWriter, "file a {\n roll_keep_for x\n}", "parsing roll_keep_for duration: "},
      {kWriter, "file a {\n roll_keep_for -1h\n}", "negative roll_keep_for duration: -1h0m0s"},
      {kWriter, "file a {\n roll_interval 1d\n}", "parsing roll_interval duration: time: unknown unit \"d\""},
      {kWriter, "file a {\n roll_minutes\n}", "wrong argument count"},
      {kWriter, "file a {\n roll_minutes 0,30,\n}", "parsing roll_minutes: empty value, at Testfile:2"},
      {kWriter, "file a {\n roll_minutes x\n}", "parsing roll_minutes number: "},
      {kWriter, "file a {\n roll_at\n}", "wrong argument count"},
      {kWriter, "file a {\n roll_at 01:00,\n}", "parsing roll_at: empty value"},
      {kWriter, "file a {\n bogus\n}", "unrecognized subdirective 'bogus', at Testfile:2"},
      {kWriter, "net", "wrong argument count"},
      {kWriter, "net a b", "wrong argument count"},
      {kWriter, "net a {\n dial_timeout\n}", "wrong argument count"},
      {kWriter, "net a {\n dial_timeout x\n}", "invalid duration: x, at Testfile:2"},
      {kWriter, "net a {\n soft_start x\n}", "wrong argument count"},
      {kWriter, "net a {\n bogus\n}", "unrecognized subdirective 'bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    auto mod = Parse(c.ns, c.snippet);
    // Ends the test if a snippet is unexpectedly accepted, since there would be no error to read
    // below.
    ASSERT_FALSE(mod);
    // A substring match lets a row leave out the location, or the part of the message that comes
    // from a lower-level parser.
    EXPECT_NE(mod.error().message().find(c.want), std::string::npos) << mod.error().message();
  }
  // The merge of regexp filters happens after the block: no location.
  auto merged = Parse(kEnc, "filter {\n a regexp\n a regexp x y\n}");
  ASSERT_FALSE(merged);
  // The table above cannot express this check, because its substring match would pass with or
  // without a location.
  EXPECT_EQ(merged.error().message().find(", at "), std::string::npos) << merged.error().message();
}

// The accepting side of the two limits that Errors exceeds by one: a pattern of exactly 1000
// characters and exactly 50 operations, in one snippet.
TEST_F(OrvakfileTest, LongestPatternAndMostOperationsAccepted) {
  std::string snippet = "multi_regexp {\n regexp " + std::string(1000, 'a') + " b\n";
  // Starts at 1 because the long pattern is already the first operation; 49 more make 50.
  for (int i = 1; i < 50; ++i) snippet += " regexp a b\n";
  snippet += "}";
  auto mod = Parse(kFilter, snippet);
  ASSERT_TRUE(mod) << mod.error().message();
  // Counts the operations, so a parser that silently dropped some of them would fail here even
  // though it reported no error.
  EXPECT_EQ(dynamic_cast<MultiRegexpFilter*>(mod->get())->Operations.size(), 50u);
}

}  // namespace
}  // namespace orvak::modules::logging
