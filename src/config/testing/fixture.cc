/*
 * Builds a throwaway on-disk project and installation for tests and removes the tree on
 * destruction. Create makes a canonical temporary root and lays out a project tree that passes the
 * project-root check. It writes stub compose files and a secrets file, fills the descriptor JSON
 * and env map, then calls Write. The Enable methods add files but change the descriptor only in
 * memory, so Write must follow them. WriteValue and SingleQuoted turn that state into file text.
 */
#include "config/testing/fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "config/pathutil.h"
#include "config/yaml_writer.h"

namespace krv::config::testing {
namespace {

base::Error SystemFailure(std::string_view what, const std::string& path) {
  // errno is read here, so this must be built straight after the failing call, before anything
  // else can change errno.
  return base::Error(base::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
}

// Used with FTW_DEPTH, so the entries inside a directory are removed before the directory itself;
// a nonzero return stops the walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// Maps each JSON kind to the matching writer call, recursing into objects in insertion order and
// into arrays; any other kind, such as null, becomes a YAML null.
void WriteValue(YamlWriter& writer, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object:
      writer.BeginMapping();
      for (const auto& [key, item] : value.items()) {
        writer.Key(key);
        WriteValue(writer, item);
      }
      writer.EndMapping();
      break;
    case nlohmann::ordered_json::value_t::array:
      writer.BeginSequence();
      for (const auto& item : value) WriteValue(writer, item);
      writer.EndSequence();
      break;
    case nlohmann::ordered_json::value_t::string:
      writer.String(value.get_ref<const std::string&>());
      break;
    case nlohmann::ordered_json::value_t::boolean:
      writer.Bool(value.get<bool>());
      break;
    case nlohmann::ordered_json::value_t::number_integer:
      writer.Int(value.get<std::int64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_unsigned:
      writer.Uint(value.get<std::uint64_t>());
      break;
    case nlohmann::ordered_json::value_t::number_float:
      writer.Float(value.get<double>());
      break;
    default:
      writer.Null();
      break;
  }
}

std::string SingleQuoted(const std::string& value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "\\'";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

}  // namespace

base::Status InstallationFixture::MakeDirectories(const std::string& path, mode_t mode) {
  std::string current;
  std::string cleaned = CleanPath(path);
  std::size_t i = 0;
  while (i < cleaned.size()) {
    // Searching from i + 1 keeps the leading slash of an absolute path inside the first prefix.
    // "/tmp/a" yields "/tmp" and then "/tmp/a", while "a/b" yields "a" and then "a/b".
    std::size_t j = cleaned.find('/', i + 1);
    if (j == std::string::npos) j = cleaned.size();
    current = cleaned.substr(0, j);
    i = j;
    if (current.empty()) continue;
    // An existing prefix is accepted, so calls are repeatable; mode applies only to directories
    // created now and is reduced by the umask.
    if (::mkdir(current.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(SystemFailure("mkdir", current));
  }
  return {};
}

base::Status InstallationFixture::WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  if (auto ok = MakeDirectories(DirName(path)); !ok) return ok;
  ::unlink(path.c_str());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::Fail(SystemFailure("open", path));
  std::size_t written = 0;
  // write may accept only part of the buffer, so this loops until every byte is out.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      ::close(fd);
      return base::Fail(SystemFailure("write", path));
    }
    written += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  return {};
}

base::Result<std::unique_ptr<InstallationFixture>> InstallationFixture::Create() {
  std::unique_ptr<InstallationFixture> fixture(new InstallationFixture());
  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/krv-fixture-XXXXXX";
  // mkdtemp rewrites the trailing X characters inside the string itself.
  if (::mkdtemp(pattern.data()) == nullptr) return base::Fail(SystemFailure("mkdtemp", pattern));
  char resolved[PATH_MAX];
  if (::realpath(pattern.c_str(), resolved) == nullptr) return base::Fail(SystemFailure("realpath", pattern));
  // root is set before any later step can fail, so an early return destroys the fixture and its
  // destructor removes the partial tree.
  fixture->root = resolved;
  const std::string& root = fixture->root;
  fixture->project = JoinPath({root, "project"});
  fixture->descriptor_path = JoinPath({fixture->project, "deploy", "local", "korvane-installation.yaml"});
  fixture->env_file = JoinPath({root, "installation.env"});
  fixture->auth_dir = JoinPath({root, "auth"});
  fixture->runtime_dir = JoinPath({root, "runtime-auth"});
  fixture->secrets_file = JoinPath({root, "secrets.env"});

  const std::string& project = fixture->project;
  // Together with compose.yaml below, these are the .git directory and subdirectories that
  // IsProjectRoot requires. deploy itself is created as the parent of deploy/local.
  for (const char* dir : {".git", "backend", "frontend", "harness", "tools", "deploy/local"}) {
    if (auto ok = MakeDirectories(JoinPath({project, dir})); !ok) return std::unexpected(ok.error());
  }
  for (const char* file : {"compose.yaml", "deploy/compose.local.yaml", "deploy/compose.server.yaml"}) {
    if (auto ok = WriteFile(JoinPath({project, file}), "services: {}\n"); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = MakeDirectories(fixture->auth_dir, 0700); !ok) return std::unexpected(ok.error());
  ::chmod(fixture->auth_dir.c_str(), 0700);
  if (auto ok = WriteFile(fixture->secrets_file, "OPENAI_API_KEY=sk-fixture-0123456789\n", 0600); !ok) {
    return std::unexpected(ok.error());
  }

  nlohmann::ordered_json& d = fixture->descriptor;
  d["schemaVersion"] = 2;
  d["profile"] = "local";
  d["projectDirectory"] = project;
  d["envFile"] = fixture->env_file;
  d["authentication"]["configDirectory"] = fixture->auth_dir;
  nlohmann::ordered_json& catalog = d["modelCatalog"];
  catalog["defaults"]["interaction"] = "openai/gpt-4.1-mini";
  catalog["embedding"]["id"] = "ollama/nomic-embed-text";
  catalog["embedding"]["dimensions"] = 768;
  nlohmann::ordered_json& provider = catalog["providers"]["openai"];
  provider["authentication"]["mode"] = "secret_env";
  provider["authentication"]["apiKeyEnv"] = "OPENAI_API_KEY";
  provider["session"]["mode"] = "pi_builtin";
  provider["models"]["gpt-4.1-mini"]["session"] = nlohmann::ordered_json::object();
  d["shell"]["mode"] = "full";
  d["shell"]["defaultLocale"] = "en";
  fixture->env["KRV_AUTH_CONFIG_ROOT"] = fixture->auth_dir;
  fixture->env["KRV_SECRETS_FILE"] = fixture->secrets_file;
  if (auto ok = fixture->Write(); !ok) return std::unexpected(ok.error());
  return fixture;
}

InstallationFixture::~InstallationFixture() {
  // FTW_PHYS removes links themselves instead of entering their targets; 16 caps the directory
  // handles nftw keeps open.
  if (!root.empty()) ::nftw(root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

base::Status InstallationFixture::Write() const {
  YamlWriter writer;
  WriteValue(writer, descriptor);
  auto text = writer.Finish();
  if (!text) return base::Fail(base::Errorf("fixture descriptor: %w", text.error()));
  if (auto ok = WriteFile(descriptor_path, *text); !ok) return ok;
  std::string lines;
  // env is a std::map, so lines come out in key order whatever the insertion order.
  for (const auto& [key, value] : env) lines += key + "=" + SingleQuoted(value) + "\n";
  return WriteFile(env_file, lines);
}

base::Status InstallationFixture::EnableRuntimeProjection() {
  if (auto ok = MakeDirectories(runtime_dir, 0755); !ok) return ok;
  if (auto ok = WriteFile(JoinPath({project, "deploy", "compose.auth-runtime-projection.yaml"}), "services: {}\n");
      !ok) {
    return ok;
  }
  // Only the in-memory descriptor and env change here; the directory and the override file are the
  // only disk effects until Write.
  descriptor["profile"] = "server";
  nlohmann::ordered_json& projection = descriptor["authentication"]["runtimeProjection"];
  projection["directory"] = runtime_dir;
  projection["uid"] = 10001;
  projection["gid"] = 10001;
  env["KRV_AUTH_RUNTIME_ROOT"] = runtime_dir;
  return {};
}

base::Status InstallationFixture::EnableGitTransport(const std::string& access) {
  const bool ssh = access == "ssh";
  // access is checked before anything is written, so a bad value leaves the fixture untouched.
  if (!ssh && access != "https") return base::Fail("fixture: access must be ssh or https");
  const std::string override_path = JoinPath({project, "deploy", ssh ? "compose.git-ssh.yaml" : "compose.git-https.yaml"});
  if (auto ok = WriteFile(override_path, "services: {}\n"); !ok) return ok;
  const std::string first = JoinPath({root, "git", ssh ? "id_ed25519" : "credentials"});
  const std::string second = JoinPath({root, "git", ssh ? "known_hosts" : "ca.pem"});
  if (auto ok = WriteFile(first, "fixture\n", 0600); !ok) return ok;
  if (auto ok = WriteFile(second, "fixture\n", 0600); !ok) return ok;
  const std::string remote = ssh ? "git@git.example.com:team/workspace.git" : "https://git.example.com/team/workspace.git";
  // push_back turns a missing overrides entry into an array, and each call appends one more
  // override.
  descriptor["overrides"].push_back(override_path);
  descriptor["workspaceRepository"]["remote"] = remote;
  descriptor["workspaceRepository"]["branch"] = "main";
  descriptor["workspaceRepository"]["access"] = access;
  env["KRV_WORKSPACE_GIT_REMOTE"] = remote;
  env["KRV_WORKSPACE_GIT_BRANCH"] = "main";
  // first and second are the key and known-hosts files for ssh, or the credentials and CA files
  // for https.
  env[ssh ? "KRV_WORKSPACE_GIT_SSH_KEY_FILE" : "KRV_WORKSPACE_GIT_CREDENTIALS_FILE"] = first;
  env[ssh ? "KRV_WORKSPACE_GIT_KNOWN_HOSTS_FILE" : "KRV_WORKSPACE_GIT_CA_FILE"] = second;
  return {};
}

Installation MinimalInstallation(const std::string& root) {
  Installation inst;
  // Paths are built by plain concatenation without cleaning, and nothing is created on disk.
  inst.Path = root + "/deploy/local/korvane-installation.yaml";
  inst.SchemaVersion = 2;
  inst.Profile = "local";
  inst.ProjectDirectory = root;
  inst.EnvFile = root + "/deploy/local/operator.env";
  inst.Shell.Mode = "full";
  inst.Shell.DefaultLocale = "en";
  auto& catalog = inst.ModelCatalog;
  catalog.Defaults.Interaction = "openai/gpt-4.1-mini";
  catalog.Embedding.ID = "ollama/nomic-embed-text:v1.5";
  catalog.Embedding.Dimensions = 768;
  ModelProvider provider;
  provider.Authentication.Mode = "secret_env";
  provider.Authentication.APIKeyEnv = "OPENAI_API_KEY";
  provider.Session = ModelSessionAdapter{"pi_builtin"};
  CatalogModel model;
  model.Session = SessionModel{};
  provider.Models["gpt-4.1-mini"] = model;
  catalog.Providers["openai"] = provider;
  return inst;
}

}  // namespace krv::config::testing
