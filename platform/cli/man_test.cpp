/*
 * Checks the page generator from three sides: which files GenManTree leaves in a directory, the
 * roff text ManPage returns, and what the installed man program makes of it. The tests work on a
 * fresh SampleTree and the fixed kHeader, so file names end in ".8" and the date does not depend
 * on the clock.
 */
#include "platform/cli/man.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/cli/sample_tree_test.h"

namespace orvak::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using clitest::ReadText;
using clitest::SampleTree;

const ManHeader kHeader{.title = "Orvak", .section = "8", .date = "Jan 2030", .source = "", .manual = ""};

std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> out;
  // Directory order is unspecified, so callers must not rely on the order of the result.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

TEST(ManTest, OnePagePerAvailableCommand) {
  auto root = SampleTree();
  clitest::TempDir tmp;
  const fs::path& dir = tmp.path();
  // With the umask cleared, the mode passed to open arrives unchanged and can be compared with
  // 0666 exactly. The old mask is put back before the first assertion, which could leave the test
  // early.
  mode_t old = umask(0);
  Error e = GenManTree(*root, kHeader, dir);
  umask(old);
  ASSERT_FALSE(e) << e.message();
  // The hidden "secret" and the deprecated "legacy" have no page.
  EXPECT_THAT(Files(dir), UnorderedElementsAre("orvak.8", "orvak-run.8", "orvak-storage.8", "orvak-storage-export.8",
                                               "orvak-storage-import.8", "orvak-completion.8"));
  struct stat st;
  ASSERT_EQ(stat((dir / "orvak-run.8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(ManTest, SubCommandPagesComeBeforeTheirParent) {
  auto root = SampleTree();
  clitest::TempDir tmp;
  const fs::path& dir = tmp.path();
  // Opening a directory for writing fails, even for a privileged user. The pages of export and
  // import then prove that the children came first, and the missing orvak.8 that the error stopped
  // the walk.
  fs::create_directory(dir / "orvak-storage.8");  // writing the storage page fails
  Error e = GenManTree(*root, kHeader, dir);
  EXPECT_THAT(e.message(), HasSubstr("orvak-storage.8"));
  EXPECT_TRUE(fs::exists(dir / "orvak-storage-export.8"));
  EXPECT_TRUE(fs::exists(dir / "orvak-storage-import.8"));
  EXPECT_FALSE(fs::exists(dir / "orvak.8"));
}

TEST(ManTest, PageSectionsAndEscaping) {
  auto root = SampleTree();
  std::string page = ManPage(*root, kHeader);
  // Empty header fields must still appear as "", since .TH tells its arguments apart by position.
  EXPECT_THAT(page, HasSubstr(".TH \"Orvak\" \"8\" \"Jan 2030\" \"\" \"\"\n"));
  EXPECT_THAT(page, HasSubstr(".SH NAME\norvak \\- An extensible server\n"));
  // The root has no run hook, so the "[command]" form is the only synopsis line.
  EXPECT_THAT(page, HasSubstr(".SH SYNOPSIS\n.PP\n\\fBorvak [command]\\fR\n"));
  // Control characters at the start of a line and backslashes are neutralised.
  EXPECT_THAT(page, HasSubstr("\n\\&.dotted line, 'quoted line and a back\\eslash stay literal.\n"));
  // Every hyphen is a minus, so commands copied from the page work.
  // An indented line keeps a line of its own.
  EXPECT_THAT(page, HasSubstr("stay literal.\n.br\n  $ orvak run \\-\\-config orvak.json\n.PP\n"));
  EXPECT_THAT(page, HasSubstr("orvak.json\n.PP\nA last paragraph"));
  // The long text has two blank lines in a row, which must collapse into one break.
  EXPECT_THAT(page, Not(HasSubstr(".PP\n.PP")));
  EXPECT_THAT(page, HasSubstr(".SH EXAMPLE\n.PP\n.RS\n.nf\n  $ orvak run\n  $ orvak stop\n.fi\n.RE\n"));
  // Expected in name order, although the tree adds run first and completion last.
  EXPECT_THAT(page, HasSubstr(".SH SEE ALSO\n.PP\n\\fBorvak\\-completion(8)\\fR,\n\\fBorvak\\-run(8)\\fR,\n"
                              "\\fBorvak\\-storage(8)\\fR\n"));

  std::string run = ManPage(*root->Find({"run"}, nullptr), kHeader);
  EXPECT_THAT(run, HasSubstr(".SH SYNOPSIS\n.PP\n\\fBorvak run [\\-\\-config <path>] [\\-\\-watch] [flags]\\fR\n"));
  EXPECT_THAT(run, HasSubstr(".SH OPTIONS\n.TP\n\\fB\\-c\\fR, \\fB\\-\\-config\\fR \\fIstring\\fR\nConfiguration file\n"));
  EXPECT_THAT(run, HasSubstr(".TP\n\\fB\\-\\-envfile\\fR \\fIstrings\\fR\n"));
  // A boolean flag shows no type word, and its default of false is not mentioned.
  EXPECT_THAT(run, HasSubstr(".TP\n\\fB\\-w\\fR, \\fB\\-\\-watch\\fR\nWatch the file: reload \\e on change\n"));
  EXPECT_THAT(run, HasSubstr(".SH SEE ALSO\n.PP\n\\fBorvak(8)\\fR\n"));
  // The sample tree's own code defines no flag on the root for run to inherit.
  EXPECT_THAT(run, Not(HasSubstr("INHERITED")));
}

TEST(ManTest, ManRendersEveryPageWithoutWarnings) {
  if (!clitest::HaveProgram("man")) GTEST_SKIP() << "man is not installed";
  auto root = SampleTree();
  clitest::TempDir tmp;
  const fs::path& dir = tmp.path();
  ASSERT_FALSE(GenManTree(*root, kHeader, dir));
  // Files returns a finished list before the loop starts, so stderr.txt, created inside it, is not
  // taken for a page.
  for (const std::string& f : Files(dir)) {
    fs::path err = dir / "stderr.txt";
    clitest::Run r = clitest::RunCommand("MANWIDTH=80 man --warnings -l '" + (dir / f).string() + "' 2>'" +
                                             err.string() + "'",
                                         false);
    EXPECT_EQ(r.status, 0) << f;
    EXPECT_EQ(ReadText(err), "") << f;
    // Cuts the two characters of ".8": "orvak-run.8" leaves "orvak-run", which the rendered page
    // must show with a plain hyphen.
    std::string name = f.substr(0, f.size() - 2);
    EXPECT_THAT(r.out, HasSubstr(name)) << f;
    fs::remove(err);
  }
  // The width of 80 leaves the expected 57-character line room to stay unbroken. Here the text
  // must read as it did before escaping.
  clitest::Run r = clitest::RunCommand("MANWIDTH=80 man -l '" + (dir / "orvak.8").string() + "'", false);
  EXPECT_THAT(r.out, HasSubstr(".dotted line, 'quoted line and a back\\slash stay literal."));
  EXPECT_THAT(r.out, HasSubstr("--help"));
  EXPECT_THAT(r.out, HasSubstr("A last paragraph with -dashes-."));
}

}  // namespace
}  // namespace orvak::cli
