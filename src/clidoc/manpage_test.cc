/*
 * Tests escaping, include parsing and page rendering, using the real usage text and the packaged
 * include files. The rendering tests check that every usage entry appears in order under COMMANDS
 * before the included sections, that a header field able to break out of its quotes is refused,
 * and that each packaged page passes groff with all warnings on and nothing printed.
 */
#include "clidoc/manpage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/usage.h"

namespace krv::clidoc {
namespace {

// Paths are joined onto KRV_SOURCE_DIR; a file that cannot be opened gives empty text, which
// ParseInclude refuses for lacking NAME.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(KRV_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RoffEscape, EscapesOptionDashesBackslashesAndControlLines) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"start [--build]", "start [\\-\\-build]"},
      {"--complete|--configure-only", "\\-\\-complete|\\-\\-configure-only"},
      {"non-mutating current-checkout", "non-mutating current-checkout"},
      {"-h", "\\-h"},
      {".krv/x", "\\&.krv/x"},
      {"'quoted", "\\&'quoted"},
      {"a\\b", "a\\eb"},
  };
  // The input is streamed into the failure message so the report names the failing case.
  for (const Case& c : cases) EXPECT_EQ(RoffEscape(c.in), c.out) << c.in;
}

TEST(ParseInclude, ReadsSectionsAndRefusesMalformedFiles) {
  // A leading roff comment and a blank line are accepted before [NAME]; the EXIT STATUS body keeps
  // its roff lines and final newline.
  base::Result<std::vector<ManSection>> sections =
      ParseInclude(".\\\" comment\n\n[NAME]\nkrv \\- tool\n[EXIT STATUS]\n.TP\n.B 0\nok\n");
  ASSERT_TRUE(sections) << sections.error().Message();
  ASSERT_EQ(sections->size(), 2u);
  EXPECT_EQ((*sections)[1].title, "EXIT STATUS");
  EXPECT_EQ((*sections)[1].body, ".TP\n.B 0\nok\n");

  // Three refusals: text before the first section, a repeated NAME, and a file with no NAME.
  EXPECT_FALSE(ParseInclude("stray\n[NAME]\nx\n"));
  EXPECT_FALSE(ParseInclude("[NAME]\nx\n[NAME]\ny\n"));
  EXPECT_FALSE(ParseInclude("[FILES]\nx\n"));
}

TEST(RenderManPage, ListsEveryUsageEntryInOrderBeforeTheIncludedSections) {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  ASSERT_TRUE(usage);
  base::Result<std::vector<ManSection>> sections =
      ParseInclude("[NAME]\nkrv \\- tool\n[DESCRIPTION]\nMore.\n[FILES]\nfiles\n");
  ASSERT_TRUE(sections);
  // Aggregate initialisation leaves options empty, so the page holds only the usage text and the
  // included sections.
  base::Result<std::string> page = RenderManPage({"krv", "0.1.0", "2026-01-02", *usage, *sections});
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_TRUE(page->contains(".TH KRV 1 \"2026-01-02\" \"krv 0.1.0\" \"User Commands\"\n"));
  std::size_t at = page->find(".SH COMMANDS\n");
  ASSERT_NE(at, std::string::npos);
  for (const UsageEntry& entry : usage->entries) {
    // Each search starts where the previous entry was found, so the loop proves the entries appear
    // in usage order, and at ends on the last entry.
    at = page->find(".TP\n\\fB" + RoffEscape(entry.synopsis) + "\\fR\n", at);
    ASSERT_NE(at, std::string::npos) << entry.synopsis;
  }
  EXPECT_LT(page->find(".SH NAME"), page->find(".SH SYNOPSIS"));
  // The usage introduction comes before the included DESCRIPTION text, which comes before
  // COMMANDS, so the included body was merged into the generated section.
  EXPECT_LT(page->find("descriptor in the current project tree."), page->find("More."));
  EXPECT_LT(page->find("More."), page->find(".SH COMMANDS"));
  // FILES, an included section, must come after the last command entry.
  EXPECT_GT(page->find(".SH FILES"), at);

  // Header fields are quoted roff arguments: nothing may escape them.
  EXPECT_FALSE(RenderManPage({"krv", "1\" .so /etc/passwd", "2026-01-02", *usage, *sections}));
}

// The page as packaged renders without a single groff warning.
TEST(RenderManPage, PackagedPagesRenderCleanly) {
  base::Result<Usage> usage = ParseUsage(cli::kUsage);
  ASSERT_TRUE(usage);
  for (const char* include : {"packaging/krv.1.include", "packaging/krv-workspace-documents.1.include"}) {
    base::Result<std::vector<ManSection>> sections = ParseInclude(ReadSource(include));
    ASSERT_TRUE(sections) << include << ": " << sections.error().Message();
    // Only the main page gets the usage text; the other page is rendered from its include file
    // alone.
    const bool main_page = std::string(include) == "packaging/krv.1.include";
    base::Result<std::string> page = RenderManPage(
        {main_page ? "krv" : "krv-workspace-documents", "0.1.0", "2026-01-02",
         main_page ? std::optional<Usage>(*usage) : std::nullopt, *sections});
    ASSERT_TRUE(page);
    // The process id keeps test runs that overlap from writing the same file.
    const std::string path = ::testing::TempDir() + "krv-page-" + std::to_string(::getpid()) + ".1";
    std::ofstream(path) << *page;
    // -ww turns on all warnings and -z discards the formatted output, so anything read from the
    // pipe is a diagnostic; 2>&1 sends stderr into the pipe.
    const std::string command = "groff -man -Tutf8 -ww -z " + path + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string warnings;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) warnings += buffer;
    // pclose yields groff's exit status, which must be zero as well as the output being empty.
    EXPECT_EQ(::pclose(pipe), 0);
    std::remove(path.c_str());
    EXPECT_EQ(warnings, "") << include;
  }
}

}  // namespace
}  // namespace krv::clidoc
