// krv-workspace-documents: prepares and checks the workspace documents and
// the database bootstrap document for krv, which runs it from its own directory.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "documents/workspace_docs.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string cwd(4096, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    cwd.clear();
  } else {
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  }
  return krv::documents::WorkspaceDocumentsMain(args, std::cout, std::cerr, cwd,
                                                krv::documents::DialTCP);
}
