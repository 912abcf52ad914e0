#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "clidoc/usage.h"

namespace krv::clidoc {

// What completes after one command path ("", "pi", "pi maintenance").
struct CommandNode {
  std::map<std::string, CommandNode> children;  // subcommand words
  std::map<std::string, Option> options;
  std::vector<ValueKind> positionals;
};

struct CommandTree {
  CommandNode root;                     // the commands, and options valid anywhere
  std::map<std::string, Option> global;
};

// A command path the usage text may not show yet, such as a new route table row.
using CommandPath = std::vector<std::string>;

// Builds the tree from the usage text's global synopsis and entries and the
// given command paths. Forms of one path are merged: the union of their
// options, and of the literal values an option takes in each. Hidden commands,
// whose word begins with "_", are left out.
base::Result<CommandTree> BuildTree(const Usage& usage, const std::vector<CommandPath>& routes);

// A bash completion script for krv: a generated lookup table and a fixed
// function that walks the words typed so far through it. The table holds only
// the plain words that BuildTree accepted, so nothing in it is read as shell.
std::string RenderBash(const CommandTree& tree);

// The same for zsh (vendor-completions/_krv): the same table and walker, with
// zsh's own way of offering words and files.
std::string RenderZsh(const CommandTree& tree);

}  // namespace krv::clidoc
