/*
 * Turns setup options, KRV_SETUP_* environment variables and terminal answers into a checked
 * Answers record for one installation. ParseArgs fills a Request from the option tables.
 * CollectAnswers merges that Request with the variables through AnswersFromRequest and applies
 * defaults. It then either demands the required answers (non-interactive) or asks for each answer
 * through Prompt, testing it against AnswerProblems. AnswerProblems holds the shared rules:
 * printable text, ID and profile shape, repository fields, endpoint URLs and absolute canonical
 * paths. ValidateAnswers applies those rules strictly and excuses no missing answer.
 */
#include "setup/answers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <istream>
#include <ostream>
#include <utility>

#include "base/format.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "config/shell.h"
#include "config/url.h"
#include "safeio/files.h"

namespace krv::setup {
namespace {

// Cap on characters read for one prompt line. Prompt keeps a line of up to this many characters,
// but once a further character arrives it drops the whole line.
constexpr std::size_t kMaxPromptLine = 65536;
// Longest accepted answer; paths and URLs are far shorter in practice.
constexpr std::size_t kMaxAnswerBytes = 4096;
// Fallback offered at the repository URL prompt when no remote is known yet. Accepting it with
// Enter still runs it through the repository check like a typed answer.
constexpr const char* kExampleRemote = "https://git.example.invalid/korvane/workspaces.git";

// The unsigned char cast keeps std::tolower defined for bytes above 0x7F, which would otherwise be
// negative chars. Only ASCII letters change, byte by byte.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The string options, their request fields and their fallback variables.
struct ValueOption {
  const char* name;
  // Pointer to the Request string member that ParseArgs fills for this option.
  std::string Request::*field;
  const char* variable;  // nullptr: no fallback
};

// ParseArgs matches arguments against these names exactly, so a joined form such as
// "--profile=server" is an unknown option. Each option takes the next argument as its value.
constexpr ValueOption kValueOptions[] = {
    {"--installation-id", &Request::InstallationID, "KRV_SETUP_INSTALLATION_ID"},
    {"--profile", &Request::Profile, "KRV_SETUP_PROFILE"},
    {"--shell-mode", &Request::ShellMode, "KRV_SETUP_SHELL_MODE"},
    {"--shell-default-locale", &Request::ShellDefaultLocale, "KRV_SETUP_SHELL_DEFAULT_LOCALE"},
    {"--shell-adapter", &Request::ShellAdapter, "KRV_SETUP_SHELL_ADAPTER"},
    {"--workspace-remote", &Request::WorkspaceRemote, "KRV_SETUP_WORKSPACE_REMOTE"},
    {"--workspace-branch", &Request::WorkspaceBranch, "KRV_SETUP_WORKSPACE_BRANCH"},
    {"--workspace-access", &Request::WorkspaceAccess, "KRV_SETUP_WORKSPACE_ACCESS"},
    {"--dwh-rest-url", &Request::DWHRestURL, "KRV_SETUP_DWH_REST_URL"},
    {"--llm-url", &Request::LLMURL, "KRV_SETUP_LLM_URL"},
    {"--secrets-file", &Request::SecretsFile, "KRV_SETUP_SECRETS_FILE"},
    {"--pi-auth-file", &Request::PiAuthFile, "KRV_SETUP_PI_AUTH_FILE"},
    {"--git-credentials-file", &Request::GitCredentialsFile, "KRV_SETUP_GIT_CREDENTIALS_FILE"},
    {"--git-ca-file", &Request::GitCAFile, "KRV_SETUP_GIT_CA_FILE"},
    {"--git-ssh-key-file", &Request::GitSSHKeyFile, "KRV_SETUP_GIT_SSH_KEY_FILE"},
    {"--git-known-hosts-file", &Request::GitKnownHostsFile, "KRV_SETUP_GIT_KNOWN_HOSTS_FILE"},
    {"--auth-mode", &Request::AuthMode, nullptr},
    {"--auth-public-url", &Request::AuthPublicURL, nullptr},
    {"--auth-admin-user", &Request::AuthAdminUser, nullptr},
    {"--auth-admin-display-name", &Request::AuthAdminDisplayName, nullptr},
    {"--auth-password-file", &Request::AuthPasswordFile, nullptr},
    {"--auth-issuer", &Request::AuthIssuer, nullptr},
    {"--auth-client-id", &Request::AuthClientID, nullptr},
    {"--auth-authentik-base-url", &Request::AuthAuthentikBaseURL, nullptr},
    {"--auth-user-group", &Request::AuthUserGroup, nullptr},
    {"--auth-admin-group", &Request::AuthAdminGroup, nullptr},
};

// A valueless option that sets one Request bool to true.
struct FlagOption {
  const char* name;
  bool Request::*field;
};

// Each flag may appear once. ParseArgs reports a repeat as an error instead of ignoring it.
constexpr FlagOption kFlags[] = {
    {"--complete", &Request::Complete},
    {"--configure-only", &Request::ConfigureOnly},
    {"--non-interactive", &Request::NonInteractive},
    {"--create-secret-templates", &Request::CreateSecretTemplates},
};

// The answer fields that have a fallback variable, with their request fields.
struct AnswerField {
  // Destination member in Answers.
  std::string Answers::*answer;
  // Source member in Request, read first. The variable is consulted only when this member is
  // blank.
  std::string Request::*request;
  const char* variable;
};

// The shell, workspace, endpoint and file fields, with nothing for the auth options.
// AnswersFromRequest copies only these members, so auth values stay on the Request.
constexpr AnswerField kAnswerFields[] = {
    {&Answers::InstallationID, &Request::InstallationID, "KRV_SETUP_INSTALLATION_ID"},
    {&Answers::Profile, &Request::Profile, "KRV_SETUP_PROFILE"},
    {&Answers::ShellMode, &Request::ShellMode, "KRV_SETUP_SHELL_MODE"},
    {&Answers::ShellDefaultLocale, &Request::ShellDefaultLocale, "KRV_SETUP_SHELL_DEFAULT_LOCALE"},
    {&Answers::ShellAdapter, &Request::ShellAdapter, "KRV_SETUP_SHELL_ADAPTER"},
    {&Answers::WorkspaceRemote, &Request::WorkspaceRemote, "KRV_SETUP_WORKSPACE_REMOTE"},
    {&Answers::WorkspaceBranch, &Request::WorkspaceBranch, "KRV_SETUP_WORKSPACE_BRANCH"},
    {&Answers::WorkspaceAccess, &Request::WorkspaceAccess, "KRV_SETUP_WORKSPACE_ACCESS"},
    {&Answers::DWHRestURL, &Request::DWHRestURL, "KRV_SETUP_DWH_REST_URL"},
    {&Answers::LLMURL, &Request::LLMURL, "KRV_SETUP_LLM_URL"},
    {&Answers::SecretsFile, &Request::SecretsFile, "KRV_SETUP_SECRETS_FILE"},
    {&Answers::PiAuthFile, &Request::PiAuthFile, "KRV_SETUP_PI_AUTH_FILE"},
    {&Answers::GitCredentialsFile, &Request::GitCredentialsFile, "KRV_SETUP_GIT_CREDENTIALS_FILE"},
    {&Answers::GitCAFile, &Request::GitCAFile, "KRV_SETUP_GIT_CA_FILE"},
    {&Answers::GitSSHKeyFile, &Request::GitSSHKeyFile, "KRV_SETUP_GIT_SSH_KEY_FILE"},
    {&Answers::GitKnownHostsFile, &Request::GitKnownHostsFile, "KRV_SETUP_GIT_KNOWN_HOSTS_FILE"},
};

// The option value wins over the variable. A value of only spaces counts as empty, so the variable
// is used then. Both sources are trimmed. An empty getenv function disables the fallback, leaving
// unset fields empty.
Answers AnswersFromRequest(const Request& request, const Getenv& getenv) {
  Answers answers;
  for (const AnswerField& field : kAnswerFields) {
    std::string value = TrimSpace(request.*field.request);
    if (value.empty() && getenv) {
      if (auto variable = getenv(field.variable)) value = TrimSpace(*variable);
    }
    answers.*field.answer = std::move(value);
  }
  // The only flag carried over here. CollectAnswers sets Complete itself.
  answers.CreateSecretTemplates = request.CreateSecretTemplates;
  return answers;
}

// Fills only empty fields, so explicit paths survive. Any access other than exactly "ssh",
// including empty, gets the credentials and CA pair. Example: secrets "/p/deploy/local/secrets"
// with ssh gives GitSSHKeyFile "/p/deploy/local/secrets/workspace-git-key".
void DefaultGitFiles(Answers& answers, const std::string& secrets) {
  auto fill = [](std::string& field, const std::string& path) {
    if (field.empty()) field = path;
  };
  // Only the pair for the chosen access is filled; the other pair keeps whatever it held.
  if (answers.WorkspaceAccess == "ssh") {
    fill(answers.GitSSHKeyFile, secrets + "/workspace-git-key");
    fill(answers.GitKnownHostsFile, secrets + "/workspace-git-known-hosts");
  } else {
    fill(answers.GitCredentialsFile, secrets + "/workspace-git-credentials");
    fill(answers.GitCAFile, secrets + "/workspace-git-ca.pem");
  }
}

// Presence is tested on trimmed values. The Git file pair is required only for an access of
// exactly ssh or https. Any other access value is left for AnswerProblems to report. Each problem
// is joined into one failure.
base::Status RequireNonInteractiveAnswers(const Answers& answers) {
  std::vector<std::pair<const std::string*, const char*>> required = {
      {&answers.WorkspaceRemote, "KRV_SETUP_WORKSPACE_REMOTE"},
      {&answers.WorkspaceBranch, "KRV_SETUP_WORKSPACE_BRANCH"},
      {&answers.WorkspaceAccess, "KRV_SETUP_WORKSPACE_ACCESS"},
      {&answers.SecretsFile, "KRV_SETUP_SECRETS_FILE"},
      {&answers.PiAuthFile, "KRV_SETUP_PI_AUTH_FILE"},
  };
  // The two Git files needed depend on the access method, mirroring SecretFiles and
  // DefaultGitFiles.
  if (answers.WorkspaceAccess == "ssh") {
    required.push_back({&answers.GitSSHKeyFile, "KRV_SETUP_GIT_SSH_KEY_FILE"});
    required.push_back({&answers.GitKnownHostsFile, "KRV_SETUP_GIT_KNOWN_HOSTS_FILE"});
  } else if (answers.WorkspaceAccess == "https") {
    required.push_back({&answers.GitCredentialsFile, "KRV_SETUP_GIT_CREDENTIALS_FILE"});
    required.push_back({&answers.GitCAFile, "KRV_SETUP_GIT_CA_FILE"});
  }
  std::vector<base::Error> problems;
  for (const auto& [value, variable] : required) {
    if (TrimSpace(*value).empty()) {
      problems.emplace_back(
          base::Sprintf("non-interactive setup requires %s or its matching setup flag", variable));
    }
  }
  // The answers that were given are checked too, so one run names every problem.
  for (base::Error& problem : AnswerProblems(answers, true)) problems.push_back(std::move(problem));
  // An empty Status means success.
  if (problems.empty()) return {};
  return base::Fail(base::Join(std::move(problems)));
}

// Decodes one UTF-8 sequence at text[i]; returns its length and sets code, or
// 0 for an invalid (overlong, surrogate, out of range or truncated) sequence.
std::size_t DecodeUTF8(std::string_view text, std::size_t i, char32_t& code) {
  // The lambda reads text[k] as unsigned, so bytes of 0x80 and above compare correctly against the
  // masks.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  char32_t minimum = 0;
  // The lead byte's high bits give the length, and the remaining bits start the code. Example: C3
  // A9 has lead C3 & E0 == C0, so length 2 and code 0x03. The continuation byte adds (0x03 << 6) |
  // 0x29 = 0xE9.
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  // Refuses a sequence cut off by the end of the text before reading past it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms: C0 80 decodes to 0, below the minimum 0x80. Code points above the
  // Unicode maximum and UTF-16 surrogates are refused too.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// True only for valid UTF-8 with no C0 controls (so no tab or newline), no DEL or C1 controls, and
// no line or paragraph separator or byte order mark. An empty string is printable.
bool PrintableText(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;
    const std::size_t length = DecodeUTF8(text, i, code);
    if (length == 0) return false;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029 ||
        code == 0xFEFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// Flags are tried before value options. A value option consumes the following argument even if it
// starts with "--". Example: {"--profile", "server", "--complete"} sets Profile to "server" and
// Complete to true. {"--profile"} alone fails for lack of a value.
base::Result<Request> ParseArgs(const std::vector<std::string>& args) {
  Request request;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const auto* flag = std::find_if(std::begin(kFlags), std::end(kFlags),
                                        [&](const FlagOption& f) { return arg == f.name; });
        flag != std::end(kFlags)) {
      if (request.*flag->field) {
        return base::Fail(base::Sprintf("%s may be supplied once", flag->name));
      }
      request.*flag->field = true;
      continue;
    }
    const auto* option = std::find_if(std::begin(kValueOptions), std::end(kValueOptions),
                                      [&](const ValueOption& o) { return arg == o.name; });
    if (option == std::end(kValueOptions)) {
      return base::Fail(base::Sprintf("unknown setup option %q", arg));
    }
    if (i + 1 >= args.size()) return base::Fail(base::Sprintf("%s requires a value", option->name));
    std::string& field = request.*option->field;
    // A repeated value option is refused rather than overwritten.
    if (!field.empty()) return base::Fail(base::Sprintf("%s may be supplied once", option->name));
    field = args[++i];
  }
  // The two modes are exclusive, checked after every argument is read.
  if (request.Complete && request.ConfigureOnly) {
    return base::Fail("--complete and --configure-only cannot be combined");
  }
  return request;
}

// Derives the ID from a descriptor path such as "/srv/krv/deploy/prod/" plus the descriptor name.
// Its cleaned relative part "prod/<descriptor name>" yields "prod". The file must sit exactly one
// directory below deploy.
base::Result<std::string> InstallationIDFromPath(const std::string& project_root,
                                                 const std::string& descriptor_path) {
  // The base name is tested before cleaning, so the path must already end in the descriptor name.
  if (config::BaseName(descriptor_path) != config::kDescriptorName) {
    return base::Fail("--installation must name korvane-installation.yaml below deploy/<installation-id>");
  }
  const std::string deploy = config::JoinPath({project_root, "deploy"});
  // Both paths must be absolute, so the prefix comparison below compares like with like.
  if (!config::IsAbsolutePath(descriptor_path) || !config::IsAbsolutePath(deploy)) {
    return base::Fail("--installation must be below this project's deploy directory");
  }
  // Cleaning resolves dot segments before the prefix test, so "deploy/x/../../etc" cannot pass as
  // being below deploy.
  const std::string cleaned = config::CleanPath(descriptor_path);
  const std::string below_message =
      "--installation must be below this project's deploy/<installation-id> directory";
  // The deploy path must be a whole-component prefix: "/srv/krv/deploy2/..." fails on the '/'
  // test. At least one character must follow the slash.
  if (cleaned.size() <= deploy.size() + 1 || cleaned.compare(0, deploy.size(), deploy) != 0 ||
      cleaned[deploy.size()] != '/') {
    return base::Fail(below_message);
  }
  const std::string relative = cleaned.substr(deploy.size() + 1);
  const std::size_t slash = relative.find('/');
  // Exactly one slash is allowed in the relative part: one ID directory, then the file.
  if (slash == std::string::npos || relative.find('/', slash + 1) != std::string::npos) {
    return base::Fail(below_message);
  }
  const std::string id = relative.substr(0, slash);
  // "." and ".." survive CleanPath only as names, and must not be taken as an ID.
  if (id.empty() || id == "." || id == ".." || relative.substr(slash + 1) != config::kDescriptorName) {
    return base::Fail(below_message);
  }
  return id;
}

std::string AccessForRemote(std::string_view remote) {
  if (remote.starts_with("git@") || remote.starts_with("ssh://")) return "ssh";
  return "https";
}

// Plain concatenation with no cleaning. Example: "/srv/krv" and "prod" give
// "/srv/krv/deploy/prod/secrets".
std::string SecretsDirectory(const std::string& project_root, const std::string& installation_id) {
  return project_root + "/deploy/" + installation_id + "/secrets";
}

// The secret files in use for this access method, in a fixed order. Any access other than "ssh"
// lists the credentials and CA files.
std::vector<std::string> SecretFiles(const Answers& answers) {
  if (answers.WorkspaceAccess == "ssh") {
    return {answers.SecretsFile, answers.PiAuthFile, answers.GitSSHKeyFile,
            answers.GitKnownHostsFile};
  }
  return {answers.SecretsFile, answers.PiAuthFile, answers.GitCredentialsFile, answers.GitCAFile};
}

// Shows the fallback in brackets and reads one line. An empty or all-space answer returns the
// fallback. Failing is reserved for input that ends with nothing read.
base::Result<std::string> Prompt(std::istream& in, std::ostream& out, const std::string& label,
                                 const std::string& fallback) {
  out << label << " [" << fallback << "]: ";
  // Flushed so the question is visible before the read blocks.
  out.flush();
  std::string line;
  bool ended = true;
  // Characters are read one at a time so the length cap applies before the line grows further.
  for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
    if (c == '\n') {
      ended = false;
      break;
    }
    // An over-long line is emptied and reading stops with ended still true. The check below then
    // reports it as ended input.
    if (line.size() >= kMaxPromptLine) {
      line.clear();
      break;
    }
    line.push_back(static_cast<char>(c));
  }
  // A last line without a line feed still counts as an answer.
  if (ended && line.empty()) {
    return base::Fail(base::Sprintf("setup input ended while waiting for %s", Lower(label)));
  }
  std::string answer = TrimSpace(line);
  // Trimmed, so "  server " is stored as "server".
  return answer.empty() ? fallback : answer;
}

// Control flow: merge request and environment, apply defaults, then return early in
// non-interactive mode. Otherwise each question is asked in a fixed order. Complete mode stops
// after the repository questions. missing is called only for the interactive, non-complete path.
base::Result<Answers> CollectAnswers(std::istream& in, std::ostream& out,
                                     const std::string& project_root, const Request& request,
                                     const Getenv& getenv, const MissingSecretFilesFunc& missing,
                                     std::ostream* ask_again) {
  Answers answers = AnswersFromRequest(request, getenv);
  // Defaults so that the ID and profile are never empty when offered as prompt fallbacks.
  if (answers.InstallationID.empty()) answers.InstallationID = "local";
  if (answers.Profile.empty()) answers.Profile = "local";
  answers.Complete = request.Complete;
  // Locations given by an option or variable stay where the operator put them;
  // defaulted ones follow the installation ID answered at the prompt.
  const bool secrets_given = !answers.SecretsFile.empty();
  const bool pi_auth_given = !answers.PiAuthFile.empty();

  // Complete mode fixes the branch and secret locations without asking. Git files are defaulted
  // here only when no prompt will follow.
  if (request.Complete) {
    const std::string secrets = SecretsDirectory(project_root, answers.InstallationID);
    if (answers.WorkspaceBranch.empty()) answers.WorkspaceBranch = "main";
    if (!secrets_given) answers.SecretsFile = secrets + "/korvane.secrets";
    if (!pi_auth_given) answers.PiAuthFile = secrets + "/pi-auth.json";
    // Without a terminal the access is inferred from the remote, as AccessForRemote describes.
    if (request.NonInteractive) {
      if (answers.WorkspaceAccess.empty()) {
        answers.WorkspaceAccess = AccessForRemote(answers.WorkspaceRemote);
      }
      DefaultGitFiles(answers, secrets);
    }
    // Complete mode always requests templates; the confirmation question is never reached.
    answers.CreateSecretTemplates = true;
  }
  // Every default is applied before the required-answer check, so only truly absent values are
  // reported.
  if (request.NonInteractive) {
    if (auto ok = RequireNonInteractiveAnswers(answers); !ok) return base::Fail(ok.error());
    return answers;
  }

  // On a terminal each answer is checked as it is given: a refused one is
  // named on ask_again and the question is asked again.
  using Check = std::function<base::Status(const std::string&)>;
  // Re-asks until the check passes, but only when ask_again is set. Without it any answer is
  // stored unchecked. A failed read ends the whole collection.
  auto ask = [&](const std::string& label, std::string& field, const std::string& fallback,
                 const Check& check = {}) -> base::Status {
    while (true) {
      auto answer = Prompt(in, out, label, fallback);
      if (!answer) return base::Fail(answer.error());
      if (ask_again != nullptr && check) {
        if (auto ok = check(*answer); !ok) {
          *ask_again << "krv: " << ok.error().Message() << "\n";
          ask_again->flush();
          continue;
        }
      }
      field = *answer;
      return {};
    }
  };
  // The first problem of the answers with field set to value whose message
  // begins with name.
  auto named = [&](std::string Answers::*member, std::string name) -> Check {
    // Tests the value in a copy of the current answers so cross-field rules see earlier answers.
    // skip_missing keeps still-empty later fields from blocking it. Only a problem whose message
    // begins with name refuses the answer.
    return [&answers, member, name](const std::string& value) -> base::Status {
      Answers probe = answers;
      probe.*member = value;
      for (const base::Error& problem : AnswerProblems(probe, true)) {
        if (problem.Message().starts_with(name)) return base::Fail(problem);
      }
      return {};
    };
  };
  // Parameters are taken by value so the blanks can be defaulted, as they would be in the final
  // answers. Example: remote "git@host:r.git" with empty branch and access is checked as branch
  // "main" and access "ssh".
  auto repository = [](std::string remote, std::string branch,
                               std::string access) -> base::Status {
    if (branch.empty()) branch = "main";
    if (access.empty()) access = AccessForRemote(remote);
    if (access != "ssh" && access != "https") {
      return base::Fail("workspace repository access must be ssh or https");
    }
    for (const std::string* text : {&remote, &branch}) {
      if (text->size() > kMaxAnswerBytes || !PrintableText(*text)) {
        return base::Fail("workspace repository answers must be printable UTF-8 text of at most 4096 bytes");
      }
    }
    return config::ValidateRepositoryFields(config::WorkspaceRepository{remote, branch, access});
  };
  // Kept to tell whether the ID changed at the prompt, which moves defaulted secret paths.
  const std::string id_before = answers.InstallationID;
  if (auto ok = ask("Installation ID", answers.InstallationID, answers.InstallationID,
                    named(&Answers::InstallationID, "installation ID"));
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = ask("Deployment profile (local or server)", answers.Profile, answers.Profile,
                    named(&Answers::Profile, "deployment profile"));
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = ask("DWH API endpoint (optional)", answers.DWHRestURL, answers.DWHRestURL,
                    named(&Answers::DWHRestURL, "DWH API"));
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = ask("LLM API endpoint (optional)", answers.LLMURL, answers.LLMURL,
                    named(&Answers::LLMURL, "LLM API"));
      !ok) {
    return base::Fail(ok.error());
  }
  // Checked alone with branch and access defaulted, because neither has been asked yet.
  if (auto ok = ask("Workspace repository URL", answers.WorkspaceRemote,
                    answers.WorkspaceRemote.empty() ? kExampleRemote : answers.WorkspaceRemote,
                    [&](const std::string& remote) { return repository(remote, "", ""); });
      !ok) {
    return base::Fail(ok.error());
  }
  // The branch is checked together with the remote just accepted.
  if (auto ok = ask("Workspace repository branch", answers.WorkspaceBranch,
                    answers.WorkspaceBranch.empty() ? "main" : answers.WorkspaceBranch,
                    [&](const std::string& branch) {
                      return repository(answers.WorkspaceRemote, branch, "");
                    });
      !ok) {
    return base::Fail(ok.error());
  }
  // Accepting the fallback takes the access inferred from the remote.
  if (auto ok = ask("Workspace repository access (https or ssh)", answers.WorkspaceAccess,
                    answers.WorkspaceAccess.empty() ? AccessForRemote(answers.WorkspaceRemote)
                                                    : answers.WorkspaceAccess,
                    [&](const std::string& access) {
                      if (access != "ssh" && access != "https") {
                        return base::Status(
                            base::Fail("workspace repository access must be ssh or https"));
                      }
                      return repository(answers.WorkspaceRemote, answers.WorkspaceBranch, access);
                    });
      !ok) {
    return base::Fail(ok.error());
  }
  // Built from the ID as answered, so defaulted paths follow the ID the operator chose.
  const std::string secrets = SecretsDirectory(project_root, answers.InstallationID);
  if (request.Complete) {
    // Paths defaulted earlier used the old ID. Paths that came from an option or variable are left
    // alone.
    if (answers.InstallationID != id_before) {
      if (!secrets_given) answers.SecretsFile = secrets + "/korvane.secrets";
      if (!pi_auth_given) answers.PiAuthFile = secrets + "/pi-auth.json";
    }
    // Git file defaults are filled only now, once the access method is known.
    DefaultGitFiles(answers, secrets);
    return answers;
  }
  if (auto ok = ask("Secret file location", answers.SecretsFile,
                    answers.SecretsFile.empty() ? secrets + "/korvane.secrets" : answers.SecretsFile,
                    named(&Answers::SecretsFile, "secret file location"));
      !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = ask("Pi credentials file location", answers.PiAuthFile,
                    answers.PiAuthFile.empty() ? secrets + "/pi-auth.json" : answers.PiAuthFile,
                    named(&Answers::PiAuthFile, "Pi credentials file location"));
      !ok) {
    return base::Fail(ok.error());
  }
  struct GitPrompt {
    const char* label;
    std::string Answers::*field;
    const char* name;
  };
  // Only the pair for the chosen access is asked. The third member is the default file name inside
  // the secrets directory.
  const std::vector<GitPrompt> git =
      answers.WorkspaceAccess == "ssh"
          ? std::vector<GitPrompt>{{"Workspace Git SSH key location", &Answers::GitSSHKeyFile,
                                    "workspace-git-key"},
                                   {"Workspace Git known-hosts location",
                                    &Answers::GitKnownHostsFile, "workspace-git-known-hosts"}}
          : std::vector<GitPrompt>{{"Workspace Git credentials file location",
                                    &Answers::GitCredentialsFile, "workspace-git-credentials"},
                                   {"Workspace Git CA file location", &Answers::GitCAFile,
                                    "workspace-git-ca.pem"}};
  for (const GitPrompt& item : git) {
    std::string& field = answers.*item.field;
    std::string name = item.label;
    // Every label starts with "Workspace", so lowering the first letter yields the prefix used in
    // AnswerProblems messages.
    name[0] = 'w';  // "Workspace Git ..." is named "workspace Git ..." in the problems
    if (auto ok = ask(item.label, field, field.empty() ? secrets + "/" + item.name : field,
                      named(item.field, name));
        !ok) {
      return base::Fail(ok.error());
    }
  }
  // Asks the caller which locations are absent. A failure there ends collection; an empty list
  // skips the question.
  auto absent = missing(answers);
  if (!absent) return base::Fail(absent.error());
  if (!absent->empty()) {
    std::string confirm;
    if (auto ok = ask("Create blank secret-file templates for the missing locations? Type yes to "
                      "confirm",
                      confirm, "no");
        !ok) {
      return base::Fail(ok.error());
    }
    // Only "yes" in any case enables templates; every other answer, including the default "no",
    // disables them.
    answers.CreateSecretTemplates = Lower(confirm) == "yes";
  }
  return answers;
}

base::Status ValidateServiceEndpoint(std::string_view name, const std::string& url) {
  if (url.empty()) return {};
  auto parsed = config::ParseURL(url);
  if (!parsed || (parsed->Scheme != "http" && parsed->Scheme != "https") ||
      parsed->Hostname.empty() || parsed->HasUserInfo || parsed->HasQuery || parsed->HasFragment) {
    return base::Fail(base::Sprintf(
        "%s endpoint must be an http(s) URL without user information, password, query, or fragment",
        name));
  }
  return {};
}

// With skip_missing true, an empty access, repository or used location is not a problem, which
// suits checks made mid-prompt. With false every used location and the access must be present. All
// problems are returned, in the order the checks run.
std::vector<base::Error> AnswerProblems(const Answers& answers, bool skip_missing) {
  std::vector<base::Error> problems;
  // Every answer reaches the environment file or the descriptor: only
  // printable text of a sane length is written there.
  const std::pair<const char*, const std::string*> texts[] = {
      {"shell mode", &answers.ShellMode},
      {"shell default locale", &answers.ShellDefaultLocale},
      {"shell adapter", &answers.ShellAdapter},
      {"installation ID", &answers.InstallationID},
      {"deployment profile", &answers.Profile},
      {"workspace repository URL", &answers.WorkspaceRemote},
      {"workspace repository branch", &answers.WorkspaceBranch},
      {"workspace repository access", &answers.WorkspaceAccess},
      {"DWH API endpoint", &answers.DWHRestURL},
      {"LLM API endpoint", &answers.LLMURL},
      {"secret file location", &answers.SecretsFile},
      {"Pi credentials file location", &answers.PiAuthFile},
      {"workspace Git credentials file location", &answers.GitCredentialsFile},
      {"workspace Git CA file location", &answers.GitCAFile},
      {"workspace Git SSH key location", &answers.GitSSHKeyFile},
      {"workspace Git known-hosts location", &answers.GitKnownHostsFile},
  };
  // Set when the remote or branch failed the text rule, so the repository rules below do not
  // report it twice.
  bool repository_text_refused = false;
  for (const auto& [name, value] : texts) {
    if (value->size() > kMaxAnswerBytes || !PrintableText(*value)) {
      problems.emplace_back(
          base::Sprintf("%s must be printable UTF-8 text of at most 4096 bytes", name));
      repository_text_refused = repository_text_refused || value == &answers.WorkspaceRemote ||
                                value == &answers.WorkspaceBranch;
    }
  }
  // Shell settings are judged by config::Shell's own defaulting, and its error is reported as
  // given.
  config::Shell shell{answers.ShellMode, answers.ShellDefaultLocale, answers.ShellAdapter};
  if (auto ok = shell.NormalizeDefaults(); !ok) problems.push_back(ok.error());
  // Must start with a letter or digit, so "-x" and "_x" fail while "prod-1" passes. FullMatch
  // anchors the pattern to the whole ID.
  static const RE2 kID("[A-Za-z0-9][A-Za-z0-9_-]*");
  if (!RE2::FullMatch(answers.InstallationID, kID)) {
    problems.emplace_back(
        "installation ID must contain only letters, numbers, dashes, and underscores");
  }
  if (answers.Profile != "local" && answers.Profile != "server") {
    problems.emplace_back("deployment profile must be local or server");
  }
  const bool access_known = answers.WorkspaceAccess == "ssh" || answers.WorkspaceAccess == "https";
  // Under skip_missing only an empty access is excused; a wrong value such as "ftp" is always
  // reported.
  if (!access_known && !(skip_missing && answers.WorkspaceAccess.empty())) {
    problems.emplace_back("workspace repository access must be ssh or https");
  }
  // The descriptor's own rules, so that setup never writes one its loader refuses.
  const bool repository_complete = !answers.WorkspaceRemote.empty() &&
                                   !answers.WorkspaceBranch.empty() && access_known;
  // A remote or branch already refused as text is not judged again.
  if (access_known && !repository_text_refused && (repository_complete || !skip_missing)) {
    if (auto ok = config::ValidateRepositoryFields(config::WorkspaceRepository{
            answers.WorkspaceRemote, answers.WorkspaceBranch, answers.WorkspaceAccess});
        !ok) {
      problems.push_back(ok.error());
    }
  }
  if (auto ok = ValidateServiceEndpoint("DWH API", answers.DWHRestURL); !ok) {
    problems.push_back(ok.error());
  }
  if (auto ok = ValidateServiceEndpoint("LLM API", answers.LLMURL); !ok) {
    problems.push_back(ok.error());
  }
  // Any access other than exactly "ssh" marks the credentials and CA files as used.
  const bool ssh = answers.WorkspaceAccess == "ssh";
  const std::tuple<const char*, const std::string*, bool> locations[] = {
      {"secret file location", &answers.SecretsFile, true},
      {"Pi credentials file location", &answers.PiAuthFile, true},
      {"workspace Git credentials file location", &answers.GitCredentialsFile, !ssh},
      {"workspace Git CA file location", &answers.GitCAFile, !ssh},
      {"workspace Git SSH key location", &answers.GitSSHKeyFile, ssh},
      {"workspace Git known-hosts location", &answers.GitKnownHostsFile, ssh},
  };
  for (const auto& [name, path, used] : locations) {
    // A location for the other access method is skipped only when empty. A value given for it is
    // still checked.
    if ((!used || skip_missing) && path->empty()) continue;
    if (!config::IsAbsolutePath(*path) || !safeio::ValidateCanonicalPath(*path)) {
      problems.emplace_back(base::Sprintf("%s must be an absolute canonical path", name));
    }
  }
  return problems;
}

// Strict check: nothing missing is excused. Only the first problem is returned, in AnswerProblems
// order.
base::Status ValidateAnswers(const Answers& answers) {
  std::vector<base::Error> problems = AnswerProblems(answers, false);
  if (!problems.empty()) return base::Fail(problems.front());
  return {};
}

}  // namespace krv::setup
