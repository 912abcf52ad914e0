/*
 * Turns the usage synopses and route paths into a tree of command nodes, then flattens that tree
 * into a lookup table written as a shell case statement. BuildTree parses each synopsis with
 * ParseForm, finds or creates its node through NodeAt, and merges options and positionals into it;
 * routes only add nodes. RenderBash and RenderZsh both emit the table and the shared walker
 * through RenderLookup. Each then appends an entry function that turns the walker's answer into
 * that shell's completion calls.
 */
#include "clidoc/completion.h"

#include <cstddef>
#include <utility>

#include "base/format.h"

namespace krv::clidoc {
namespace {

// A first sighting is stored as is. A value-taking option replaces a stored flag of the same name,
// and a flag replaces nothing. When both take literal words, the new words are appended in
// first-seen order without duplicates. Any other pair keeps the value stored first.
void MergeOption(std::map<std::string, Option>& options, const Option& option) {
  auto [it, inserted] = options.try_emplace(option.name, option);
  if (inserted) return;
  Option& have = it->second;
  if (!have.takes_value) {
    if (option.takes_value) have = option;
    return;
  }
  // "--source build" in one form and "--source pull" in another.
  if (option.takes_value && have.value.kind == ValueKind::Kind::kWords &&
      option.value.kind == ValueKind::Kind::kWords) {
    for (const std::string& word : option.value.words) {
      bool known = false;
      for (const std::string& w : have.value.words) known = known || w == word;
      if (!known) have.value.words.push_back(word);
    }
  }
}

// Creates missing nodes on the way through operator[], and an empty path yields the root. A
// rejected word fails the call after the nodes for the words before it were already made;
// BuildTree then discards the whole tree.
base::Result<CommandNode*> NodeAt(CommandNode& root, const std::vector<std::string>& path) {
  CommandNode* node = &root;
  for (const std::string& word : path) {
    if (!IsCommandWord(word)) {
      return base::Fail(base::Sprintf("command word %q is not a plain word", word));
    }
    node = &node->children[word];
  }
  return node;
}

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  return a + " " + b;
}

// The value column of the lookup table; "" for a flag.
std::string EncodeValue(const ValueKind& value) {
  // A word list is space-joined, so an empty list encodes as "", which the walker treats like a
  // flag.
  switch (value.kind) {
    case ValueKind::Kind::kNone:
      return "@none";
    case ValueKind::Kind::kFile:
      return "@file";
    case ValueKind::Kind::kNamed:
      return "@named " + value.pattern;
    case ValueKind::Kind::kSuffix:
      return "@suffix " + value.pattern;
    case ValueKind::Kind::kWords: {
      std::string out;
      for (const std::string& w : value.words) out = Join(out, w);
      return out;
    }
  }
  return "@none";
}

using Table = std::vector<std::pair<std::string, std::string>>;

// For the global map key_path is "*", giving keys such as "opt:*" and "val:* --installation". The
// opt: row is left out when the map is empty.
void AddOptions(Table& table, const std::string& key_path,
                const std::map<std::string, Option>& options) {
  std::string names;
  for (const auto& [name, option] : options) names = Join(names, name);
  if (!names.empty()) table.emplace_back("opt:" + key_path, names);
  for (const auto& [name, option] : options) {
    if (option.takes_value) table.emplace_back("val:" + key_path + " " + name, EncodeValue(option.value));
  }
}

// Recurses depth-first over the children in word order. The root's path is "", so its keys come
// out as "sub:", "opt:" and "pos: 0", the same strings the walker builds from an empty cmdpath. A
// kNone positional gets no row, so its lookup falls to the empty default.
void AddRows(Table& table, const std::string& path, const CommandNode& node) {
  std::string words;
  for (const auto& [word, child] : node.children) words = Join(words, word);
  if (!words.empty()) table.emplace_back("sub:" + path, words);
  AddOptions(table, path, node.options);
  for (std::size_t i = 0; i < node.positionals.size(); ++i) {
    if (node.positionals[i].kind == ValueKind::Kind::kNone) continue;
    table.emplace_back(base::Sprintf("pos:%s %d", path, i), EncodeValue(node.positionals[i]));
  }
  for (const auto& [word, child] : node.children) AddRows(table, Join(path, word), child);
}

// The walker, shared by bash and zsh: both run it unchanged.
constexpr const char kWalker[] = R"SH(
# The value completion of option $2 after command path $1; empty for a flag.
_krv_value()
{
    _krv_lookup "val:$1 $2"
    [[ -n $REPLY ]] || _krv_lookup "val:* $2"
}

# Walks the words typed before the current one: sets cmdpath to the command
# path, option to an option still waiting for its value and positional to the
# number of positional arguments seen.
_krv_walk()
{
    local word
    cmdpath='' option='' positional=0
    for word in "$@"; do
        if [[ -n $option ]]; then
            option=''
        elif [[ $word == -* ]]; then
            _krv_value "$cmdpath" "$word"
            [[ -z $REPLY ]] || option=$word
        else
            _krv_lookup "sub:$cmdpath"
            if ((positional == 0)) && [[ " $REPLY " == *" $word "* ]]; then
                cmdpath=${cmdpath:+$cmdpath }$word
            else
                positional=$((positional + 1))
            fi
        fi
    done
}

# Sets REPLY to what the current word $1 completes to after _krv_walk: words,
# or @file, @named NAME, @suffix SUFFIX, @none, or nothing.
_krv_offer()
{
    local options
    if [[ -n $option ]]; then
        _krv_value "$cmdpath" "$option"
    elif [[ $1 == -* ]]; then
        _krv_lookup "opt:$cmdpath"
        options=$REPLY
        _krv_lookup "opt:*"
        REPLY="$options $REPLY"
    else
        _krv_lookup "sub:$cmdpath"
        if ((positional > 0)) || [[ -z $REPLY ]]; then
            _krv_lookup "pos:$cmdpath $positional"
        fi
    fi
}
)SH";

// Completes the words between the program name and the cursor. For @named and @suffix it keeps,
// from compgen -f, directories so the user can descend, files whose last component equals NAME,
// and paths ending in SUFFIX. Word lists are filtered by the typed prefix through compgen -W. It
// always returns 0.
constexpr const char kBashEntry[] = R"BASH(
_krv()
{
    local cur=${COMP_WORDS[COMP_CWORD]} cmdpath option positional REPLY want f
    COMPREPLY=()
    _krv_walk "${COMP_WORDS[@]:1:COMP_CWORD-1}"
    _krv_offer "$cur"
    case $REPLY in
        '' | @none) ;;
        @file)
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            ;;
        '@named '* | '@suffix '*)
            compopt -o filenames 2>/dev/null
            want=${REPLY#* }
            while IFS= read -r f; do
                if [[ -d $f ]] ||
                    { [[ $REPLY == @named* ]] && [[ ${f##*/} == "$want" ]]; } ||
                    { [[ $REPLY == @suffix* ]] && [[ $f == *"$want" ]]; }; then
                    COMPREPLY+=("$f")
                fi
            done < <(compgen -f -- "$cur")
            ;;
        *)
            mapfile -t COMPREPLY < <(compgen -W "$REPLY" -- "$cur")
            ;;
    esac
    return 0
}
complete -F _krv krv
)BASH";

// Uses zsh's 1-based words, where words[1] is the program and CURRENT is the word under
// completion. NAME becomes a _files glob and SUFFIX is prefixed with *. Word lists are split on
// spaces by ${=REPLY}, and an empty or @none reply returns 1. The closing _krv "$@" runs the
// function when the file is loaded as the completion function.
constexpr const char kZshEntry[] = R"ZSH(
_krv()
{
    emulate -L zsh
    local cmdpath option positional REPLY
    _krv_walk "${(@)words[2,CURRENT-1]}"
    _krv_offer "${words[CURRENT]}"
    case $REPLY in
        '' | @none) return 1 ;;
        @file) _files ;;
        '@named '*) _files -g "${REPLY#* }" ;;
        '@suffix '*) _files -g "*${REPLY#* }" ;;
        *) compadd -- ${=REPLY} ;;
    esac
}

_krv "$@"
)ZSH";

// The lookup table as a shell function that both bash and zsh read.
std::string RenderLookup(const CommandTree& tree) {
  Table table;
  AddRows(table, "", tree.root);
  // Global options come after every command row, under the path *.
  AddOptions(table, "*", tree.global);
  std::string out =
      "# Generated at build time from the usage text and the command table of krv.\n"
      "\n"
      "# Sets REPLY to the entry of key $1: sub:PATH lists subcommands, opt:PATH\n"
      "# options, val:PATH OPTION and pos:PATH INDEX what a value completes to\n"
      "# (words, or @file, @named NAME, @suffix SUFFIX, @none); PATH * is global.\n"
      "_krv_lookup()\n"
      "{\n"
      "    case $1 in\n";
  // Each key and value goes between single quotes as it stands, so the arm for "opt:*" matches
  // that literal text instead of acting as a glob.
  for (const auto& [key, value] : table) {
    out += "        '" + key + "') REPLY='" + value + "' ;;\n";
  }
  out +=
      "        *) REPLY='' ;;\n"
      "    esac\n"
      "}\n";
  return out + kWalker;
}

}  // namespace

base::Result<CommandTree> BuildTree(const Usage& usage, const std::vector<CommandPath>& routes) {
  CommandTree tree;
  base::Result<Form> global = ParseForm(usage.synopsis);
  if (!global) return base::Fail(base::Wrap("usage synopsis", global.error()));
  for (const Option& option : global->options) MergeOption(tree.global, option);
  // A lone --help prints the usage text.
  MergeOption(tree.root.options, Option{"--help", false, {}});
  for (const UsageEntry& entry : usage.entries) {
    base::Result<Form> form = ParseForm(entry.synopsis);
    if (!form) return base::Fail(form.error());
    base::Result<CommandNode*> node = NodeAt(tree.root, form->words);
    if (!node) return base::Fail(node.error());
    for (const Option& option : form->options) MergeOption((*node)->options, option);
    std::vector<ValueKind>& positionals = (*node)->positionals;
    // Only positionals past the stored count are appended, so the first form that reaches index i
    // fixes its kind. For example, with one stored, a form with three adds its second and third.
    for (std::size_t i = positionals.size(); i < form->positionals.size(); ++i) {
      positionals.push_back(form->positionals[i]);
    }
  }
  // Routes only make sure their nodes exist, so a command the usage text lacks completes by name
  // but offers no options or positionals.
  for (const CommandPath& path : routes) {
    // Hidden commands (_auth-storage) are for programs, not for operators.
    if (!path.empty() && path[0].starts_with("_")) continue;
    base::Result<CommandNode*> node = NodeAt(tree.root, path);
    if (!node) return base::Fail(node.error());
  }
  return tree;
}

std::string RenderBash(const CommandTree& tree) {
  return "# bash completion for krv                                 -*- shell-script -*-\n" +
         RenderLookup(tree) + kBashEntry + "\n# ex: filetype=sh\n";
}

// #compdef krv on the first line is what binds this file to krv in zsh's completion system.
std::string RenderZsh(const CommandTree& tree) {
  return "#compdef krv\n# zsh completion for krv\n" + RenderLookup(tree) + kZshEntry;
}

}  // namespace krv::clidoc
