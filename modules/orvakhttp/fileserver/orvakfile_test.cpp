#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/orvakhttp/fileserver/fileserver.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::fileserver {
namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

// The files a site was read from join the hide list, unless a pattern
// already hides them; names without a directory are made relative to the
// working directory.
TEST(FileServerOrvakfileTest, HidesSiteConfigFiles) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> hide;
    std::vector<std::string> want;
  } cases[] = {
      {{"Orvakfile"}, {}, {"./Orvakfile"}},
      {{"Orvakfile"}, {"Orvakfile"}, {"Orvakfile"}},
      {{"sites/../Orvakfile", "/etc/orvak/./main.conf"}, {".git"}, {".git", "/etc/orvak/main.conf", "./Orvakfile"}},
      {{"conf//site.orvak", "Orvakfile"}, {"*.orvak"}, {"*.orvak", "./Orvakfile"}},
      {{"conf/a/../site"}, {}, {"conf/site"}},
  };
  for (const Case& c : cases) {
    orvakconfig::orvakfile::ServerBlock block;
    orvakconfig::orvakfile::Segment seg;
    for (const std::string& f : c.files) {
      orvakconfig::orvakfile::Token t;
      t.File = f;
      t.Line = 1;
      t.Text = "file_server";
      seg.push_back(t);
    }
    block.Segments.push_back(seg);
    hc::Helper h = hc::NewHelper(std::make_shared<orvakconfig::orvakfile::Dispenser>());
    h.parentBlock = &block;

    FileServer fsrv;
    fsrv.Hide = c.hide;
    EXPECT_FALSE(fsrv.FinalizeUnmarshalOrvakfile(h));
    EXPECT_EQ(fsrv.Hide, c.want) << c.files.front();
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::fileserver
