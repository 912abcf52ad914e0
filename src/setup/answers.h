#pragma once

// The setup command line, and the answers the generated installation files
// are made from: options, KRV_SETUP_ variables, defaults and prompts.

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/error.h"

namespace krv::setup {

// What the operator asked for; every string is empty when not given.
struct Request {
  std::string ProjectRoot;
  std::string InstallationID;
  std::string Profile;
  bool Complete = false;
  bool ConfigureOnly = false;
  bool NonInteractive = false;
  std::string ShellMode;
  std::string ShellDefaultLocale;
  std::string ShellAdapter;
  std::string WorkspaceRemote;
  std::string WorkspaceBranch;
  std::string WorkspaceAccess;
  std::string DWHRestURL;
  std::string LLMURL;
  std::string SecretsFile;
  std::string PiAuthFile;
  std::string GitCredentialsFile;
  std::string GitCAFile;
  std::string GitSSHKeyFile;
  std::string GitKnownHostsFile;
  std::string AuthMode;
  std::string AuthPublicURL;
  std::string AuthAdminUser;
  std::string AuthAdminDisplayName;
  std::string AuthPasswordFile;
  std::string AuthIssuer;
  std::string AuthClientID;
  std::string AuthAuthentikBaseURL;
  std::string AuthUserGroup;
  std::string AuthAdminGroup;
  bool CreateSecretTemplates = false;
};

// The values the descriptor, environment file and secret files are made from.
struct Answers {
  std::string ShellMode;
  std::string ShellDefaultLocale;
  std::string ShellAdapter;
  std::string InstallationID;
  std::string Profile;
  std::string WorkspaceRemote;
  std::string WorkspaceBranch;
  std::string WorkspaceAccess;
  std::string DWHRestURL;
  std::string LLMURL;
  std::string SecretsFile;
  std::string PiAuthFile;
  std::string GitCredentialsFile;
  std::string GitCAFile;
  std::string GitSSHKeyFile;
  std::string GitKnownHostsFile;
  bool Complete = false;
  bool CreateSecretTemplates = false;
  bool operator==(const Answers&) const = default;
};

// Reads one variable of the process environment.
using Getenv = std::function<std::optional<std::string>(const std::string&)>;

// Parses the words after "setup". Option values are kept as given; the
// KRV_SETUP_ fallbacks are applied when the answers are collected.
base::Result<Request> ParseArgs(const std::vector<std::string>& args);

// The installation ID that a --installation descriptor path names: it must be
// <project root>/deploy/<id>/korvane-installation.yaml.
base::Result<std::string> InstallationIDFromPath(const std::string& project_root,
                                                 const std::string& descriptor_path);

// "ssh" for remotes that begin "git@" or "ssh://", else "https".
std::string AccessForRemote(std::string_view remote);

// <project root>/deploy/<id>/secrets
std::string SecretsDirectory(const std::string& project_root, const std::string& installation_id);

// The secret files of the answers, in order: the bundle, the Pi credentials,
// then the two Git files of the chosen access.
std::vector<std::string> SecretFiles(const Answers& answers);

// Files the interactive flow asks about; returns the sorted missing secret
// files or an inspection error (see files.h).
using MissingSecretFilesFunc = std::function<base::Result<std::vector<std::string>>(const Answers&)>;

// Fills the answers from the request, the environment and defaults, prompting
// on in/out unless the request is non-interactive. A non-interactive run
// names every missing and invalid answer at once. With ask_again (a person at
// a terminal), each prompted answer is checked as it is given; a refused one
// is named there as "krv: <problem>" and the question is asked again.
base::Result<Answers> CollectAnswers(std::istream& in, std::ostream& out,
                                     const std::string& project_root, const Request& request,
                                     const Getenv& getenv, const MissingSecretFilesFunc& missing,
                                     std::ostream* ask_again = nullptr);

// Writes "label [default]: " and reads one line; the default when blank.
base::Result<std::string> Prompt(std::istream& in, std::ostream& out, const std::string& label,
                                 const std::string& fallback);

// Checks every answer before anything is written, with the messages the
// descriptor loader uses for the workspace repository.
base::Status ValidateAnswers(const Answers& answers);

// Every problem ValidateAnswers would name, in its order. With skip_missing,
// empty answers are left to the check for missing ones.
std::vector<base::Error> AnswerProblems(const Answers& answers, bool skip_missing);

// An optional http(s) endpoint without user information, query or fragment.
base::Status ValidateServiceEndpoint(std::string_view name, const std::string& url);

using base::TrimSpace;

// Whether text is printable UTF-8: no control characters (C0, DEL, C1), no
// line or paragraph separators, no byte-order mark, no invalid sequences.
bool PrintableText(std::string_view text);

}  // namespace krv::setup
