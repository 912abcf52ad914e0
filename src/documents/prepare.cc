/*
 * Writes the documents of a local preparation directory in two steps that must run in order.
 * Prepare validates a new destination, creates it privately and writes five templates whose paths
 * all point back into that directory. Credentials then requires that directory and its descriptor,
 * creates the secrets directory, generates missing technical credentials, writes provider
 * templates and configures the local administrator through the auth command. Every file is created
 * new with mode 0600 through WriteNew, which also calls the optional AfterWrite hook. Existing
 * credentials and templates are only read and checked, so a rerun after a partial failure keeps
 * what was already done.
 */
#include "documents/prepare.h"

#include <sys/stat.h>

#include <cerrno>
#include <sstream>
#include <vector>

#include "auth/command.h"
#include "authconfig/store.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "documents/validate.h"
#include "safeio/files.h"

namespace krv::documents {
namespace {

// Operator-facing failure messages. Prepare returns only these texts and drops the underlying
// safeio error.
const char kChooseDestination[] = "choose an absolute canonical destination";
const char kChooseNew[] =
    "choose a new private directory with an existing parent; existing documents are never "
    "replaced";
const char kCannotCreateDir[] = "cannot create private preparation directory";
const char kCannotCreateFiles[] =
    "cannot create preparation files; inspect the new directory and retry in a new destination";

// Any byte below 0x20, or DEL, counts as a control character, while bytes of 0x80 and above pass.
// QuotePath escapes only quotes, backslashes and '$', so a newline in the directory would
// otherwise split the YAML and env lines built from it.
bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// Every path is quoted with QuotePath under the new directory. For example, directory /srv/prep
// yields envFile: "/srv/prep/operator.env". The CHANGE_ME remote matches Placeholder, so the YAML
// check of validation refuses the descriptor until it is replaced.
std::string DescriptorTemplate(const std::string& dir) {
  std::ostringstream t;
  t << "# Installation schema v2; replace CHANGE_ME before validation.\n"
    << "# Paths refer to local preparation files, never to workspace Git.\n"
    << "schemaVersion: 2\n"
    << "profile: local\n"
    << "projectDirectory: " << QuotePath(dir, false) << "\n"
    << "envFile: " << QuotePath(dir + "/operator.env", false) << "\n"
    << "shell:\n"
    << "  mode: full\n"
    << "  defaultLocale: en\n"
    << "workspaceRepository:\n"
    << "  remote: https://CHANGE_ME/workspaces.git\n"
    << "  branch: main\n"
    << "  access: https\n"
    << "authentication:\n"
    << "  configDirectory: " << QuotePath(dir + "/auth", false) << "\n"
    << "modelCatalog:\n"
    << "  defaults:\n"
    << "    interaction: openai/gpt-4.1-mini\n"
    << "  embedding:\n"
    << "    id: 'ollama/qwen3-embedding:0.6b'\n"
    << "    dimensions: 1024\n"
    << "  providers:\n"
    << "    openai:\n"
    << "      authentication:\n"
    << "        mode: secret_env\n"
    << "        apiKeyEnv: OPENAI_API_KEY\n"
    << "      session:\n"
    << "        mode: pi_builtin\n"
    << "      models:\n"
    << "        gpt-4.1-mini:\n"
    << "          session: {}\n"
    << "# Metadata generation is optional: omitted here. Configure its eligibility in this "
       "catalog.\n"
    << "# This Compose asset will come from the release; no application checkout is required "
       "here.\n"
    << "overrides:\n"
    << "  - " << QuotePath(dir + "/deploy/compose.git-https.yaml", false) << "\n";
  return t.str();
}

// Keys in file order. The catalog password sources, secrets.env and pi-auth.json under secrets/
// are created later by Credentials. KRV_INSTALLATION_CONFIG_SOURCE must equal the descriptor path
// that Validate is given.
std::string EnvironmentTemplate(const std::string& dir) {
  const std::vector<std::pair<std::string, std::string>> lines{
      {"COMPOSE_PROJECT_NAME", "korvane-local"},
      {"KRV_WORKSPACE_INSTALLATION_ID", "local"},
      {"KRV_WORKSPACE_GIT_REMOTE", "https://CHANGE_ME/workspaces.git"},
      {"KRV_WORKSPACE_GIT_BRANCH", "main"},
      {"KRV_INSTALLATION_CONFIG_SOURCE", dir + "/korvane-installation.yaml"},
      {"KRV_AUTH_CONFIG_ROOT", dir + "/auth"},
      {"KRV_SECRETS_FILE", dir + "/secrets/secrets.env"},
      {"PI_AUTH_FILE", dir + "/secrets/pi-auth.json"},
      {"KRV_WORKSPACE_GIT_CREDENTIALS_FILE", dir + "/secrets/git-credentials"},
      {"KRV_WORKSPACE_GIT_CA_FILE", dir + "/secrets/git-ca.pem"},
      {"KRV_CATALOG_RUNTIME_PASSWORD_SOURCE", dir + "/secrets/catalog-runtime-password"},
      {"KRV_CATALOG_MIGRATOR_PASSWORD_SOURCE", dir + "/secrets/catalog-migrator-password"},
      {"KORV_HTTP_PORT", "8080"},
      {"KORV_CORE_HTTP_PORT", "8787"},
      {"MAX_PI_PROCESSES", "4"},
  };
  std::string text = "# Non-secret paths and parameters; no interpolation or duplicate keys.\n";
  // Each value is quoted with for_env set, so a '$' in the directory is escaped; for example, /a$b
  // becomes "/a\$b".
  for (const auto& [key, value] : lines) text += key + "=" + QuotePath(value, true) + "\n";
  return text;
}

// Bootstrap template with placeholder fields throughout; only the password file reference depends
// on the directory.
std::string BootstrapTemplate(const std::string& dir) {
  return "# Bootstrap input only; PostgreSQL Metadata Catalog remains the runtime authority.\n"
         "schemaVersion: 1\n"
         "databases:\n"
         "  - workspaceId: CHANGE_ME\n"
         "    engine: postgres\n"
         "    databaseName: CHANGE_ME\n"
         "    schema: public\n"
         "    binding:\n"
         "      transport: postgres_direct\n"
         "      host: CHANGE_ME\n"
         "      port: 5432\n"
         "      username: CHANGE_ME\n"
         "    secretFiles:\n"
         "      password: " +
         QuotePath(dir + "/secrets/database-password", false) + "\n";
}

// Bilingual operator guide. Prepare trims it and appends one newline, as it does with every other
// file.
const char kReadme[] = R"(# Preparation / Preparazione

- Replace every CHANGE_ME and keep all files outside workspace Git.
  Sostituire ogni CHANGE_ME e tenere tutti i file fuori dal Git dei workspace.
- Edit the models, the workspace remote and operator.env consistently.
  Modificare in modo coerente i modelli, il remote dei workspace e operator.env.
- Add one database bootstrap entry per workspace, with read-only DWH credentials in protected files.
  Aggiungere una voce di bootstrap database per workspace, con credenziali DWH in sola lettura in file protetti.
- Run `krv installation credentials --directory PATH` before setup, then fill in the provider and database secrets.
  Eseguire `krv installation credentials --directory PATH` prima del setup, poi completare i segreti dei provider e dei database.
- Repeat `krv --installation PATH/korvane-installation.yaml installation validate --workspaces WORKSPACES` until it reports no issue.
  Ripetere `krv --installation PATH/korvane-installation.yaml installation validate --workspaces WORKSPACES` finché non segnala problemi.

No services are started, no network calls are made and no database is written by these steps. / Questi passi non avviano servizi, non effettuano chiamate di rete e non scrivono in alcun database.
)";

// Creates path as a new 0600 file, then reports name to the hook. A hook failure is returned as if
// the write had failed, even though the file now exists, so the sequence can be stopped after any
// given file.
base::Status WriteNew(const std::string& path, const std::string& contents,
                      const AfterWrite& after_write, const std::string& name) {
  if (auto written = safeio::WriteCanonicalNewFile(path, contents, 0600); !written) {
    return written;
  }
  if (after_write) return after_write(name);
  return {};
}

}  // namespace

// Builds the quoted form one character at a time, putting a backslash before each '"' and '\' and,
// with for_env, each '$'. For example, /x"y gives "/x\"y". All other bytes pass unchanged, control
// characters included.
std::string QuotePath(const std::string& path, bool for_env) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\' || (for_env && c == '$')) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The one-argument form, with no hook.
base::Status Prepare(const std::string& directory) { return Prepare(directory, nullptr); }

base::Status Prepare(const std::string& directory, const AfterWrite& after_write) {
  // These refusals happen before anything touches the disk: a non-canonical path, the root itself,
  // or a control character, which the quoted templates cannot carry.
  if (!safeio::ValidateCanonicalPath(directory) || directory == "/" ||
      HasControlCharacter(directory)) {
    return base::Fail(kChooseDestination);
  }
  // The result says whether the directory already exists. A preflight error and an existing
  // directory both end in kChooseNew, so nothing is ever written into an existing directory.
  base::Result<bool> exists = safeio::PreflightPrivateDirectory(directory);
  if (!exists || *exists) return base::Fail(kChooseNew);
  // This is the first write to the disk; any failure after it leaves the new directory behind.
  if (!safeio::EnsurePrivateDirectory(directory)) return base::Fail(kCannotCreateDir);
  // The files are written in this order. The '*' in .gitignore excludes every file of the
  // directory from Git.
  const std::vector<std::pair<std::string, std::string>> files{
      {".gitignore", "*"},
      {"korvane-installation.yaml", DescriptorTemplate(directory)},
      {"operator.env", EnvironmentTemplate(directory)},
      {"database-bootstrap.yaml", BootstrapTemplate(directory)},
      {"README.md", kReadme},
  };
  for (const auto& [name, contents] : files) {
    // Contents are trimmed and given exactly one trailing newline. The first failing write stops
    // the loop, and the files written before it remain, as kCannotCreateFiles tells the operator.
    if (!WriteNew(directory + "/" + name, TrimSpace(contents) + "\n", after_write, name)) {
      return base::Fail(kCannotCreateFiles);
    }
  }
  return {};
}

namespace {

// kUnknown covers any lstat failure other than ENOENT, such as a permission error, so a file that
// may exist is never treated as absent.
enum class Presence { kAbsent, kPresent, kUnknown };

// lstat does not follow links, so a symbolic link at path counts as present even when its target
// is missing.
Presence Inspect(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return Presence::kPresent;
  return errno == ENOENT ? Presence::kAbsent : Presence::kUnknown;
}

// When the file is absent, fresh random hex is written. When it is present, it is kept if it reads
// back as a private regular file whose trimmed text has at least 32 characters; a shorter or
// unreadable file fails rather than being replaced. When its state is unknown, the call fails
// without writing.
base::Status EnsureCredential(const std::string& path, base::RandomSource& random,
                              const AfterWrite& after_write, const std::string& name) {
  switch (Inspect(path)) {
    case Presence::kAbsent: {
      base::Result<std::string> hex = base::RandomHex(random, 32);
      if (!hex) return base::Fail("cannot generate random credentials");
      if (!WriteNew(path, *hex + "\n", after_write, name)) {
        return base::Fail("cannot create credential; existing files are retained");
      }
      return {};
    }
    case Presence::kPresent: {
      base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(path, kSecretLimit);
      if (!text || TrimSpace(*text).size() < 32) {
        return base::Fail(
            "existing technical credentials must be private, readable and at least 32 "
            "characters; no file was replaced");
      }
      return {};
    }
    case Presence::kUnknown:
      break;
  }
  return base::Fail("cannot inspect technical credentials");
}

// Unlike EnsureCredential, any state other than absent, kUnknown included, goes to the read check.
// Existing content is not examined beyond being private and readable.
base::Status EnsureTemplate(const std::string& path, const std::string& contents,
                            const AfterWrite& after_write, const std::string& name) {
  if (Inspect(path) == Presence::kAbsent) {
    if (!WriteNew(path, contents, after_write, name)) {
      return base::Fail("cannot create external credential template");
    }
    return {};
  }
  if (!safeio::ReadCanonicalPrivateRegular(path, kSecretLimit)) {
    return base::Fail("existing credential template is not private or readable");
  }
  return {};
}

// The administrator is configured only while auth/<kAuthFile> is not present; otherwise the
// existing auth documents must load. Configuration runs the auth command in-process with a minimal
// local installation and passes secrets/admin-password as the password file, which Credentials has
// created before it calls this function.
base::Status EnsureAdministrator(const base::Context& ctx, const std::string& directory,
                                 base::RandomSource* random) {
  const std::string auth_dir = directory + "/auth";
  if (Inspect(auth_dir + "/" + std::string(authconfig::kAuthFile)) != Presence::kPresent) {
    config::Installation installation;
    installation.Path = directory + "/korvane-installation.yaml";
    installation.SchemaVersion = 2;
    installation.Profile = "local";
    installation.ProjectDirectory = directory;
    installation.Authentication.ConfigDirectory = auth_dir;
    // The auth command's output and errors are captured here and discarded; only its exit code
    // decides the result.
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> no_secrets;
    auth::Request request{ctx, command::Streams{in, out, err}, installation, nullptr, no_secrets};
    // This may be null when the caller gave no random source.
    request.random = random;
    const int code = auth::RunWithRunner(
        request, {"configure", "--mode", "local", "--public-url", "http://localhost:8080",
                  "--admin-user", "admin", "--password-file", directory + "/secrets/admin-password"});
    if (code != 0) {
      return base::Fail(
          "cannot prepare local administrator; inspect protected auth files and retry without "
          "replacing existing credentials");
    }
    return {};
  }
  if (!authconfig::Load(auth_dir)) {
    return base::Fail("existing authentication documents are invalid; repair them explicitly");
  }
  return {};
}

}  // namespace

// Order matters here. The descriptor must already exist, and admin-password is generated in the
// loop before EnsureAdministrator names it as the password file. The first failing step returns
// its own message, and files written before it are kept.
base::Status Credentials(const base::Context& ctx, const std::string& directory,
                         const CredentialsOptions& options) {
  // The directory must already exist as a private directory, which Prepare creates.
  if (!safeio::ValidateCanonicalPath(directory) || !safeio::ValidatePrivateDirectory(directory)) {
    return base::Fail("use an existing private preparation directory");
  }
  if (!safeio::ReadCanonicalPrivateRegular(directory + "/korvane-installation.yaml",
                                           kDocumentLimit)) {
    return base::Fail("prepare installation documents first");
  }
  const std::string secrets = directory + "/secrets";
  if (!safeio::EnsurePrivateDirectory(secrets)) {
    return base::Fail("secrets directory must be private and operator-owned");
  }
  base::SystemRandom system_random;
  // Uses the caller's source when one is given; otherwise a system source that lives only for this
  // call.
  base::RandomSource& random = options.random != nullptr ? *options.random : system_random;
  for (const char* name :
       {"catalog-runtime-password", "catalog-migrator-password", "admin-password"}) {
    if (auto made = EnsureCredential(secrets + "/" + name, random, options.after_write, name);
        !made) {
      return made;
    }
  }
  // The CHANGE_ME value matches Placeholder until the operator supplies the provider key.
  if (auto made = EnsureTemplate(secrets + "/secrets.env",
                                 "# Supply the provider credential; never commit this file.\n"
                                 "OPENAI_API_KEY=CHANGE_ME\n",
                                 options.after_write, "secrets.env");
      !made) {
    return made;
  }
  // An empty JSON object passes CheckPiCredentialsText only while no catalog provider uses pi_auth
  // mode.
  if (auto made =
          EnsureTemplate(secrets + "/pi-auth.json", "{}\n", options.after_write, "pi-auth.json");
      !made) {
    return made;
  }
  // Passes options.random rather than the local reference, so the auth command receives null when
  // the caller gave no source.
  return EnsureAdministrator(ctx, directory, options.random);
}

}  // namespace krv::documents
