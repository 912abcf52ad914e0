#include "setup/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/unique_fd.h"
#include "config/installation.h"
#include "config/model_catalog.h"
#include "config/pathutil.h"
#include "config/shell.h"
#include "config/yaml_writer.h"
#include "safeio/files.h"
#include "safeio/publish.h"

namespace krv::setup {
namespace {

constexpr std::uint32_t kRuntimeOwner = 10001;

base::Error SystemError(int error) { return base::Error(std::strerror(error)); }

int OpenDirectoryAt(int dir, const char* name) {
  int fd;
  do {
    fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int MakeDirectoryAt(int dir, const char* name, mode_t mode) {
  int made;
  do {
    made = ::mkdirat(dir, name, mode);
  } while (made != 0 && errno == EINTR);
  return made;
}

struct Writer {
  const FileDeps& deps;
  base::RandomSource& random;
  // Set when the step hook asked setup to stop as if it had crashed.
  mutable bool stopped = false;

  base::Status Create(const std::string& path, std::string_view bytes) const {
    return deps.write_new ? deps.write_new(path, bytes) : Publish(path, bytes);
  }
  // Publishes a new file complete or not at all; an existing name is refused.
  base::Status Publish(const std::string& path, std::string_view bytes) const {
    base::Result<bool> published =
        safeio::PublishCanonicalNewFile(path, bytes, ".krv-setup-", random);
    if (!published) return base::Fail(published.error());
    if (!*published) return base::Fail(safeio::ErrUnsafeFile());
    return {};
  }
  base::Status WriteNew(const std::string& path, std::string_view bytes) const {
    if (auto written = Create(path, bytes); !written) return written;
    return Step(path);
  }
  base::Status Step(const std::string& path) const {
    if (!deps.after_durable_step) return {};
    auto ok = deps.after_durable_step(path);
    if (!ok) stopped = true;
    return ok;
  }
};

base::Status WriteIfAbsent(const Writer& writer, const std::string& path, std::string_view bytes,
                           std::vector<std::string>& created) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return RequireCompatibleOrAbsent(path, bytes);
  if (errno != ENOENT) {
    return base::Fail(base::Errorf("inspect configuration file %s: %w", path, SystemError(errno)));
  }
  if (auto written = writer.Create(path, bytes); !written) {
    return base::Fail(base::Errorf("write configuration file %s: %w", path, written.error()));
  }
  created.push_back(path);
  return writer.Step(path);
}

base::Status ValidateOrCreateSecretFiles(std::ostream& out, const Answers& answers,
                                         const Writer& writer) {
  auto missing = MissingSecretFiles(answers);
  if (!missing) return base::Fail(missing.error());
  if (!missing->empty() && !answers.CreateSecretTemplates) {
    std::string joined;
    for (const std::string& path : *missing) joined += (joined.empty() ? "" : ", ") + path;
    return base::Fail(base::Sprintf(
        "secret files are missing: %s; create them yourself or explicitly confirm blank "
        "secret-file templates",
        joined));
  }
  for (const std::string& path : *missing) {
    if (auto ok = safeio::CreateMissingDirectories(config::DirName(path)); !ok) {
      return base::Fail(base::Errorf("create secret-template directory: %w", ok.error()));
    }
    if (auto ok = writer.WriteNew(path, SecretTemplate(path)); !ok) {
      return base::Fail(base::Errorf("create secret-file template %s: %w", path, ok.error()));
    }
    out << "Created blank secret-file template: " << path << "\n";
  }
  if (!answers.Complete) return {};
  const std::string secrets = config::DirName(answers.SecretsFile);
  for (const char* name : {"catalog-runtime-password", "catalog-migrator-password"}) {
    const std::string path = secrets + "/" + name;
    auto present = InspectExistingSecretFile(path);
    if (!present) return base::Fail(present.error());
    if (*present) continue;
    auto bytes = writer.random.Bytes(32);
    if (!bytes || bytes->size() != 32) {
      return base::Fail(base::Errorf("generate catalog password: %w",
                                     base::Error("secure random source is unavailable")));
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string password;
    for (unsigned char c : *bytes) {
      password.push_back(kHex[c >> 4]);
      password.push_back(kHex[c & 0xF]);
    }
    password.push_back('\n');
    if (auto ok = writer.WriteNew(path, password); !ok) {
      return base::Fail(base::Errorf("create catalog password %s: %w", path, ok.error()));
    }
    out << "Created generated catalog password file: " << path << "\n";
  }
  return {};
}

base::Status RequireUsableFile(const std::string& path, const std::string& message) {
  auto text = safeio::ReadCanonicalRegular(path, kSecretFileLimit);
  if (!text || TrimSpace(*text).empty()) return base::Fail(message);
  return {};
}

bool CheckedByLineRule(std::string_view name) {
  return name == "Dockerfile" || name.starts_with("Dockerfile.") || name.ends_with(".Dockerfile") ||
         name.ends_with(".sh") || name.ends_with(".yml") || name.ends_with(".yaml");
}

base::Status CheckFileLF(int dir, const std::string& name, const std::string& path) {
  base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::Errorf("read %s: %w", path, SystemError(errno)));
  char buffer[65536];
  bool carriage_return = false;
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("read %s: %w", path, SystemError(errno)));
    }
    if (got == 0) return {};
    for (ssize_t i = 0; i < got; ++i) {
      if (carriage_return && buffer[i] == '\n') {
        return base::Fail(base::Sprintf("CRLF line endings found in %s", config::BaseName(path)));
      }
      carriage_return = buffer[i] == '\r';
    }
  }
}

base::Status WalkLF(int dir, const std::string& path, bool below_deploy) {
  base::UniqueFd handle(::dup(dir));
  if (!handle.Valid()) return base::Fail(base::Errorf("walk %s: %w", path, SystemError(errno)));
  DIR* stream = ::fdopendir(handle.Get());
  if (stream == nullptr) return base::Fail(base::Errorf("walk %s: %w", path, SystemError(errno)));
  (void)handle.Release();
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(stream);
  if (read_error != 0)
    return base::Fail(base::Errorf("walk %s: %w", path, SystemError(read_error)));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::Errorf("walk %s: %w", child, SystemError(errno)));
    }
    if (S_ISDIR(st.st_mode)) {
      // Installation state (installation, auth, secrets, runtime directories)
      // is private; it is no deployment file and may belong to another user.
      if (below_deploy && (st.st_mode & 077) == 0) continue;
      base::UniqueFd sub(OpenDirectoryAt(dir, name.c_str()));
      if (!sub.Valid()) return base::Fail(base::Errorf("walk %s: %w", child, SystemError(errno)));
      if (auto ok = WalkLF(sub.Get(), child, below_deploy); !ok) return ok;
    } else if (S_ISREG(st.st_mode) && CheckedByLineRule(name)) {
      if (auto ok = CheckFileLF(dir, name, child); !ok) return ok;
    }
  }
  return {};
}

void WriteShell(config::YamlWriter& writer, const Answers& answers) {
  if (answers.ShellMode.empty() && answers.ShellDefaultLocale.empty() &&
      answers.ShellAdapter.empty()) {
    return;
  }
  config::Shell shell{answers.ShellMode, answers.ShellDefaultLocale, answers.ShellAdapter};
  (void)shell.NormalizeDefaults();  // the answers were validated before rendering
  writer.Key("shell").BeginMapping();
  if (!shell.Adapter.empty()) writer.Key("adapter").String(shell.Adapter);
  writer.Key("defaultLocale").String(shell.DefaultLocale).Key("mode").String(shell.Mode);
  writer.EndMapping();
}

}  // namespace

base::Result<std::string> CanonicalProjectRoot(const std::string& path) {
  if (TrimSpace(path).empty()) return base::Fail("setup requires the current Korvane project root");
  if (!config::IsAbsolutePath(path) || config::CleanPath(path) != path) {
    return base::Fail("setup project root must be an absolute canonical path");
  }
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr || path != resolved) {
    return base::Fail("setup project root is unavailable or contains a symlink");
  }
  struct stat st {};
  if (::stat((path + "/compose.yaml").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::stat((path + "/deploy").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("setup project root is not a Korvane checkout");
  }
  if (::lstat((path + "/deploy").c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
    return base::Fail("setup project deployment directory is unavailable or contains a symlink");
  }
  return path;
}

base::Result<std::string> InstallationDirectory(const std::string& root, const std::string& id) {
  const std::string path = root + "/deploy/" + id;
  if (!config::IsAbsolutePath(path) || !safeio::ValidateCanonicalPath(path)) {
    return base::Fail("installation directory is unsafe");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return base::Fail(base::Sprintf("installation directory %s could not be inspected", path));
    }
    if (MakeDirectoryAt(AT_FDCWD, path.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(
          base::Errorf("create installation directory %s: %w", path, SystemError(errno)));
    }
    if (::lstat(path.c_str(), &st) != 0) {
      return base::Fail(base::Sprintf("installation directory %s could not be inspected", path));
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Sprintf("installation directory %s is unavailable or unsafe", path));
  }
  return path;
}

base::Status EnsureProjectedAuthDirectories(const std::string& auth_directory,
                                            const std::string& runtime_directory) {
  const std::string parent = config::DirName(auth_directory);
  const std::string auth_name = config::BaseName(auth_directory);
  const std::string runtime_name = config::BaseName(runtime_directory);
  if (parent != config::DirName(runtime_directory) || auth_name == runtime_name ||
      auth_name == "." || runtime_name == "." || auth_name == "/" || runtime_name == "/") {
    return base::Fail("projected authentication directory layout is invalid");
  }
  base::UniqueFd parent_fd(OpenDirectoryAt(AT_FDCWD, parent.c_str()));
  if (!parent_fd.Valid()) return base::Fail("projected authentication parent is unavailable");
  struct stat st {};
  if (::fstat(parent_fd.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
      st.st_uid != 0 || st.st_gid != 0) {
    return base::Fail("projected authentication directory metadata is invalid");
  }
  const std::pair<std::string, std::uint32_t> wanted[] = {{auth_name, 0},
                                                          {runtime_name, kRuntimeOwner}};
  for (const auto& [name, owner] : wanted) {
    base::UniqueFd dir(OpenDirectoryAt(parent_fd.Get(), name.c_str()));
    if (!dir.Valid()) {
      if (errno != ENOENT) return base::Fail("projected authentication directory is unavailable");
      if (MakeDirectoryAt(parent_fd.Get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::Fail("projected authentication directory could not be created");
      }
      dir = base::UniqueFd(OpenDirectoryAt(parent_fd.Get(), name.c_str()));
      if (!dir.Valid()) return base::Fail("projected authentication directory is unavailable");
    }
    if (::fchown(dir.Get(), owner, owner) != 0) {
      return base::Fail("projected authentication directory ownership could not be set");
    }
    if (::fchmod(dir.Get(), 0700) != 0) {
      return base::Fail("projected authentication directory mode could not be set");
    }
    if (::fsync(dir.Get()) != 0) {
      return base::Fail("projected authentication directory could not be synchronized");
    }
    if (::fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 07777) != 0700 ||
        st.st_uid != owner || st.st_gid != owner) {
      return base::Fail("projected authentication directory metadata is invalid");
    }
  }
  if (::fsync(parent_fd.Get()) != 0) {
    return base::Fail("projected authentication parent could not be synchronized");
  }
  return {};
}

base::Result<std::string> QuoteEnvironmentValue(std::string_view value) {
  if (!PrintableText(value)) return base::Fail("environment value must be printable UTF-8 text");
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

base::Result<Rendered> Render(const std::string& root, const std::string& descriptor_path,
                              const Answers& answers) {
  const std::string directory = config::DirName(descriptor_path);
  const std::string env_path = directory + "/operator.env";
  const bool server = answers.Profile == "server";
  const bool ssh = answers.WorkspaceAccess == "ssh";

  config::YamlWriter yaml(4);
  yaml.BeginMapping();
  yaml.Key("schemaVersion").Int(2);
  yaml.Key("profile").String(answers.Profile);
  yaml.Key("projectDirectory").String(root);
  yaml.Key("envFile").String(env_path);
  yaml.Key("workspaceRepository").BeginMapping();
  yaml.Key("remote").String(answers.WorkspaceRemote);
  yaml.Key("branch").String(answers.WorkspaceBranch);
  yaml.Key("access").String(answers.WorkspaceAccess);
  yaml.EndMapping();
  yaml.Key("authentication").BeginMapping();
  yaml.Key("configDirectory").String(directory + "/auth");
  if (server) {
    yaml.Key("runtimeProjection").BeginMapping();
    yaml.Key("directory").String(directory + "/auth-runtime");
    yaml.Key("gid").Uint(kRuntimeOwner).Key("uid").Uint(kRuntimeOwner);
    yaml.EndMapping();
  }
  yaml.EndMapping();
  yaml.Key("modelCatalog").BeginMapping();
  yaml.Key("defaults")
      .BeginMapping()
      .Key("interaction")
      .String("deepseek/deepseek-v4-pro")
      .EndMapping();
  yaml.Key("embedding").BeginMapping();
  yaml.Key("dimensions").Int(1024).Key("id").String("ollama/qwen3-embedding:0.6b");
  yaml.EndMapping();
  yaml.Key("providers").BeginMapping().Key("deepseek").BeginMapping();
  yaml.Key("authentication").BeginMapping().Key("mode").String("pi_auth").EndMapping();
  yaml.Key("models").BeginMapping().Key("deepseek-v4-pro").BeginMapping();
  yaml.Key("session").BeginMapping().EndMapping();
  yaml.EndMapping().EndMapping();
  yaml.Key("session").BeginMapping().Key("mode").String("pi_builtin").EndMapping();
  yaml.EndMapping().EndMapping();
  yaml.EndMapping();
  WriteShell(yaml, answers);
  yaml.Key("overrides").BeginSequence();
  yaml.String(root + "/deploy/compose.git-" + answers.WorkspaceAccess + ".yaml");
  yaml.EndSequence();
  yaml.EndMapping();
  auto descriptor = yaml.Finish();
  if (!descriptor) return base::Fail(descriptor.error());

  std::string env =
      "# Generated by krv setup. This file contains locations, never secret values.\n";
  base::Status failed;
  auto line = [&](const char* key, std::string_view value) {
    auto quoted = QuoteEnvironmentValue(value);
    if (!quoted) {
      if (failed)
        failed = base::Fail(base::Sprintf("environment value %s is not printable text", key));
      return;
    }
    env += std::string(key) + "=" + *quoted + "\n";
  };
  line("KRV_WORKSPACE_GIT_REMOTE", answers.WorkspaceRemote);
  line("KRV_WORKSPACE_GIT_BRANCH", answers.WorkspaceBranch);
  line("KRV_WORKSPACE_INSTALLATION_ID", answers.InstallationID);
  line("KRV_AUTH_CONFIG_ROOT", directory + "/auth");
  line("KRV_INSTALLATION_CONFIG_SOURCE", descriptor_path);
  line("KRV_SECRETS_FILE", answers.SecretsFile);
  line("PI_AUTH_FILE", answers.PiAuthFile);
  env += "KORV_HTTP_PORT=8080\nKORV_CORE_HTTP_PORT=8787\nMAX_PI_PROCESSES=4\n";
  if (ssh) {
    line("KRV_WORKSPACE_GIT_SSH_KEY_FILE", answers.GitSSHKeyFile);
    line("KRV_WORKSPACE_GIT_KNOWN_HOSTS_FILE", answers.GitKnownHostsFile);
  } else {
    line("KRV_WORKSPACE_GIT_CREDENTIALS_FILE", answers.GitCredentialsFile);
    line("KRV_WORKSPACE_GIT_CA_FILE", answers.GitCAFile);
  }
  if (!answers.DWHRestURL.empty()) line("KRV_DWH_REST_URL", answers.DWHRestURL);
  if (!answers.LLMURL.empty()) line("KRV_LLM_URL", answers.LLMURL);
  if (answers.Complete) {
    const std::string secrets = config::DirName(answers.SecretsFile);
    line("KRV_CATALOG_RUNTIME_PASSWORD_SOURCE", secrets + "/catalog-runtime-password");
    line("KRV_CATALOG_MIGRATOR_PASSWORD_SOURCE", secrets + "/catalog-migrator-password");
  }
  if (server) {
    line("KRV_AUTH_RUNTIME_ROOT", directory + "/auth-runtime");
    line("KRV_DATA_ROOT", directory + "/data");
    line("KRV_PI_STATE_ROOT", directory + "/pi-state");
    line("KRV_WORKSPACE_REGISTRY_ROOT", directory + "/workspace-registry");
    line("KRV_BACKUP_ROOT", directory + "/backups");
  }
  if (!failed) return base::Fail(failed.error());
  return Rendered{std::move(*descriptor), std::move(env)};
}

base::Status RequireCompatibleOrAbsent(const std::string& path, std::string_view bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::Fail(base::Errorf("inspect configuration file %s: %w", path, SystemError(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Sprintf(
        "configuration file %s is unsafe; choose a different installation ID or remove the unsafe "
        "file",
        path));
  }
  auto existing = safeio::ReadCanonicalRegular(path, static_cast<std::int64_t>(bytes.size()) + 1);
  if (!existing || *existing != bytes) {
    return base::Fail(base::Sprintf(
        "configuration file %s already exists with different content; choose a different "
        "installation ID or move that file before running setup",
        path));
  }
  return {};
}

base::Result<bool> InspectExistingSecretFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::Fail(base::Sprintf(
        "secret file %s could not be inspected; choose a readable regular file", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(base::Sprintf(
        "secret file %s must be a readable regular file, not a directory, symlink, or special file",
        path));
  }
  if (!safeio::ReadCanonicalRegular(path, kSecretFileLimit)) {
    return base::Fail(
        base::Sprintf("secret file %s must be a canonical readable regular file", path));
  }
  return true;
}

base::Result<std::vector<std::string>> MissingSecretFiles(const Answers& answers) {
  std::set<std::string> missing;
  for (const std::string& path : SecretFiles(answers)) {
    auto present = InspectExistingSecretFile(path);
    if (!present) return base::Fail(present.error());
    if (!*present) missing.insert(path);
  }
  return std::vector<std::string>(missing.begin(), missing.end());
}

std::string SecretTemplate(const std::string& path) {
  if (path.ends_with(".json")) return "{}\n";
  return "# Add the required credential value to this protected local file.\n";
}

std::vector<std::string> EmptyTemplateNotes(const config::Installation& installation) {
  struct Need {
    const char* key;
    std::string holds;
  };
  std::string bundle_keys;
  for (const std::string& key : config::AllowedSecretsFileKeys()) {
    bundle_keys += (bundle_keys.empty() ? "" : ", ") + key;
  }
  const Need needs[] = {
      {"KRV_SECRETS_FILE",
       "one KEY=VALUE line per secret, no quotes or blanks around the value; keys the model "
       "catalog and services use, from: " +
           bundle_keys},
      {"PI_AUTH_FILE",
       "a JSON object with one record per Pi provider: {\"type\": \"api_key\", \"key\": ...} or "
       "{\"type\": \"oauth\", \"access\": ..., \"refresh\": ..., \"expires\": ...}"},
      {"KRV_WORKSPACE_GIT_CREDENTIALS_FILE",
       "one Git credential line, https://USER:TOKEN@HOST (git-credential store format)"},
      {"KRV_WORKSPACE_GIT_CA_FILE",
       "the PEM certificate (BEGIN CERTIFICATE) of the authority that signed the Git server's "
       "certificate"},
      {"KRV_WORKSPACE_GIT_SSH_KEY_FILE",
       "an OpenSSH private key without passphrase (BEGIN OPENSSH PRIVATE KEY) that the Git "
       "server accepts"},
      {"KRV_WORKSPACE_GIT_KNOWN_HOSTS_FILE",
       "known_hosts lines for the Git server, as `ssh-keyscan HOST` prints them"},
  };
  std::vector<std::string> notes;
  for (const Need& need : needs) {
    const std::string path = TrimSpace(installation.EnvironmentValue(need.key));
    if (path.empty()) continue;
    base::Result<std::string> content = safeio::ReadCanonicalRegular(path, 64 * 1024);
    if (!content || (*content != SecretTemplate(path) && !TrimSpace(*content).empty())) continue;
    notes.push_back(path + " (" + need.key + "): " + need.holds);
  }
  return notes;
}

base::Status ValidateSecretBundleText(std::string_view text) {
  static const RE2 kKey("[A-Z][A-Z0-9_]{0,127}");
  std::set<std::string> keys;
  int number = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string trimmed = TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const base::Error invalid(
        base::Sprintf("complete setup found an invalid secret bundle entry at line %d", number));
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return base::Fail(invalid);
    const std::string key(line.substr(0, equals));
    const std::string value(line.substr(equals + 1));
    std::string lowered = value;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A "$" or a leading quote would be read differently by Compose than byte
    // for byte, so the value that is redacted would not be the value in use.
    if (!RE2::FullMatch(key, kKey) || value.empty() ||
        value.find_first_of(" \t\n\r\v\f") != std::string::npos ||
        lowered.find("replace-me") != std::string::npos || value.find('$') != std::string::npos ||
        value.front() == '"' || value.front() == '\'') {
      return base::Fail(invalid);
    }
    if (!keys.insert(key).second) {
      return base::Fail(
          base::Sprintf("complete setup found a duplicate secret bundle key %s", key));
    }
    if (end == text.size()) break;
  }
  return {};
}

base::Status ValidateSecretBundle(const std::string& path) {
  auto text = safeio::ReadCanonicalRegular(path, kSecretFileLimit);
  if (!text)
    return base::Fail(base::Sprintf("complete setup cannot read the secret bundle %s", path));
  return ValidateSecretBundleText(*text);
}

base::Status ValidateCompleteProtectedFiles(const Answers& answers) {
  if (auto ok = ValidateSecretBundle(answers.SecretsFile); !ok) return ok;
  auto pi = safeio::ReadCanonicalRegular(answers.PiAuthFile, kSecretFileLimit);
  if (!pi || TrimSpace(*pi).empty() || TrimSpace(*pi) == "{}") {
    return base::Fail(
        base::Sprintf("complete setup requires usable Pi credentials in %s", answers.PiAuthFile));
  }
  const bool ssh = answers.WorkspaceAccess == "ssh";
  const std::pair<const char*, const std::string*> roles[] = {
      {ssh ? "workspace Git SSH key" : "workspace Git credentials",
       ssh ? &answers.GitSSHKeyFile : &answers.GitCredentialsFile},
      {ssh ? "workspace Git known-hosts" : "workspace Git CA",
       ssh ? &answers.GitKnownHostsFile : &answers.GitCAFile},
  };
  for (const auto& [role, path] : roles) {
    if (auto ok = RequireUsableFile(
            *path, base::Sprintf("complete setup requires usable %s in %s", role, *path));
        !ok) {
      return ok;
    }
  }
  return {};
}

base::Status RequireLF(const std::string& root) {
  for (const char* name : {"compose.yaml", "deploy", "docker"}) {
    const std::string path = root + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd dir(OpenDirectoryAt(AT_FDCWD, path.c_str()));
      if (!dir.Valid()) return base::Fail(base::Errorf("walk %s: %w", path, SystemError(errno)));
      if (auto ok = WalkLF(dir.Get(), path, std::string_view(name) == "deploy"); !ok) return ok;
    } else if (S_ISREG(st.st_mode) && CheckedByLineRule(name)) {
      if (auto ok = CheckFileLF(AT_FDCWD, path, path); !ok) return ok;
    }
  }
  return {};
}

base::Result<EnsuredFiles> EnsureFiles(std::istream& in, std::ostream& out, const Request& request,
                                       const FileDeps& deps) {
  auto root = CanonicalProjectRoot(request.ProjectRoot);
  if (!root) return base::Fail(root.error());
  auto answers =
      CollectAnswers(in, out, *root, request, deps.getenv, MissingSecretFiles, deps.ask_again);
  if (!answers) return base::Fail(answers.error());
  if (auto ok = ValidateAnswers(*answers); !ok) return base::Fail(ok.error());
  const bool server = answers->Profile == "server";
  if (server && !(deps.is_root ? deps.is_root() : ::geteuid() == 0)) {
    return base::Fail("projected server setup requires root");
  }
  auto directory = InstallationDirectory(*root, answers->InstallationID);
  if (!directory) return base::Fail(directory.error());
  const std::string auth = *directory + "/auth";
  if (server) {
    if (!EnsureProjectedAuthDirectories(auth, *directory + "/auth-runtime")) {
      return base::Fail("projected authentication directories are unavailable or unsafe");
    }
  } else if (!safeio::EnsurePrivateDirectory(auth)) {
    return base::Fail("authentication directory is unavailable or unsafe");
  }
  EnsuredFiles files;
  files.DescriptorPath = *directory + "/" + std::string(config::kDescriptorName);
  files.EnvironmentPath = *directory + "/operator.env";
  auto rendered = Render(*root, files.DescriptorPath, *answers);
  if (!rendered) return base::Fail(rendered.error());
  if (auto ok = RequireCompatibleOrAbsent(files.DescriptorPath, rendered->Descriptor); !ok) {
    return base::Fail(ok.error());
  }
  if (auto ok = RequireCompatibleOrAbsent(files.EnvironmentPath, rendered->Environment); !ok) {
    return base::Fail(ok.error());
  }
  base::SystemRandom system_random;
  const Writer writer{deps, deps.random != nullptr ? *deps.random : system_random};
  if (auto ok = ValidateOrCreateSecretFiles(out, *answers, writer); !ok)
    return base::Fail(ok.error());
  if (answers->Complete) {
    if (auto ok = ValidateCompleteProtectedFiles(*answers); !ok) return base::Fail(ok.error());
  }
  for (const auto& [path, bytes] : {std::pair{files.DescriptorPath, rendered->Descriptor},
                                    std::pair{files.EnvironmentPath, rendered->Environment}}) {
    if (auto ok = WriteIfAbsent(writer, path, bytes, files.Created); !ok) {
      if (writer.stopped) return base::Fail(ok.error());
      for (auto it = files.Created.rbegin(); it != files.Created.rend(); ++it) {
        (void)safeio::RemoveCanonicalPrivateRegular(*it);
      }
      return base::Fail(ok.error());
    }
  }
  return files;
}

}  // namespace krv::setup
