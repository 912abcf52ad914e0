// Build-time generator of krv's manual page and shell completion. Both are
// made from the usage text, the help tables and the route tables the running
// krv uses, so neither can fall behind the commands.
//
//   krv-clidoc bash OUTPUT
//   krv-clidoc zsh OUTPUT
//   krv-clidoc man INCLUDE VERSION DATE OUTPUT           (krv(1) from the usage text)
//   krv-clidoc page PROGRAM INCLUDE VERSION DATE OUTPUT  (a page from the include alone)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/dispatcher.h"
#include "cli/help.h"
#include "cli/usage.h"
#include "clidoc/completion.h"
#include "clidoc/help.h"
#include "clidoc/manpage.h"
#include "clidoc/usage.h"

namespace {

using krv::base::Error;
using krv::base::Result;
using krv::base::Status;

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return krv::base::Fail("cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) return krv::base::Fail("cannot read " + path);
  return text.str();
}

// Writes beside the target and renames, so a failed run leaves no partial output.
Status WriteFile(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) return krv::base::Fail("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return krv::base::Fail("cannot rename " + temporary + " to " + path);
  }
  return {};
}

Result<std::string> Completion(bool zsh) {
  Result<krv::clidoc::Usage> usage = krv::clidoc::ParseUsage(krv::cli::kUsage);
  if (!usage) return krv::base::Fail(usage.error());
  std::vector<krv::clidoc::CommandPath> routes;
  for (const krv::cli::RouteName& name : krv::cli::RouteNames()) {
    krv::clidoc::CommandPath path{name.command};
    if (!name.subcommand.empty()) path.push_back(name.subcommand);
    routes.push_back(std::move(path));
  }
  Result<krv::clidoc::CommandTree> tree =
      krv::clidoc::BuildTree(krv::clidoc::WithHelpForms(*usage, krv::cli::HelpTable()), routes);
  if (!tree) return krv::base::Fail(tree.error());
  return zsh ? krv::clidoc::RenderZsh(*tree) : krv::clidoc::RenderBash(*tree);
}

Result<std::string> Page(const std::string& program, const std::string& include,
                         const std::string& version, const std::string& date, bool with_usage) {
  Result<std::string> text = ReadFile(include);
  if (!text) return krv::base::Fail(text.error());
  Result<std::vector<krv::clidoc::ManSection>> sections = krv::clidoc::ParseInclude(*text);
  if (!sections) return krv::base::Fail(krv::base::Wrap(include, sections.error()));
  krv::clidoc::ManPage page{program, version, date, std::nullopt, std::move(*sections)};
  if (with_usage) {
    Result<krv::clidoc::Usage> usage = krv::clidoc::ParseUsage(krv::cli::kUsage);
    if (!usage) return krv::base::Fail(usage.error());
    page.usage = std::move(*usage);
    page.options = krv::clidoc::RenderManOptions(krv::cli::HelpTable());
  }
  return krv::clidoc::RenderManPage(page);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Result<std::string> text = krv::base::Fail("usage: krv-clidoc bash|zsh OUTPUT | man INCLUDE VERSION DATE OUTPUT"
                                             " | page PROGRAM INCLUDE VERSION DATE OUTPUT");
  if (args.size() == 2 && (args[0] == "bash" || args[0] == "zsh")) {
    text = Completion(args[0] == "zsh");
  } else if (args.size() == 5 && args[0] == "man") {
    text = Page("krv", args[1], args[2], args[3], true);
  } else if (args.size() == 6 && args[0] == "page") {
    text = Page(args[1], args[2], args[3], args[4], false);
  }
  if (!text) {
    std::cerr << "krv-clidoc: " << text.error().Message() << "\n";
    return 2;
  }
  if (Status written = WriteFile(args.back(), *text); !written) {
    std::cerr << "krv-clidoc: " << written.error().Message() << "\n";
    return 1;
  }
  return 0;
}
