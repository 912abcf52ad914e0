/*
 * Loads and checks an installation descriptor. load reads at most 1 MiB from a cleaned absolute
 * path, then DecodeDescriptor parses the YAML and strictly decodes exactly one document, and
 * DecodeNormalized applies the catalog and shell defaults. load then checks the schema version,
 * profile, project directory and env file, copies the fields into an Installation and compares
 * several of them against the values parsed from the env file. Overrides, the runtime
 * authentication projection, the Compose files, the Git repository and the current-image override
 * come last. LoadPrepared also requires a canonical projectDirectory, but tolerates some missing
 * files that Load refuses.
 */
#include "config/installation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <re2/re2.h>

#include "base/format.h"
#include "config/pathutil.h"
#include "config/url.h"
#include "config/yaml_strict.h"
#include "dotenv/dotenv.h"
#include "safeio/files.h"

namespace krv::config {

bool DecodeNode(const YamlNode& node, WorkspaceRepository& out, DecodeErrors& errors) {
  MappingReader reader(node, "config.WorkspaceRepository", errors);
  reader.Field("remote", out.Remote).Field("branch", out.Branch).Field("access", out.Access);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, RuntimeProjection& out, DecodeErrors& errors) {
  MappingReader reader(node, "config.RuntimeProjection", errors);
  reader.Field("directory", out.Directory).Field("uid", out.UID).Field("gid", out.GID);
  return reader.Finish();
}

bool DecodeNode(const YamlNode& node, Authentication& out, DecodeErrors& errors) {
  MappingReader reader(node, "config.Authentication", errors);
  // runtimeProjection is read with OptionalField, unlike every other field decoded in this file.
  reader.Field("configDirectory", out.ConfigDirectory).OptionalField("runtimeProjection", out.RuntimeProjection);
  return reader.Finish();
}

namespace {

// The descriptor document as written; decoded strictly (unknown keys refused).
struct InstallationDocument {
  std::int64_t SchemaVersion = 0;  // any integer decodes; only 2 is accepted
  std::string Profile;
  std::string ProjectDirectory;
  std::string EnvFile;
  config::WorkspaceRepository WorkspaceRepository;
  config::Authentication Authentication;
  config::ModelCatalog ModelCatalog;
  config::Shell Shell;
  std::vector<std::string> Overrides;
};

bool DecodeNode(const YamlNode& node, InstallationDocument& out, DecodeErrors& errors) {
  MappingReader reader(node, "config.installationDocument", errors);
  reader.Field("schemaVersion", out.SchemaVersion)
      .Field("profile", out.Profile)
      .Field("projectDirectory", out.ProjectDirectory)
      .Field("envFile", out.EnvFile)
      .Field("workspaceRepository", out.WorkspaceRepository)
      .Field("authentication", out.Authentication)
      .Field("modelCatalog", out.ModelCatalog)
      .Field("shell", out.Shell)
      .Field("overrides", out.Overrides);
  return reader.Finish();
}

constexpr std::string_view kGitSSHOverride = "compose.git-ssh.yaml";
constexpr std::string_view kGitHTTPSOverride = "compose.git-https.yaml";
// Both uid and gid of a runtime projection must equal this value.
constexpr std::uint32_t kRuntimeProjectionID = 10001;

// An error for a failed system call on path, worded like "stat /x: no such file or directory".
base::Error SystemError(std::string_view op, const std::string& path, int error_number) {
  // strerror's first letter is lowercased, so "No such file or directory" reads "no such file or
  // directory" inside the message.
  std::string reason = std::strerror(error_number);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return base::Error(base::Sprintf("%s %s: %s", op, path, reason));
}

// Returns nullopt when the path or any of its components cannot be resolved; the buffer realpath
// allocates is released with std::free.
std::optional<std::string> ResolveLinks(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Whether path does not exist (following links).
bool NotExist(const std::string& path) {
  struct stat st {};
  // Only ENOENT counts as absent. A permission or other failure returns false, so callers go on to
  // the full check and report its error.
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Sets width to the byte length of the character at i, or to 1 when it is not white space. The
// bounds checks keep a multi-byte sequence cut short at the end of text from being read past its
// end.
bool IsUnicodeSpaceAt(std::string_view text, std::size_t i, std::size_t* width) {
  const auto byte = static_cast<unsigned char>(text[i]);
  *width = 1;
  if (byte == ' ' || (byte >= '\t' && byte <= '\r')) return true;
  // U+0085 and U+00A0 (C2 85, C2 A0), U+1680, U+2000..U+200A, U+2028, U+2029,
  // U+202F, U+205F, U+3000.
  if (byte == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    *width = 2;
    return next == 0x85 || next == 0xA0;
  }
  if (i + 2 < text.size()) {
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    const auto b2 = static_cast<unsigned char>(text[i + 2]);
    *width = 3;
    if (byte == 0xE1 && b1 == 0x9A && b2 == 0x80) return true;
    if (byte == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
    if (byte == 0xE2 && b1 == 0x81 && b2 == 0x9F) return true;
    if (byte == 0xE3 && b1 == 0x80 && b2 == 0x80) return true;
  }
  *width = 1;
  return false;
}

// Only the first and the last character are checked, so interior spaces pass. A candidate counts
// only if it ends exactly at the text's end. For "x" followed by C2 A0, back 1 sees A0 alone (no
// match), then back 2 matches with width 2 and 1 + 2 == 3.
bool HasSurroundingSpace(std::string_view text) {
  if (text.empty()) return false;
  std::size_t width = 0;
  if (IsUnicodeSpaceAt(text, 0, &width)) return true;
  // Check the last character: try every start within the last three bytes.
  for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
    const std::size_t start = text.size() - back;
    if (IsUnicodeSpaceAt(text, start, &width) && start + width == text.size()) return true;
  }
  return false;
}

// Without a projection, KRV_AUTH_RUNTIME_ROOT must be missing or empty. With one, it requires the
// server profile, a canonical directory distinct from configDirectory, the fixed ids, an equal
// KRV_AUTH_RUNTIME_ROOT and no declared automatic override. load calls this after storing cleaned
// overrides, so the comparison sees cleaned paths.
base::Status validateRuntimeAuthProjection(const Installation& installation, const EnvironmentValues& env) {
  auto lookup = [&env](const std::string& key) {
    auto found = env.find(key);
    return found == env.end() ? std::string() : found->second;
  };
  if (!installation.HasRuntimeAuthProjection()) {
    if (!lookup("KRV_AUTH_RUNTIME_ROOT").empty()) {
      return base::Fail("KRV_AUTH_RUNTIME_ROOT requires authentication.runtimeProjection");
    }
    return {};
  }
  const RuntimeProjection& projection = installation.RuntimeAuthProjection();
  if (installation.Profile != "server") return base::Fail("authentication.runtimeProjection requires the server profile");
  if (!safeio::ValidateCanonicalPath(projection.Directory) ||
      projection.Directory == installation.Authentication.ConfigDirectory) {
    return base::Fail("authentication.runtimeProjection.directory must be a distinct absolute canonical path");
  }
  if (projection.UID != kRuntimeProjectionID || projection.GID != kRuntimeProjectionID) {
    return base::Fail("authentication.runtimeProjection requires uid and gid 10001");
  }
  if (lookup("KRV_AUTH_RUNTIME_ROOT") != projection.Directory) {
    return base::Fail("authentication.runtimeProjection.directory must match KRV_AUTH_RUNTIME_ROOT");
  }
  const std::string automatic = installation.runtimeAuthProjectionComposePath();
  for (const std::string& override_path : installation.Overrides) {
    if (override_path == automatic) {
      return base::Fail("runtime authentication Compose override is automatic and must not be declared");
    }
  }
  return {};
}

base::Status validateRepositoryRemote(const std::string& remote, const std::string& access) {
  const base::Error invalid("workspaceRepository remote is invalid");
  if (remote.empty() || HasSurroundingSpace(remote) || remote.find('\0') != std::string::npos) {
    return base::Fail(invalid);
  }
  if (access == "ssh") {
    static const RE2 kShortSSH(R"(git@[^:/\s]+:[^\s]+)");
    if (RE2::FullMatch(remote, kShortSSH)) return {};
  }
  auto url = ParseURL(remote);
  if (!url || url->Hostname.empty() || url->HasQuery || url->HasFragment) return base::Fail(invalid);
  if (url->HasUserInfo && (access == "https" || url->HasPassword)) return base::Fail(invalid);
  if (access == "https" && url->Scheme != "https") {
    return base::Fail("workspaceRepository remote does not match HTTPS access");
  }
  if (access == "ssh" && url->Scheme != "ssh") {
    return base::Fail("workspaceRepository remote does not match SSH access");
  }
  return {};
}

// The pattern already limits the characters. The further checks refuse "..", "@{" and a ".lock"
// suffix: "release/1.2" passes, while "a..b" and "main.lock" fail.
bool ValidBranch(const std::string& branch) {
  static const RE2 kBranch(R"([A-Za-z0-9][A-Za-z0-9._/-]*)");
  if (!RE2::FullMatch(branch, kBranch)) return false;
  if (branch.find("..") != std::string::npos || branch.find("@{") != std::string::npos) return false;
  if (branch.front() == '-') return false;
  constexpr std::string_view kLock = ".lock";
  if (branch.size() >= kLock.size() && std::string_view(branch).substr(branch.size() - kLock.size()) == kLock) {
    return false;
  }
  return true;
}

// The transport is chosen by an override's base name, and a second transport override fails. With
// no transport, all three repository fields must be empty. With one, the access must name it, the
// fields must be valid, the remote and branch must equal their environment values, and the
// transport's two credential paths must be regular files.
base::Status validateWorkspaceRepository(const Installation& installation, const EnvironmentValues& env) {
  std::string transport;
  for (const std::string& override_path : installation.Overrides) {
    const std::string base = BaseName(override_path);
    std::string kind;
    if (base == kGitSSHOverride) kind = "ssh";
    if (base == kGitHTTPSOverride) kind = "https";
    if (kind.empty()) continue;
    if (!transport.empty()) return base::Fail("installation must select exactly one Git transport override");
    transport = kind;
  }
  const WorkspaceRepository& repository = installation.WorkspaceRepository;
  if (transport.empty()) {
    if (repository.Remote.empty() && repository.Branch.empty() && repository.Access.empty()) return {};
    return base::Fail("workspaceRepository requires one Git transport override");
  }
  if (repository.Remote.empty() || repository.Branch.empty() || repository.Access.empty()) {
    return base::Fail("workspaceRepository is required for a Git installation");
  }
  if (repository.Access != transport) {
    return base::Fail("workspaceRepository access does not match the Git transport override");
  }
  if (auto ok = ValidateRepositoryFields(repository); !ok) return ok;
  auto lookup = [&env](const std::string& key) {
    auto found = env.find(key);
    return found == env.end() ? std::string() : found->second;
  };
  if (lookup("KRV_WORKSPACE_GIT_REMOTE") != repository.Remote ||
      lookup("KRV_WORKSPACE_GIT_BRANCH") != repository.Branch) {
    return base::Fail("workspaceRepository does not match the installation environment");
  }
  // https needs a credentials file and a CA file; ssh needs a key file and a known-hosts file.
  const std::vector<std::string> keys =
      transport == "https"
          ? std::vector<std::string>{"KRV_WORKSPACE_GIT_CREDENTIALS_FILE", "KRV_WORKSPACE_GIT_CA_FILE"}
          : std::vector<std::string>{"KRV_WORKSPACE_GIT_SSH_KEY_FILE", "KRV_WORKSPACE_GIT_KNOWN_HOSTS_FILE"};
  for (const std::string& key : keys) {
    // A missing key yields "", which fails requireRegularFile's absolute-path check.
    if (!requireRegularFile(lookup(key), key)) return base::Fail("workspaceRepository credentials are unavailable");
  }
  return {};
}

// A descriptor is a few kilobytes; anything past this bound is refused, not read.
constexpr std::size_t kDescriptorLimit = 1 << 20;

// Reads the whole descriptor; the error is the open or read failure.
base::Result<std::string> ReadDescriptor(const std::string& path) {
  // O_NONBLOCK keeps open from waiting if the path is a FIFO, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Errorf("open installation file: %w", SystemError("open", path, errno)));
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      const int error_number = errno;
      ::close(fd);
      return base::Fail(base::Errorf("read installation file: %w", SystemError("read", path, error_number)));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    // Checked after every append, so at most the limit plus one buffer is read before refusing; a
    // file of exactly 1048576 bytes is accepted.
    if (content.size() > kDescriptorLimit) {
      ::close(fd);
      return base::Fail(base::Errorf("read installation file: %w",
                                     base::Error("installation file is larger than 1048576 bytes")));
    }
  }
  ::close(fd);
  return content;
}

base::Status DecodeFirstDocument(const YamlNode& node, InstallationDocument& document) {
  if (auto decoded = DecodeStrict(node, document); !decoded) {
    // A descriptor still carrying the old metadataGeneration key gets a migration message instead.
    // The match is on the decoder's message text, so it depends on that exact wording.
    if (decoded.error().Message().find("field metadataGeneration not found") != std::string::npos) {
      return base::Fail(
          "migration_required: metadataGeneration was replaced by modelCatalog in installation schema version 2");
    }
    return base::Fail(base::Errorf("read installation file: %w", decoded.error()));
  }
  return {};
}

base::Result<InstallationDocument> DecodeDescriptor(std::string_view content) {
  InstallationDocument document;
  auto documents = LoadDocuments(content);
  if (!documents) {
    // The first document is judged before anything that follows it: when only
    // a later document fails to parse, the first one's decoding errors win.
    if (auto first = LoadFirstDocument(content)) {
      if (auto ok = DecodeFirstDocument(*first, document); !ok) return std::unexpected(ok.error());
    }
    return base::Fail(base::Errorf("read installation file: %w", documents.error()));
  }
  // Empty or comment-only content yields no document and fails with an "EOF" cause.
  if (documents->empty()) return base::Fail(base::Errorf("read installation file: %w", base::Error("EOF")));
  if (auto ok = DecodeFirstDocument(documents->front(), document); !ok) return std::unexpected(ok.error());
  // A second document is reported only after the first decodes cleanly, so the first document's
  // errors take precedence.
  if (documents->size() > 1) return base::Fail("installation file must contain one YAML document");
  return document;
}

// The descriptor decoded, with the catalog and shell defaults applied.
base::Result<InstallationDocument> DecodeNormalized(std::string_view content) {
  auto decoded = DecodeDescriptor(content);
  if (!decoded) return decoded;
  // The defaults are applied only after a successful decode, and a failure in either one ends the
  // result.
  if (auto ok = decoded->ModelCatalog.NormalizeDefaults(); !ok) return std::unexpected(ok.error());
  if (auto ok = decoded->Shell.NormalizeDefaults(); !ok) return std::unexpected(ok.error());
  return decoded;
}

base::Result<Installation> load(const std::string& raw_path, bool prepared) {
  // The order of the checks below decides which error is reported first when several apply.
  if (!IsAbsolutePath(raw_path)) return base::Fail("installation path must be absolute");
  const std::string path = CleanPath(raw_path);
  if (BaseName(path) != kDescriptorName) {
    return base::Fail(base::Sprintf("installation file must be named %s", kDescriptorName));
  }
  if (auto ok = requireRegularFile(path, "installation file"); !ok) return std::unexpected(ok.error());
  auto content = ReadDescriptor(path);
  if (!content) return std::unexpected(content.error());
  auto decoded = DecodeNormalized(*content);
  if (!decoded) return std::unexpected(decoded.error());
  InstallationDocument& document = *decoded;

  // Checked after decoding, so the migration message appears only when the rest of the document
  // decodes.
  if (document.SchemaVersion != 2) return base::Fail("migration_required: installation schemaVersion must be 2");
  if (document.Profile != "local" && document.Profile != "server") {
    return base::Fail("profile must be local or server");
  }
  if (auto ok = requireDirectory(document.ProjectDirectory, "projectDirectory"); !ok) {
    return std::unexpected(ok.error());
  }
  // Only LoadPrepared adds this check, on top of requireDirectory.
  if (prepared && !requireCanonicalDirectory(document.ProjectDirectory)) {
    return base::Fail("projectDirectory must be canonical and accessible");
  }
  const std::string project = CleanPath(document.ProjectDirectory);
  for (const char* legacy : {"models.json", "settings.json"}) {
    struct stat st {};
    // lstat counts any entry, even a dangling link, as a legacy source. errno is read only after
    // lstat fails, and ENOENT moves on to the next name.
    if (::lstat(JoinPath({project, "deploy", "pi", legacy}).c_str(), &st) == 0) {
      return base::Fail(
          "migration_required: remove legacy deploy/pi model sources after reviewing the schema version 2 candidate");
    }
    if (errno != ENOENT) return base::Fail("legacy deploy/pi model sources could not be inspected");
  }
  if (auto ok = requireRegularFile(document.EnvFile, "envFile"); !ok) return std::unexpected(ok.error());
  if (!safeio::ValidateCanonicalPath(document.Authentication.ConfigDirectory)) {
    return base::Fail("authentication.configDirectory must be an absolute canonical path");
  }

  // Overrides are left empty here; the loop below appends each one, cleaned, after checking it.
  Installation installation;
  installation.Path = path;
  installation.SchemaVersion = 2;
  installation.Profile = document.Profile;
  installation.ProjectDirectory = project;
  installation.EnvFile = CleanPath(document.EnvFile);
  installation.WorkspaceRepository = document.WorkspaceRepository;
  installation.Authentication = document.Authentication;
  installation.ModelCatalog = std::move(document.ModelCatalog);
  installation.Shell = document.Shell;

  // The env file is read once here and its values are shared by every check that follows.
  auto env = installation.environmentValues();
  if (!env) return base::Fail("installation secret declarations could not be read");
  if (auto ok = installation.ModelCatalog.Validate(*env); !ok) return std::unexpected(ok.error());
  auto config_root = env->find("KRV_AUTH_CONFIG_ROOT");
  if (config_root == env->end() || config_root->second != installation.Authentication.ConfigDirectory) {
    return base::Fail("authentication.configDirectory must match KRV_AUTH_CONFIG_ROOT");
  }

  const std::string git_https = JoinPath({project, "deploy", kGitHTTPSOverride});
  const std::string git_ssh = JoinPath({project, "deploy", kGitSSHOverride});
  // The raw override is compared with paths built from the cleaned project, so the tolerance
  // applies only to an override written in exactly that form. A check failure is ignored only when
  // prepared, the override is a transport override and it does not exist.
  for (const std::string& override_path : document.Overrides) {
    const bool git_transport = override_path == git_https || override_path == git_ssh;
    if (auto ok = requireRegularFile(override_path, "override"); !ok) {
      if (!(prepared && git_transport && NotExist(override_path))) return std::unexpected(ok.error());
    }
    installation.Overrides.push_back(CleanPath(override_path));
  }
  if (auto ok = validateRuntimeAuthProjection(installation, *env); !ok) return std::unexpected(ok.error());
  if (installation.HasRuntimeAuthProjection()) {
    if (auto ok = requireRegularFile(installation.runtimeAuthProjectionComposePath(),
                                     "runtime authentication Compose override");
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  const std::vector<std::string> compose_files = installation.ComposeFiles();
  for (std::size_t i = 0; i < 2; ++i) {
    // Only the first two Compose files are checked here; when prepared, a missing one is skipped.
    if (prepared && NotExist(compose_files[i])) continue;
    if (auto ok = requireRegularFile(compose_files[i], "Compose file"); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = validateWorkspaceRepository(installation, *env); !ok) return std::unexpected(ok.error());

  // The current-image override is optional: absence passes, but an existing entry, judged by lstat
  // so a link fails, must be a regular file.
  struct stat st {};
  const std::string current_image = installation.CurrentImageOverridePath();
  if (::lstat(current_image.c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Fail("installation current-image override could not be inspected");
  } else if (!S_ISREG(st.st_mode)) {
    return base::Fail("installation current-image override must be a regular file");
  }
  return installation;
}

// stat follows links, so a link to the right kind of file passes. Only the file-type bits are
// compared with kind.
base::Status RequireKind(const std::string& path, std::string_view label, mode_t kind, std::string_view noun) {
  if (!IsAbsolutePath(path)) return base::Fail(base::Sprintf("%s must be an absolute path", label));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return base::Fail(base::Errorf("%s is unavailable: %w", label, SystemError("stat", path, errno)));
  }
  if ((st.st_mode & S_IFMT) != kind) return base::Fail(base::Sprintf("%s must be %s", label, noun));
  return {};
}

}  // namespace

// The path is not only read but checked against the file system and the env file.
base::Result<Installation> Load(const std::string& path) { return load(path, false); }

base::Result<Installation> LoadPrepared(const std::string& path) { return load(path, true); }

base::Status requireRegularFile(const std::string& path, std::string_view label) {
  return RequireKind(path, label, S_IFREG, "a regular file");
}

base::Status requireDirectory(const std::string& path, std::string_view label) {
  return RequireKind(path, label, S_IFDIR, "a directory");
}

// The resolved path must equal path exactly, so a symlink component fails here even when
// ValidateCanonicalPath passed.
base::Status requireCanonicalDirectory(const std::string& path) {
  if (auto ok = safeio::ValidateCanonicalPath(path); !ok) return ok;
  std::optional<std::string> resolved = ResolveLinks(path);
  if (!resolved || *resolved != path) return base::Fail("directory path is unavailable or contains a symlink");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("directory path is unavailable");
  return {};
}

base::Result<EnvironmentValues> parseComposeDotenv(std::string_view bytes, const EnvironmentLookup& lookup) {
  dotenv::Lookup adapted;
  if (lookup) {
    // The adapter captures lookup by reference and is used only while ParseMap runs. An empty
    // lookup leaves adapted empty.
    adapted = [&lookup](std::string_view name) { return lookup(std::string(name)); };
  }
  auto parsed = dotenv::ParseMap(bytes, adapted);
  // Every dotenv error collapses into this one message.
  if (!parsed) return base::Fail("dotenv parsing failed");
  return std::move(*parsed);
}

base::Result<EnvironmentValues> parseComposeDotenv(std::string_view bytes) {
  // Variables the file refers to resolve from the process environment.
  return parseComposeDotenv(bytes, ProcessEnvironmentLookup());
}

base::Result<EnvironmentValues> Installation::environmentValues() const {
  // The env file is read and parsed anew on every call.
  auto bytes = safeio::ReadCanonicalRegular(EnvFile, kEnvironmentFileLimit);
  if (!bytes) return base::Fail("installation environment could not be read");
  auto values = parseComposeDotenv(*bytes);
  if (!values) return base::Fail("installation environment could not be read");
  return values;
}

// Returns "" both for a missing key and for a file that cannot be read.
std::string Installation::EnvironmentValue(const std::string& key) const {
  auto values = environmentValues();
  if (!values) return "";
  auto found = values->find(key);
  return found == values->end() ? std::string() : found->second;
}

// Runs only decoding and the defaults, with no file-system checks, so any text can be tested.
base::Status DecodeDescriptorText(std::string_view content) {
  auto decoded = DecodeNormalized(content);
  if (!decoded) return std::unexpected(decoded.error());
  return {};
}

// Also reached through validateWorkspaceRepository once the transport and access agree.
base::Status ValidateRepositoryFields(const WorkspaceRepository& repository) {
  if (repository.Remote.empty() || repository.Branch.empty() || repository.Access.empty()) {
    return base::Fail("workspaceRepository is required for a Git installation");
  }
  if (!ValidBranch(repository.Branch)) return base::Fail("workspaceRepository branch is invalid");
  return validateRepositoryRemote(repository.Remote, repository.Access);
}

}  // namespace krv::config
