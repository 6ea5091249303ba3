// Imports: files, globs, snippets with arguments and blocks, import chains
// and cycles, over files in a temporary directory.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "orvakconfig/orvakfile/importgraph.h"
#include "orvakconfig/orvakfile/parse.h"

namespace orvak::orvakconfig::orvakfile {
namespace {

namespace stdfs = std::filesystem;

// One log entry, copied into owned strings and vectors so that it can be read after the Write call
// that produced it has returned.
struct Captured {
  std::string logger;
  std::string message;
  std::vector<LogField> fields;
};

// Log sink that stores entries in memory. Enabled() answers true for each level, so low-level
// messages are captured too. The unnamed middle parameter of Write is dropped: a test sees just
// the fields handed over with the entry itself.
class CaptureCore : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    // The lock orders concurrent writers. CaptureLog reads entries without it, which works because
    // the tests look at them after ParseMain has returned.
    std::lock_guard lock(mu);
    entries.push_back({std::string(e.logger_name), std::string(e.message), fields});
  }
  std::mutex mu;
  std::vector<Captured> entries;
};

// Routes the default logger into a capture for one test.
class CaptureLog {
 public:
  // core_ must stay declared before old_: members are initialized in declaration order, and the
  // initializer of old_ builds the new logger from core_ while keeping the logger that
  // SetDefaultLogger hands back.
  CaptureLog() : core_(std::make_shared<CaptureCore>()), old_(SetDefaultLogger(Logger(core_))) {}
  // Runs on an early return from a failed ASSERT as well, so a capture does not stay installed for
  // the tests that follow.
  ~CaptureLog() { SetDefaultLogger(old_); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const Captured& c : core_->entries) out.push_back(c.message);
    return out;
  }
  // The reference points into core_, so it must not outlive this object.
  const std::vector<Captured>& entries() const { return core_->entries; }

 private:
  std::shared_ptr<CaptureCore> core_;
  Logger old_;
};

// Gives each test its own directory, emptied before and removed after the test, and parses main
// text as if it were stored there as "Orvakfile".
class Imports : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the test name keeps
    // tests within one process apart.
    dir_ = stdfs::temp_directory_path() /
           ("orvakfile_import_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A killed run may have left a directory with the same name; stale files in it would turn up
    // in glob results.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // `rel` may name subdirectories, which are created on the way. Binary mode keeps "\n" as written
  // on each platform, and the temporary stream is closed at the end of its statement, so the
  // content can be read by a parse that follows directly.
  void Write(const std::string& rel, const std::string& content) {
    const stdfs::path p = dir_ / rel;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }
  // The main text is passed directly and not read from disk. The path still matters: it anchors
  // relative imports in dir_ and is what the expected error positions and import chains spell out.
  Result<std::vector<ServerBlock>> ParseMain(const std::string& content) {
    return Parse(Path("Orvakfile"), content);
  }

  stdfs::path dir_;
};

// Renders a block as "[keys] (segment) (segment)", for example "[a.com] (root /a)". HasBraces and
// IsNamedRoute are not shown, so these tests do not notice a change in them; braces inside a
// segment appear because they are ordinary tokens.
std::vector<std::string> Describe(const std::vector<ServerBlock>& blocks) {
  std::vector<std::string> out;
  for (const ServerBlock& b : blocks) {
    std::string s = "[";
    for (size_t i = 0; i < b.Keys.size(); ++i) s += (i ? " " : "") + b.Keys[i].Text;
    s += "]";
    for (const Segment& seg : b.Segments) {
      s += " (";
      for (size_t i = 0; i < seg.size(); ++i) s += (i ? " " : "") + seg[i].Text;
      s += ")";
    }
    out.push_back(s);
  }
  return out;
}

// Imports at both levels: at the top a file supplies a whole block, inside a site it supplies
// directives. common.conf imports deeper.conf by a bare name, which resolves beside common.conf in
// sites/ and not beside the main file.
TEST_F(Imports, RelativeFileWithChain) {
  Write("sites/a.conf", "a.com {\n\troot /a\n}\n");
  Write("sites/common.conf", "encode gzip\nimport deeper.conf\n");
  Write("sites/deeper.conf", "header X {args[0]}\n");
  auto blocks = ParseMain("import sites/a.conf\nb.com {\n\timport sites/common.conf arg0\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  // {args[0]} survives as text: arg0 went to common.conf, whose own import line passes nothing on
  // to deeper.conf.
  EXPECT_EQ(Describe(*blocks),
            (std::vector<std::string>{"[a.com] (root /a)", "[b.com] (encode gzip) (header X {args[0]})"}));

  const Token& root = (*blocks)[0].Segments[0][0];
  // An imported token keeps the file and line it was written at; the place of the import line is
  // found in Imports().
  EXPECT_EQ(root.File, Path("sites/a.conf"));
  EXPECT_EQ(root.Line, 2);
  EXPECT_EQ(root.Imports(), (std::vector<std::string>{Path("Orvakfile") + ":1 (import)"}));
  // A file imported from an imported file records only the inner import,
  // and gets none of the outer import's arguments.
  const Token& header = (*blocks)[1].Segments[1][0];
  EXPECT_EQ(header.File, Path("sites/deeper.conf"));
  EXPECT_EQ(header.Imports(), (std::vector<std::string>{Path("sites/common.conf") + ":2 (import)"}));
}

// The first pattern must give a before b although b.conf was written first, skip notes.txt for its
// extension, and skip .hidden.conf although the name ends in .conf.
TEST_F(Imports, GlobsInLexicalOrderWithoutHiddenFiles) {
  Write("conf.d/b.conf", "b {\n}\n");
  Write("conf.d/a.conf", "a {\n}\n");
  Write("conf.d/.hidden.conf", "hidden {\n}\n");
  Write("conf.d/notes.txt", "txt {\n}\n");
  auto blocks = ParseMain("import conf.d/*.conf\n");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{"[a]", "[b]"}));

  // A pattern that spells out the leading dot does find the hidden file.
  auto hidden = ParseMain("import conf.d/.h*\n");
  ASSERT_TRUE(hidden.has_value()) << hidden.error();
  EXPECT_EQ(Describe(*hidden), (std::vector<std::string>{"[hidden]"}));

  // An absolute pattern is not joined to the importing file's directory. "?" stands for exactly
  // one character, so a.conf and b.conf match.
  auto absolute = ParseMain("import " + Path("conf.d") + "/?.conf\n");
  ASSERT_TRUE(absolute.has_value()) << absolute.error();
  EXPECT_EQ(Describe(*absolute), (std::vector<std::string>{"[a]", "[b]"}));
}

// Separates what is tolerated from what is refused. A glob without matches and a file holding
// nothing but whitespace each log an entry and add no tokens, so parsing goes on to "dir"; a plain
// name that does not exist is an error.
TEST_F(Imports, MissingEmptyAndUnreadable) {
  Write("empty.conf", " \n\t\n");
  stdfs::create_directories(dir_ / "adir");
  CaptureLog log;
  auto blocks = ParseMain("s {\n\timport nothing/*.conf\n\timport empty.conf\n\tdir\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{"[s] (dir)"}));
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0].message, "No files matching import glob pattern");
  ASSERT_EQ(log.entries()[0].fields.size(), 1u);
  EXPECT_EQ(log.entries()[0].fields[0].key, "pattern");
  // The glob is logged as written in the import line, whereas the empty file below is logged by
  // its full path.
  EXPECT_EQ(log.entries()[0].fields[0].s, "nothing/*.conf");
  EXPECT_EQ(log.entries()[1].message, "Import file is empty");
  EXPECT_EQ(log.entries()[1].fields[0].s, Path("empty.conf"));

  const std::string main = Path("Orvakfile");
  const struct {
    std::string line;
    std::string want;
  } cases[] = {
      {"import missing.conf", "File to import not found: missing.conf, at " + main + ":2"},
      {"import adir", "Could not import " + Path("adir") + ": is a directory, at " + main + ":2"},
      {"import a*/*.conf", "Glob pattern may only contain one wildcard (*), but has others: " + Path("a*/*.conf") +
                               ", at " + main + ":2"},
      {"import [ab].conf", "Glob pattern may only contain one wildcard (*), but has others: " + Path("[ab].conf") +
                               ", at " + main + ":2"},
      {"import x[.conf", "Failed to use import pattern x[.conf: syntax error in pattern, at " + main + ":2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseMain("s {\n\t" + c.line + "\n}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The parse error sits in b.conf, reached through a.conf. Its chain names the import line in
// a.conf alone, not the one in the main file.
TEST_F(Imports, ErrorsInImportedFilesNameTheChain) {
  Write("a.conf", "import b.conf\n");
  Write("b.conf", "s {\n\td { x\n}\n");
  Write("bad_heredoc.conf", "<<\n");
  auto r = ParseMain("import a.conf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Unexpected next token after '{' on same line, at " + Path("b.conf") +
                                     ":2 import chain ['" + Path("a.conf") + ":1 (import)']");

  // A lexing failure leaves no token of the imported file to point at, so the lexer's message is
  // wrapped and the position is that of the import line in the main file.
  auto lex = ParseMain("import bad_heredoc.conf");
  ASSERT_FALSE(lex.has_value());
  EXPECT_EQ(lex.error().message(), "Could not read tokens while importing " + Path("bad_heredoc.conf") +
                                       ": missing opening heredoc marker on line #1; must contain only alpha-numeric "
                                       "characters, dashes and underscores; got empty string, at " +
                                       Path("Orvakfile") + ":1");
}

// Three shapes of cycle: through two files, a file importing itself, and a snippet importing
// itself. In the first, a.conf already leads to b.conf, so the edge from b.conf back to a.conf is
// refused.
TEST_F(Imports, CyclesAreRefused) {
  Write("a.conf", "import b.conf\n");
  Write("b.conf", "x {\n}\nimport a.conf\n");
  auto r = ParseMain("import a.conf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "a cycle of imports exists between " + Path("b.conf") + " and " + Path("a.conf"));

  // The self-import reads the file from disk, so it has to exist there in addition to the text
  // given to ParseMain; otherwise the import would fail as not found.
  Write("Orvakfile", "s {\n}\nimport Orvakfile\n");
  auto self = ParseMain("s {\n}\nimport Orvakfile\n");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error().message(),
            "a cycle of imports exists between " + Path("Orvakfile") + " and " + Path("Orvakfile"));

  // In the graph a snippet is its file's path, a colon and its name, which keeps it apart from the
  // file that defines it.
  auto snippet = ParseMain("(loop) {\n\timport loop\n}\ns {\n\timport loop\n}");
  ASSERT_FALSE(snippet.has_value());
  EXPECT_EQ(snippet.error().message(), "a cycle of imports exists between " + Path("Orvakfile") + ":loop and " +
                                           Path("Orvakfile") + ":loop");
}

// The arguments are "one" and "two". Within a longer token {args[1]} is replaced in place, giving
// "xtwoy"; {args[:]} becomes two separate tokens; {args[2:]} is a valid empty range and adds none.
// Out-of-range indices stay as text and are logged, as {args[1:5]} and {args[-1]} show. {host} is
// left alone, and the backslash in \{args[0]} is dropped while the placeholder stays.
TEST_F(Imports, SnippetArguments) {
  CaptureLog log;
  auto blocks = ParseMain(
      "(s) {\n"
      "\trespond {args[0]} \"x{args[1]}y\"\n"
      "\tall {args[:]}\n"
      "\ttail {args[1:]}\n"
      "\tnone {args[2:]}\n"
      "\tbad {args[1:5]}\n"
      "\tdep {args.0}\n"
      "\tneg {args[-1]} {args.-1}\n"
      "\tkeep {host} \\{args[0]}\n"
      "}\n"
      "site {\n"
      "\timport s one two\n"
      "}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks),
            (std::vector<std::string>{"[site] (respond one xtwoy) (all one two) (tail two) (none) "
                                      "(bad {args[1:5]}) (dep one) (neg {args[-1]} {args.-1}) (keep {host} {args[0]})"}));
  // Entries follow the order of the tokens. The single token {args[1:5]} accounts for the first
  // two, and {args.0} is still replaced although it is logged as deprecated.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{
                                "Variadic placeholder {args[1:5]} indices are out of bounds, only 2 argument(s) exist",
                                "Variadic placeholder {args[1:5]} must be a token on its own",
                                "Placeholder {args.0} deprecated, use {args[0]} instead",
                                "Placeholder {args[-1]} index is out of bounds, only 2 argument(s) exist",
                                "Placeholder {args.-1} index is out of bounds, only 2 argument(s) exist",
                            }));
  const Captured& range = log.entries()[0];
  EXPECT_EQ(range.logger, "orvakfile");
  ASSERT_EQ(range.fields.size(), 2u);
  EXPECT_EQ(range.fields[0].key, "file");
  EXPECT_EQ(range.fields[0].s, Path("Orvakfile") + ":6");
  EXPECT_EQ(range.fields[1].key, "import_chain");
  EXPECT_EQ(range.fields[1].strings, (std::vector<std::string>{Path("Orvakfile") + ":12 (import s)"}));

  const Token& respond = (*blocks)[0].Segments[0][0];
  EXPECT_EQ(respond.Line, 2);
  EXPECT_EQ(respond.snippetName, "s");
  EXPECT_EQ(respond.Imports(), (std::vector<std::string>{Path("Orvakfile") + ":12 (import s)"}));
}

// {block} takes the whole body of the import's block. {blocks.first} takes what follows "first"
// without its outer braces, hence "a1 a2 inner { x }". An unknown name such as {blocks.absent}
// leaves nothing behind, so "none" keeps an empty pair of braces.
TEST_F(Imports, BlockPlaceholders) {
  auto blocks = ParseMain(
      "(wrap) {\n"
      "\tall {\n"
      "\t\t{block}\n"
      "\t}\n"
      "\tone {\n"
      "\t\t{blocks.first}\n"
      "\t}\n"
      "\tnone {\n"
      "\t\t{blocks.absent}\n"
      "\t}\n"
      "}\n"
      "site {\n"
      "\timport wrap {\n"
      "\t\tfirst a1 a2 {\n"
      "\t\t\tinner {\n"
      "\t\t\t\tx\n"
      "\t\t\t}\n"
      "\t\t}\n"
      "\t\tsecond z\n"
      "\t}\n"
      "\tafter\n"
      "}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{
                                   "[site] (all { first a1 a2 { inner { x } } second z }) (one { a1 a2 inner { x } }) "
                                   "(none { }) (after)"}));
  // The chain entry names the import's last token: the block's "}".
  EXPECT_EQ((*blocks)[0].Segments[0][0].Imports(),
            (std::vector<std::string>{Path("Orvakfile") + ":20 (import wrap)"}));

  // The inner "{" is the block's first line; its "}" ends the import.
  auto anonymous = ParseMain("(w) {\n}\ns {\n\timport w {\n\t\t{\n\t\t}\n\t}\n}");
  ASSERT_FALSE(anonymous.has_value());
  EXPECT_EQ(anonymous.error().message(), "anonymous blocks are not supported, at " + Path("Orvakfile") + ":6");
}

// The import of snips.conf replaces {args[0]} in the key "top {args[0]}" by "outer", but must
// leave the one inside the snippet body. That one waits for "import greet inner"; replacing it
// early would give "hello outer".
TEST_F(Imports, SnippetsInImportedFilesKeepTheirPlaceholders) {
  Write("snips.conf", "(greet) {\n\trespond \"hello {args[0]}\"\n}\ntop {args[0]} {\n}\n");
  auto blocks = ParseMain("import snips.conf outer\nsite {\n\timport greet inner\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{"[top outer]", "[site] (respond hello inner)"}));
  const Token& respond = (*blocks)[1].Segments[0][0];
  EXPECT_EQ(respond.File, Path("snips.conf"));
  // The chain grows in order: first the import that brought in the snippet's file, then the import
  // that used the snippet.
  EXPECT_EQ(respond.Imports(), (std::vector<std::string>{Path("Orvakfile") + ":1 (import)",
                                                         Path("Orvakfile") + ":3 (import greet)"}));
}

// An empty snippet adds no segment. Importing the same snippet twice from one block is repetition
// and not a cycle, so "x" appears twice.
TEST_F(Imports, EmptySnippetAndRepeatedImports) {
  auto blocks = ParseMain("(nothing) {\n}\n(one) {\n\tx\n}\ns {\n\timport nothing\n\timport one\n\timport one\n}");
  ASSERT_TRUE(blocks.has_value()) << blocks.error();
  EXPECT_EQ(Describe(*blocks), (std::vector<std::string>{"[s] (x) (x)"}));
}

// Exercises the graph directly, building a to b to c. An Error converts to true when it holds an
// error, so EXPECT_FALSE on addEdge means that the edge was accepted.
TEST(ImportGraph, EdgesAndCycles) {
  importGraph g;
  // Nodes have to be added before an edge can use them.
  EXPECT_EQ(g.addEdge("a", "b").message(), "one of the nodes does not exist");
  g.addNodes({"a", "b", "c"});
  EXPECT_TRUE(g.exists("a"));
  EXPECT_FALSE(g.addEdge("a", "b"));
  EXPECT_FALSE(g.addEdge("a", "b"));  // recorded once
  EXPECT_FALSE(g.addEdges("b", {"c"}));
  EXPECT_TRUE(g.areConnected("a", "b"));
  EXPECT_FALSE(g.areConnected("b", "a"));
  // Mind the argument order: the answer is true because a already reaches c through b, so it is
  // the edge from c to a that would close the cycle, as the refused addEdge("c", "a") confirms.
  EXPECT_TRUE(g.willCycle("a", "c"));
  EXPECT_FALSE(g.willCycle("c", "a"));
  EXPECT_EQ(g.addEdge("c", "a").message(), "a cycle of imports exists between c and a");
  // A first self-import is accepted; the next one closes the cycle.
  EXPECT_FALSE(g.addEdge("c", "c"));
  EXPECT_EQ(g.addEdge("c", "c").message(), "a cycle of imports exists between c and c");
  g.removeNodes({"c"});
  EXPECT_FALSE(g.exists("c"));
  EXPECT_TRUE(g.areConnected("b", "c"));  // edges stay
}

}  // namespace
}  // namespace orvak::orvakconfig::orvakfile
