/*
 * Tests how autostart_exec_line quotes a program path for a desktop entry's Exec key, and that
 * autostart_entry_text puts that line into an application entry. In the table, the path is wrapped
 * in double quotes. Quote, dollar, backquote and backslash get a backslash that is itself doubled,
 * and a percent sign is doubled.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

namespace vorlix::shell {
namespace {

TEST(Autostart, ExecLineQuotesThePathByTheDesktopEntryRules) {
  struct Case {
    std::string_view program;
    std::string_view exec;
  };
  const Case cases[] = {
      {"/usr/bin/vorlix-fichiers", R"("/usr/bin/vorlix-fichiers" --autostart)"},
      {"/opt/Vórlix Fichiers/bin", R"("/opt/Vórlix Fichiers/bin" --autostart)"},
      {R"(/a"b)", R"("/a\\"b" --autostart)"},
      {"/a$b`c", R"("/a\\$b\\`c" --autostart)"},
      {R"(/a\b)", R"("/a\\\\b" --autostart)"},
      {"/50%/x", R"("/50%%/x" --autostart)"},
      {"/a\nb", R"("/a\nb" --autostart)"},
  };
  // A newline in the path comes out as the two characters backslash and n.
  for (const Case& c : cases) EXPECT_EQ(autostart_exec_line(c.program), c.exec) << c.program;
  const std::string entry = autostart_entry_text("/usr/bin/vorlix-fichiers");
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
  EXPECT_NE(entry.find("\nExec=\"/usr/bin/vorlix-fichiers\" --autostart\n"), std::string::npos);
}

}  // namespace
}  // namespace vorlix::shell
