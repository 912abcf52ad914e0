/*
 * Builds, seals, writes and checks installation plans. CollectInputs gathers every file a plan
 * depends on: the fixed files, the workspace and authentication trees, secret files, release
 * manifest entries, existing overrides and the git HEAD. CaptureInputs records a keyed seal and a
 * workspace listing, so that Snapshot::Unchanged can later spot any change. WritePlan refuses
 * unless each snapshot is still unchanged, then writes a fresh key and the plan sealed with it.
 * VerifyPlan later recomputes that seal from the plan bytes and the current files. Nearly every
 * failure collapses into ErrPlanInputs, so callers learn only that validation must be repeated.
 */
#include "plan/plan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "base/format.h"
#include "base/unique_fd.h"
#include "config/pathutil.h"
#include "config/yaml_strict.h"
#include "jsonutil/json.h"
#include "output/utf8.h"
#include "preflight/manifest.h"
#include "safeio/files.h"

namespace krv::plan {
namespace {

using Json = nlohmann::ordered_json;

// 32 MiB per input file; a larger input fails the seal instead of being hashed.
constexpr std::int64_t kInputFileLimit = 33554432;
// 256 MiB summed over all inputs of one seal, counted as each file is read.
constexpr std::int64_t kInputTotalLimit = 268435456;
// 1 MiB cap on the bootstrap YAML read for its secret file paths.
constexpr std::int64_t kBootstrapLimit = 1048576;
// Cap for .git/HEAD and the branch reference file, which hold a single short line.
constexpr std::int64_t kGitRefLimit = 1024;
// 64 MiB, the largest plan file VerifyPlan will parse.
constexpr std::int64_t kPlanLimit = 64 << 20;

// Failures inside this module all return the same error; only results from other modules
// (manifest, nested walks) pass their own error up unchanged.
std::unexpected<base::Error> Fail() { return base::Fail(ErrPlanInputs()); }

std::string_view Trim(std::string_view text) {
  // The cast to unsigned char keeps isspace defined for bytes above 0x7F.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool Exists(const std::string& path) {
  struct stat st {};
  // A path counts as present unless lstat reports ENOENT, so an unreadable path (EACCES) is
  // treated as existing. Because lstat does not follow links, a dangling symlink also counts.
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Sorted names of one directory's entries.
base::Result<std::vector<std::string>> DirectoryNames(int dir_fd) {
  // fdopendir takes ownership of the descriptor and closedir closes it, so a duplicate is used and
  // the caller's dir_fd stays open under its UniqueFd.
  int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return Fail();
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  ::rewinddir(dir);
  std::vector<std::string> names;
  // readdir returns null both at the end and on error; errno is cleared before each call so that
  // only a real error leaves it set.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  if (errno != 0) return Fail();
  // Byte-order sorting makes the walk, and hence the input list, the same on every run whatever
  // order the file system returns.
  std::sort(names.begin(), names.end());
  return names;
}

bool ValidUTF8(std::string_view text) {
  while (!text.empty()) {
    const output::utf8::Rune rune = output::utf8::Decode(text);
    // Any malformed sequence rejects the whole name; an empty name is valid.
    if (!rune.valid) return false;
    text.remove_prefix(rune.size);
  }
  return true;
}

// entries is shared across the whole recursion, so kMaxTreeEntries bounds the entire tree, not one
// directory: 10,000 entries pass and the 10,001st fails. Regular files are appended in
// depth-first, sorted order.
base::Status Walk(int dir_fd, const std::string& path, bool skip_git, std::size_t& entries,
                  std::vector<std::string>& files) {
  base::Result<std::vector<std::string>> names = DirectoryNames(dir_fd);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    // Counted before the .git check, so a skipped .git entry still uses one slot and must still be
    // statable with a valid name.
    if (++entries > kMaxTreeEntries) return Fail();
    // The plan names every input in JSON; a name JSON cannot carry exactly
    // would leave a plan whose inputs cannot be found again.
    if (!ValidUTF8(name)) return Fail();
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail();
    // With the root directory the base path is empty, so a child becomes "/name" rather than
    // "//name".
    const std::string child = path + "/" + name;
    if (skip_git && name == ".git") continue;
    if (S_ISREG(st.st_mode)) {
      files.push_back(child);
    } else if (S_ISDIR(st.st_mode)) {
      // O_DIRECTORY and O_NOFOLLOW make the open fail if the entry was swapped for a link or a
      // non-directory after fstatat, and O_NONBLOCK keeps such an open from blocking.
      base::UniqueFd fd(::openat(dir_fd, name.c_str(),
                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!fd.Valid()) return Fail();
      if (auto walked = Walk(fd.Get(), child, skip_git, entries, files); !walked) return walked;
    } else {
      // Symlinks, FIFOs, sockets and devices abort the whole walk rather than being skipped.
      return Fail();
    }
  }
  return {};
}

// The values of the bootstrap file's per-database secret file maps.
base::Result<std::vector<std::string>> BootstrapSecretFiles(const std::string& bootstrap) {
  base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(bootstrap, kBootstrapLimit);
  if (!text) return Fail();
  base::Result<std::vector<config::YamlNode>> documents = config::LoadDocuments(*text);
  if (!documents || documents->size() != 1) return Fail();
  config::DecodeErrors errors;
  config::MappingReader root((*documents)[0], "bootstrap", errors);
  std::vector<std::string> paths;
  if (const config::YamlNode* databases = root.Take("databases")) {
    if (!databases->IsSequence()) return Fail();
    for (std::size_t i = 0; i < databases->size(); ++i) {
      config::MappingReader entry((*databases)[i], "bootstrap.database", errors);
      std::map<std::string, std::string> secret_files;
      std::map<std::string, std::string> evidence_secret_files;
      entry.Map("secretFiles", secret_files).Map("evidenceSecretFiles", evidence_secret_files);
      if (!entry.ok()) return Fail();
      for (const auto& [key, value] : secret_files) paths.push_back(value);
      for (const auto& [key, value] : evidence_secret_files) paths.push_back(value);
    }
  }
  // Decode errors from every reader share one errors list, so a problem found anywhere fails here
  // even if each entry passed its own check.
  if (!root.ok() || !errors.empty()) return Fail();
  return paths;
}

bool IsHex40(std::string_view text) {
  // Exactly 40 hex digits in either case; anything else, including a still unresolved "ref: ..."
  // line, is not taken as a revision.
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

// Adds the workspace's HEAD (and the branch reference it names) to files and
// returns the revision.
base::Result<std::string> WorkspaceRevision(const std::string& workspaces,
                                            std::vector<std::string>& files) {
  const std::string git = config::JoinPath({workspaces, ".git"});
  const std::string head_path = git + "/HEAD";
  base::Result<std::string> head = safeio::ReadCanonicalRegular(head_path, kGitRefLimit);
  if (!head) return std::string("content-snapshot");
  files.push_back(head_path);
  std::string text(Trim(*head));
  if (text.starts_with("ref: refs/")) {
    // For "ref: refs/heads/main", substr(5) drops "ref: " and leaves "refs/heads/main", which must
    // be a safe relative path before it is joined under .git.
    const std::string reference = text.substr(5);
    if (!preflight::SafeRelative(reference)) return Fail();
    const std::string reference_path = git + "/" + reference;
    // If the branch file cannot be read, text keeps the "ref: ..." line and the result falls back
    // to "content-snapshot".
    if (base::Result<std::string> target = safeio::ReadCanonicalRegular(reference_path, kGitRefLimit)) {
      files.push_back(reference_path);
      text = std::string(Trim(*target));
    }
  }
  return IsHex40(text) ? text : std::string("content-snapshot");
}

// Texts of the plan are encoded with invalid UTF-8 replaced, never thrown on;
// tree listings refuse such names before they get here.
std::string Compact(const Json& j) {
  // Compact form: no whitespace, no ASCII escaping. This exact form is what the seal hashes, so
  // seal() and VerifyPlan must both produce it.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string Indented(const Json& j) {
  // The plan file form. VerifyPlan insists that the stored bytes equal this encoding of their own
  // parse.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The seal over an encoded plan and the current bytes of its inputs.
base::Result<std::string> SealEncoded(std::string_view key, const std::string& encoded,
                                      const std::vector<std::string>& inputs,
                                      const std::vector<std::string>& absent) {
  // Absent paths are checked before any hashing. An override that has appeared since capture fails
  // the seal instead of being silently ignored.
  for (const std::string& path : absent) {
    if (Exists(path)) return Fail();
  }
  std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr),
                                                  EVP_MAC_free);
  if (!mac) return Fail();
  std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                          EVP_MAC_CTX_free);
  // A writable char array, because OSSL_PARAM_construct_utf8_string takes a non-const pointer.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0),
                         OSSL_PARAM_construct_end()};
  const auto update = [&](std::string_view bytes) {
    return EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                          bytes.size()) == 1;
  };
  // ctx is checked here, before first use, because EVP_MAC_CTX_new may return null.
  if (!ctx || EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                           params) != 1 ||
      !update(encoded)) {
    return Fail();
  }
  std::int64_t total = 0;
  for (const std::string& path : inputs) {
    base::Result<std::string> content = safeio::ReadCanonicalRegular(path, kInputFileLimit);
    if (!content) return Fail();
    total += static_cast<std::int64_t>(content->size());
    if (total > kInputTotalLimit) return Fail();
    // Each file is framed by [path, length], so content cannot shift between files unnoticed:
    // "ab"+"c" hashes as ["A",2]ab["B",1]c, while "a"+"bc" hashes as ["A",1]a["B",2]bc.
    const Json header = Json::array({path, content->size()});
    if (!update(Compact(header)) || !update(*content)) return Fail();
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out, &length, sizeof out) != 1) return Fail();
  // The 32-byte HMAC-SHA256 result, hex encoded to 64 characters.
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(out), length));
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes the same time wherever the bytes differ. The length test is not constant
  // time, but both seals are fixed-length hex.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Optional catalog fields are omitted when empty or unset, while "interaction", "authentication",
// "models" and "embedding" are always written. With ordered_json, key order follows insertion
// order, which keeps the plan's encoding stable.
Json ModelCatalogJSON(const config::ModelCatalog& catalog) {
  Json defaults;
  defaults["interaction"] = catalog.Defaults.Interaction;
  if (!catalog.Defaults.Session.empty()) defaults["session"] = catalog.Defaults.Session;
  if (!catalog.Defaults.MetadataGeneration.empty()) {
    defaults["metadataGeneration"] = catalog.Defaults.MetadataGeneration;
  }
  Json providers = Json::object();
  for (const auto& [name, p] : catalog.Providers) {
    Json provider;
    if (p.Endpoint) {
      Json endpoint;
      endpoint["baseUrl"] = p.Endpoint->BaseURL;
      if (!p.Endpoint->APIVersion.empty()) endpoint["apiVersion"] = p.Endpoint->APIVersion;
      provider["endpoint"] = std::move(endpoint);
    }
    Json auth;
    auth["mode"] = p.Authentication.Mode;
    if (!p.Authentication.APIKeyEnv.empty()) auth["apiKeyEnv"] = p.Authentication.APIKeyEnv;
    provider["authentication"] = std::move(auth);
    if (p.Session) provider["session"] = Json{{"mode", p.Session->Mode}};
    if (p.MetadataGeneration) {
      provider["metadataGeneration"] = Json{{"litellmProvider", p.MetadataGeneration->LiteLLMProvider}};
    }
    Json models = Json::object();
    for (const auto& [model_name, m] : p.Models) {
      Json model = Json::object();
      if (!m.Label.empty()) model["label"] = m.Label;
      if (!m.UpstreamModel.empty()) model["upstreamModel"] = m.UpstreamModel;
      if (m.Session) {
        const config::SessionModel& s = *m.Session;
        Json session;
        session["reasoning"] = s.Reasoning;
        session["input"] = s.Input;
        if (s.Cost) {
          session["cost"] = Json{{"input", s.Cost->Input},
                                 {"output", s.Cost->Output},
                                 {"cacheRead", s.Cost->CacheRead},
                                 {"cacheWrite", s.Cost->CacheWrite}};
        }
        session["contextWindow"] = s.ContextWindow;
        session["maxTokens"] = s.MaxTokens;
        if (s.Compatibility) {
          const config::ModelCompatibility& c = *s.Compatibility;
          Json compat;
          compat["supportsDeveloperRole"] = c.SupportsDeveloperRole;
          compat["supportsReasoningEffort"] = c.SupportsReasoningEffort;
          compat["supportsStore"] = c.SupportsStore;
          if (!c.MaxTokensField.empty()) compat["maxTokensField"] = c.MaxTokensField;
          if (!c.ThinkingFormat.empty()) compat["thinkingFormat"] = c.ThinkingFormat;
          session["compatibility"] = std::move(compat);
        }
        model["session"] = std::move(session);
      }
      if (m.MetadataGeneration) {
        model["metadataGeneration"] = Json{{"disableThinking", m.MetadataGeneration->DisableThinking}};
      }
      models[model_name] = std::move(model);
    }
    provider["models"] = std::move(models);
    providers[name] = std::move(provider);
  }
  Json j;
  j["defaults"] = std::move(defaults);
  j["embedding"] = Json{{"id", catalog.Embedding.ID}, {"dimensions", catalog.Embedding.Dimensions}};
  j["providers"] = std::move(providers);
  return j;
}

}  // namespace

const base::Error& ErrPlanInputs() {
  // A function-local static, so every failure refers to the same error object.
  static const base::Error error(
      "plan inputs changed or protected plan files are unavailable; repeat validation and "
      "produce a new plan");
  return error;
}

base::Result<std::vector<std::string>> treeFiles(const std::string& directory, bool skip_git) {
  // The directory must already be in canonical form; the open then refuses a symlink at the final
  // component.
  if (!safeio::ValidateCanonicalPath(directory)) return Fail();
  base::UniqueFd fd(
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.Valid()) return Fail();
  std::vector<std::string> files;
  std::size_t entries = 0;
  const std::string base = directory == "/" ? std::string() : directory;
  if (auto walked = Walk(fd.Get(), base, skip_git, entries, files); !walked) {
    return base::Fail(walked.error());
  }
  return files;
}

base::Result<Inputs> CollectInputs(const std::string& workspaces, const std::string& bootstrap,
                                   const std::string& manifest_path,
                                   const config::Installation& installation) {
  Inputs inputs;
  std::vector<std::string>& files = inputs.files;
  // The installation file, its env file, the bootstrap file and the manifest are always inputs,
  // whether or not they exist. A missing one then fails at sealing time.
  files = {installation.Path, installation.EnvFile, bootstrap, manifest_path};
  for (const auto& [tree, skip_git] :
       {std::pair<std::string, bool>{workspaces, true}, {installation.AuthenticationDirectory(), false}}) {
    base::Result<std::vector<std::string>> listed = treeFiles(tree, skip_git);
    if (!listed) return base::Fail(listed.error());
    files.insert(files.end(), listed->begin(), listed->end());
  }
  base::Result<std::vector<std::string>> secrets = installation.SecretFiles();
  // Unlike the other steps, a failure to list installation secret files is reported as the
  // module's own error.
  if (!secrets) return Fail();
  files.insert(files.end(), secrets->begin(), secrets->end());
  base::Result<std::vector<std::string>> database_secrets = BootstrapSecretFiles(bootstrap);
  if (!database_secrets) return base::Fail(database_secrets.error());
  files.insert(files.end(), database_secrets->begin(), database_secrets->end());
  base::Result<preflight::Manifest> manifest = preflight::LoadManifest(manifest_path);
  if (!manifest) return base::Fail(manifest.error());
  const std::string release_directory = config::DirName(manifest_path);
  for (const auto& [relative, digest] : manifest->files) {
    // Manifest paths are relative to the directory holding the manifest file.
    files.push_back(config::JoinPath({release_directory, relative}));
  }
  for (const std::string& override_path : installation.Overrides) {
    // Overrides present now become inputs; the rest are reported by AbsentOverrides. Each override
    // lands in exactly one list only if nothing changes between the two calls.
    if (Exists(override_path)) files.push_back(override_path);
  }
  base::Result<std::string> revision = WorkspaceRevision(workspaces, files);
  if (!revision) return base::Fail(revision.error());
  inputs.revision = std::move(*revision);
  std::sort(files.begin(), files.end());
  // Sort and unique yield the byte-ordered, distinct list promised by Inputs, e.g. a secret file
  // that also lies inside the authentication tree appears once.
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return inputs;
}

std::vector<std::string> AbsentOverrides(const config::Installation& installation) {
  std::vector<std::string> absent;
  for (const std::string& override_path : installation.Overrides) {
    if (!Exists(override_path)) absent.push_back(override_path);
  }
  return absent;
}

// Key order here fixes the plan file's layout, and therefore also the bytes that the seal covers.
Json ToJSON(const Plan& plan) {
  Json j;
  j["schema_version"] = plan.schema_version;
  j["validator_protocol"] = plan.validator_protocol;
  j["validator"] = plan.validator;
  j["installation"] = plan.installation;
  j["release"] = plan.release;
  j["platform"] = plan.platform;
  j["workspace_directory"] = plan.workspace_directory;
  j["workspace_revision"] = plan.workspace_revision;
  j["inputs"] = plan.inputs;
  j["absent_inputs"] = plan.absent_inputs;
  j["input_seal"] = plan.input_seal;
  j["report"] = preflight::ToJSON(plan.report);
  return j;
}

std::string EncodePlan(const Plan& plan) { return Indented(ToJSON(plan)); }

Json InstallationJSON(const config::Installation& in) {
  Json j;
  j["Path"] = in.Path;
  j["SchemaVersion"] = in.SchemaVersion;
  j["Profile"] = in.Profile;
  j["ProjectDirectory"] = in.ProjectDirectory;
  j["EnvFile"] = in.EnvFile;
  j["WorkspaceRepository"] = Json{{"Remote", in.WorkspaceRepository.Remote},
                                  {"Branch", in.WorkspaceRepository.Branch},
                                  {"Access", in.WorkspaceRepository.Access}};
  Json auth;
  auth["ConfigDirectory"] = in.Authentication.ConfigDirectory;
  if (in.Authentication.RuntimeProjection) {
    const config::RuntimeProjection& p = *in.Authentication.RuntimeProjection;
    auth["RuntimeProjection"] = Json{{"Directory", p.Directory}, {"UID", p.UID}, {"GID", p.GID}};
  } else {
    // An unset projection is written as null rather than omitted, so the key is always present.
    auth["RuntimeProjection"] = nullptr;
  }
  j["Authentication"] = std::move(auth);
  j["ModelCatalog"] = ModelCatalogJSON(in.ModelCatalog);
  Json shell;
  shell["mode"] = in.Shell.Mode;
  shell["defaultLocale"] = in.Shell.DefaultLocale;
  if (!in.Shell.Adapter.empty()) shell["adapter"] = in.Shell.Adapter;
  j["Shell"] = std::move(shell);
  j["Overrides"] = in.Overrides;
  return j;
}

base::Result<std::string> seal(std::string_view key, const Plan& plan) {
  // The seal covers every plan field except itself, so input_seal is cleared on a copy first.
  // Sealing a plan that is already sealed gives the same result as sealing it before.
  Plan unsealed = plan;
  unsealed.input_seal.clear();
  return SealEncoded(key, Compact(ToJSON(unsealed)), plan.inputs, plan.absent_inputs);
}

base::Result<Snapshot> CaptureInputs(const std::vector<std::string>& inputs,
                                     const std::string& workspaces,
                                     const std::vector<std::string>& absent,
                                     base::RandomSource& random) {
  Snapshot snapshot;
  // Each snapshot has its own random key, unknown outside this object, so its seal cannot be
  // forged from outside.
  base::Result<std::string> key = random.Bytes(kKeyBytes);
  if (!key || key->size() != kKeyBytes) return Fail();
  snapshot.key_ = std::move(*key);
  // Only the input lists are set; every other plan field keeps its default, so this seal tracks
  // file contents and absences, not plan contents.
  snapshot.plan_.inputs = inputs;
  snapshot.plan_.absent_inputs = absent;
  snapshot.workspaces_ = workspaces;
  base::Result<std::string> sealed = seal(snapshot.key_, snapshot.plan_);
  if (!sealed) return base::Fail(sealed.error());
  snapshot.seal_ = std::move(*sealed);
  // The seal covers only listed inputs. The workspace listing is kept as well, so a file added or
  // removed in the workspace later is also caught.
  base::Result<std::vector<std::string>> listing = treeFiles(workspaces, true);
  if (!listing) return base::Fail(listing.error());
  snapshot.listing_ = std::move(*listing);
  return snapshot;
}

bool Snapshot::Unchanged() const {
  base::Result<std::string> sealed = seal(key_, plan_);
  // Any read failure counts as changed: a deleted input, or an absent one that has appeared, makes
  // this false.
  if (!sealed || !ConstantTimeEqual(*sealed, seal_)) return false;
  base::Result<std::vector<std::string>> listing = treeFiles(workspaces_, true);
  return listing && *listing == listing_;
}

namespace detail {

base::Status WritePlanWithHook(const std::string& output, Plan plan,
                               const std::vector<const Snapshot*>& snapshots,
                               base::RandomSource& random, const WriteHook& hook) {
  const std::string key_path = output + ".key";
  // Output must be an absolute canonical path in a private directory, and neither the plan nor its
  // key may exist yet, so nothing is overwritten.
  if (!plan.report.ok || plan.validator_protocol != 1 || !config::IsAbsolutePath(output) ||
      !safeio::ValidateCanonicalPath(output) ||
      !safeio::ValidatePrivateDirectory(config::DirName(output)) || Exists(output) ||
      Exists(key_path)) {
    return Fail();
  }
  base::Result<std::string> key = random.Bytes(kKeyBytes);
  if (!key || key->size() != kKeyBytes) return Fail();
  // plan is a copy taken by value, so clearing and resealing it leaves the caller's plan
  // untouched.
  plan.input_seal.clear();
  base::Result<std::string> sealed = seal(*key, plan);
  if (!sealed) return base::Fail(sealed.error());
  plan.input_seal = std::move(*sealed);
  // Snapshots are checked after the seal has read the inputs, so a change detected up to this
  // point stops the write. A null snapshot also fails.
  for (const Snapshot* snapshot : snapshots) {
    if (snapshot == nullptr || !snapshot->Unchanged()) return Fail();
  }
  // The key is written first; the plan follows only if that write and hook step 1 succeed.
  if (!safeio::WriteCanonicalNewPrivateFile(key_path, *key, 0600)) return Fail();
  base::Status written = hook ? hook(1) : base::Status{};
  if (written) {
    written = safeio::WriteCanonicalNewPrivateFile(output, EncodePlan(plan), 0600);
  }
  if (!written) {
    // A key without its plan authenticates nothing; take it away again.
    (void)safeio::RemoveCanonicalPrivateRegular(key_path);
    return Fail();
  }
  // By now both files exist; a failing step 2 makes the call fail but removes neither file.
  if (hook) {
    if (auto after = hook(2); !after) return Fail();
  }
  return {};
}

}  // namespace detail

base::Status WritePlan(const std::string& output, Plan plan,
                       const std::vector<const Snapshot*>& snapshots, base::RandomSource& random) {
  return detail::WritePlanWithHook(output, std::move(plan), snapshots, random, nullptr);
}

base::Status VerifyPlan(std::string_view plan_bytes, std::string_view key_bytes) {
  // The key must be exactly kKeyBytes long; an oversized plan is refused before it is parsed.
  if (key_bytes.size() != kKeyBytes || plan_bytes.size() > static_cast<std::size_t>(kPlanLimit)) {
    return Fail();
  }
  base::Result<Json> parsed = jsonutil::ParseOrdered(plan_bytes);
  if (!parsed || !parsed->is_object()) return Fail();
  // Only the plan's own encoding is accepted, so that no byte can change
  // without changing what the seal covers.
  if (Indented(*parsed) != plan_bytes) return Fail();
  Json& j = *parsed;
  auto seal_it = j.find("input_seal");
  auto inputs_it = j.find("inputs");
  auto absent_it = j.find("absent_inputs");
  if (seal_it == j.end() || !seal_it->is_string() || inputs_it == j.end() ||
      !inputs_it->is_array() || absent_it == j.end() || !absent_it->is_array()) {
    return Fail();
  }
  // The seal value is kept before it is blanked below, because the recomputation must use the plan
  // with an empty seal.
  const std::string expected = seal_it->get<std::string>();
  std::vector<std::string> inputs;
  std::vector<std::string> absent;
  for (auto [list, out] : {std::pair<const Json*, std::vector<std::string>*>{&*inputs_it, &inputs},
                           {&*absent_it, &absent}}) {
    for (const Json& e : *list) {
      // A non-string entry in either list fails instead of being skipped, since skipping it would
      // change which files get hashed.
      if (!e.is_string()) return Fail();
      out->push_back(e.get<std::string>());
    }
  }
  *seal_it = "";
  // Blanking the seal and re-encoding compactly reproduces exactly what seal() hashed, because key
  // order survives parsing. The current files are read again, so a changed input also fails.
  base::Result<std::string> actual = SealEncoded(key_bytes, Compact(j), inputs, absent);
  if (!actual || !ConstantTimeEqual(*actual, expected)) return Fail();
  return {};
}

// Adds six deferred entries, in this order, each with its id, the configuration field it concerns
// and the action still required at runtime.
void AddRuntimeObligations(preflight::Report& report) {
  const auto defer = [&](const char* id, const char* field, const char* action) {
    report.Add(id, preflight::kDeferred, field, action);
  };
  defer("container-network", "bindings",
        "Repeat authenticated DWH and external connectivity checks from the core network.");
  defer("catalog-initialization", "catalog",
        "Apply migrations and verify Catalog health plus prepared binding import.");
  defer("pi-operation", "release.components.pi",
        "Verify the bundled Pi version and authenticated provider/model smoke operation inside "
        "core; do not install Pi on the host.");
  defer("local-embedding", "modelCatalog.embedding",
        "Initialize the local embedding model and verify returned vector dimensions.");
  defer("workspace-preprocessing", "workspaces",
        "Sync the exact verified workspace contents, materialize Evidence, preprocess and verify "
        "collections.");
  defer("workspace-readiness", "workspaces",
        "Complete required administrative and human review gates before claiming final readiness.");
}

}  // namespace krv::plan
