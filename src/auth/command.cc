/*
 * Implements the auth subcommands configure, status, publish, user and check over an
 * installation's authentication directory. Command builds a Request from the invocation and
 * RunWithRunner dispatches on the first word. Handlers that change files return a Status, whose
 * error Fails turns into a usage error worded by MessageFor. Every change to the canonical files
 * goes through RunMutation. RunMutation runs the change directly, or, when the installation
 * publishes a runtime projection, only as root inside a projected mutation. Prompts and password
 * hashing come before any lock is taken, and user changes are checked again on the registry read
 * under MutateUsers.
 */
#include "auth/command.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "authconfig/diagnostics.h"
#include "authconfig/errors.h"
#include "authconfig/password.h"
#include "authconfig/projection_transaction.h"
#include "authconfig/store.h"
#include "authconfig/users.h"
#include "authconfig/utf8.h"
#include "base/format.h"
#include "config/url.h"
#include "output/sanitize.h"
#include "safeio/files.h"

namespace krv::auth {
namespace {

using authconfig::Config;
using authconfig::Registry;
using authconfig::SecretString;
using authconfig::User;

constexpr std::int64_t kPasswordFileLimit = 1026;  // 1024 bytes and a CRLF

// Most rejections use this one error, which MessageFor words as the generic refusal, so the user
// is not told which check failed.
std::unexpected<base::Error> Refused() { return base::Fail(authconfig::ErrAuthenticationRefused()); }

// Returns whatever exit code command::UsageError gives for the message MessageFor picks.
int Fails(const Request& r, const base::Error& error) {
  return command::UsageError(r.streams.err, MessageFor(error));
}

// Every text sent to standard output is sanitized against the request's secrets first, then
// flushed.
void Print(const Request& r, std::string_view text) {
  r.streams.out << output::Sanitize(text, r.secrets);
  r.streams.out.flush();
}

// Options that each take the next argument as their value, at most once,
// never empty. Words that are not options are collected in order.
struct ParsedOptions {
  std::map<std::string, std::string> values;
  std::vector<std::string> words;
  std::string Get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
  bool Has(const std::string& name) const { return values.count(name) != 0; }
};

// A flag takes no value and is stored with an empty one, so Has finds it. An unknown word starting
// with -- fails the whole parse, as does a repeated option or flag. An option's value may itself
// start with --. Example: alice --role admin yields words {alice} and --role=admin.
std::optional<ParsedOptions> ParseOptions(const std::vector<std::string>& args,
                                          const std::set<std::string>& options,
                                          const std::set<std::string>& flags = {}) {
  ParsedOptions parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flags.count(arg) != 0) {
      if (!parsed.values.emplace(arg, "").second) return std::nullopt;
      continue;
    }
    if (options.count(arg) == 0) {
      if (arg.rfind("--", 0) == 0) return std::nullopt;
      parsed.words.push_back(arg);
      continue;
    }
    // An option as the last argument, or followed by an empty argument, fails the parse.
    if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
    if (!parsed.values.emplace(arg, args[i + 1]).second) return std::nullopt;
    ++i;
  }
  return parsed;
}

bool IsRole(std::string_view role) {
  return role == authconfig::kRoleUser || role == authconfig::kRoleAdmin;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted-quad form.
  unsigned a = 0, b = 0, c = 0, d = 0;
  char extra = 0;
  if (std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4) return false;
  return a == 127 && b <= 255 && c <= 255 && d <= 255;
}

// http or https, a host, no user information, path, query or fragment.
std::optional<config::URL> PublicURL(const std::string& text) {
  // Any path, query, fragment or user information refuses the URL, and so does a scheme other than
  // http and https.
  base::Result<config::URL> url = config::ParseURL(text);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Hostname.empty() ||
      !url->Opaque.empty() || url->HasUserInfo || !url->Path.empty() || url->HasQuery ||
      url->HasFragment) {
    return std::nullopt;
  }
  return *url;
}

// https, a host, no user information, query or fragment; a path is allowed.
bool ProviderURL(const std::string& text) {
  // Unlike PublicURL, a path is accepted but the scheme must be https.
  base::Result<config::URL> url = config::ParseURL(text);
  return url && url->Scheme == "https" && !url->Hostname.empty() && url->Opaque.empty() &&
         !url->HasUserInfo && !url->HasQuery && !url->HasFragment;
}

// Shows prompt on standard error and reads the answer. On the terminal, echo
// is turned off before the prompt appears, so nothing typed after it is shown.
base::Result<std::string> Ask(const Request& r, std::string_view prompt, bool echo) {
  // Without a read_line hook, reads from the terminal on standard input through ReadTerminalLine.
  // With one, the prompt is written here and the hook receives the echo choice.
  if (!r.read_line) return ReadTerminalLine(STDIN_FILENO, r.streams.err, prompt, echo);
  r.streams.err << prompt;
  r.streams.err.flush();
  return r.read_line(echo);
}

std::string Trim(std::string_view text) { return base::TrimSpace(text); }

// The file must pass ValidatePrivateRegular and fit the size limit. One trailing CRLF or LF is
// stripped, its bytes zeroed before the string shrinks, so "pw\r\n" becomes "pw" and "pw\n\n"
// becomes "pw\n" for ValidPassword to judge. Every failure returns Refused.
base::Result<SecretString> ReadPasswordFile(const std::string& path) {
  if (!safeio::ValidatePrivateRegular(path)) return Refused();
  base::Result<std::string> raw = safeio::ReadCanonicalRegular(path, kPasswordFileLimit);
  if (!raw) return Refused();
  SecretString password(std::move(*raw));
  std::string& text = password.value();
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) {
    text[text.size() - 2] = '\0';
    text[text.size() - 1] = '\0';
    text.resize(text.size() - 2);
  } else if (!text.empty() && text.back() == '\n') {
    text.back() = '\0';
    text.pop_back();
  }
  if (!authconfig::ValidPassword(text)) return Refused();
  return password;
}

// A password file takes precedence. Otherwise standard input must be a terminal, and the password
// is asked twice with echo off. A newline follows each answer, since the typed Enter is not
// echoed. The second copy is always cleansed, the first on a mismatch; validity is checked only
// after a match.
base::Result<SecretString> ReadPassword(const Request& r, const std::string& file) {
  if (!file.empty()) return ReadPasswordFile(file);
  if (!r.stdin_is_terminal) return base::Fail(ErrPasswordFileRequired());
  base::Result<std::string> first_line = Ask(r, "Password: ", false);
  r.streams.err << "\n";
  if (!first_line) return Refused();
  SecretString first(std::move(*first_line));
  base::Result<std::string> second_line = Ask(r, "Confirm password: ", false);
  r.streams.err << "\n";
  r.streams.err.flush();
  if (!second_line) return Refused();
  SecretString second(std::move(*second_line));
  const bool same = first.value() == second.value();
  authconfig::Cleanse(second.value());
  if (!same) {
    authconfig::Cleanse(first.value());
    return Refused();
  }
  if (!authconfig::ValidPassword(first.value())) return Refused();
  return first;
}

// Uses the request's random source when set, else system randomness, for HashPassword.
base::Result<std::string> HashFrom(const Request& r, const std::string& password_file) {
  base::Result<SecretString> password = ReadPassword(r, password_file);
  if (!password) return base::Fail(password.error());
  base::SystemRandom system;
  base::RandomSource& random = r.random != nullptr ? *r.random : system;
  return authconfig::HashPassword(password->value(), random);
}

// The is_root hook, when present, replaces the effective-uid check.
bool IsRoot(const Request& r) { return r.is_root ? r.is_root() : ::geteuid() == 0; }

// Runs a change of the canonical files: directly, or inside a projected
// mutation when the installation publishes a runtime projection.
base::Status RunMutation(const Request& r, const std::function<base::Status()>& mutation) {
  // Root is demanded only when a projection is published; without one, the mutation runs as is.
  if (!r.installation.HasRuntimeAuthProjection()) return mutation();
  if (!IsRoot(r)) return Refused();
  return authconfig::RunProjectedMutation(r.ctx, authconfig::TargetOf(r.installation), mutation);
}

// ---- auth configure ----

struct ConfigureRequest {
  std::string mode, public_url, admin_user, admin_display_name, password_file;
  std::string issuer, client_id, authentik_base_url, user_group, admin_group;
};

// The union of all options is accepted, but positional words are refused and every value must be
// printable UTF-8. The mode must be local or OIDC, and options of the other mode are refused. A
// public URL is always required.
base::Result<ConfigureRequest> ParseConfigure(const std::vector<std::string>& args) {
  static const std::set<std::string> kLocal = {"--admin-user", "--admin-display-name",
                                               "--password-file"};
  static const std::set<std::string> kOIDC = {"--issuer", "--client-id", "--authentik-base-url",
                                              "--user-group", "--admin-group"};
  std::set<std::string> all = {"--mode", "--public-url"};
  all.insert(kLocal.begin(), kLocal.end());
  all.insert(kOIDC.begin(), kOIDC.end());
  std::optional<ParsedOptions> parsed = ParseOptions(args, all);
  if (!parsed || !parsed->words.empty()) return Refused();
  // Every value ends up in a document: text only, no control characters.
  for (const auto& [option, value] : parsed->values) {
    if (!authconfig::PrintableUTF8(value)) return Refused();
  }
  ConfigureRequest req;
  req.mode = parsed->Get("--mode");
  req.public_url = parsed->Get("--public-url");
  if (req.mode != authconfig::kModeLocal && req.mode != authconfig::kModeOIDC) return Refused();
  const bool local = req.mode == authconfig::kModeLocal;
  for (const std::string& option : local ? kOIDC : kLocal) {
    if (parsed->Has(option)) return Refused();
  }
  std::optional<config::URL> url = PublicURL(req.public_url);
  if (!url) return Refused();
  // A local admin name and display name may be left out here; Configure then prompts for them.
  if (local) {
    req.admin_user = parsed->Get("--admin-user");
    req.admin_display_name = parsed->Get("--admin-display-name");
    req.password_file = parsed->Get("--password-file");
    if (parsed->Has("--admin-user") && !authconfig::ValidUsername(req.admin_user)) return Refused();
    if (!authconfig::PrintableUTF8(req.admin_display_name)) return Refused();
    return req;
  }
  // OIDC needs all five options. The Authentik base URL must not end with a slash.
  for (const std::string& option : kOIDC) {
    if (!parsed->Has(option)) return Refused();
  }
  req.issuer = parsed->Get("--issuer");
  req.client_id = parsed->Get("--client-id");
  req.authentik_base_url = parsed->Get("--authentik-base-url");
  req.user_group = parsed->Get("--user-group");
  req.admin_group = parsed->Get("--admin-group");
  if (!ProviderURL(req.issuer) || !ProviderURL(req.authentik_base_url) ||
      req.authentik_base_url.back() == '/') {
    return Refused();
  }
  if (url->Scheme != "https" && !IsLoopbackHost(url->Hostname)) return Refused();
  return req;
}

// The directory must not hold a configuration, or anything of one but a
// leftover users.yaml of an interrupted configure.
base::Status CheckUnconfigured(const std::string& dir) {
  // A directory that loads as a configuration gives ErrExistingConfiguration. Otherwise auth.yaml
  // must be absent: an lstat hit, even a dangling link, or any error but ENOENT is refused.
  if (auto ensured = safeio::EnsurePrivateDirectory(dir); !ensured) return ensured;
  if (authconfig::Load(dir)) return base::Fail(ErrExistingConfiguration());
  struct stat st {};
  const std::string auth = dir + "/" + std::string(authconfig::kAuthFile);
  if (::lstat(auth.c_str(), &st) == 0 || errno != ENOENT) return Refused();
  return {};
}

// Local mode only names the users file. OIDC stores the names of environment variables for the
// client secret and API token rather than their values, and maps each group to one role.
Config InitialConfig(const ConfigureRequest& req) {
  Config c;
  c.Version = 1;
  c.Mode = req.mode;
  c.PublicURL = req.public_url;
  c.Session = authconfig::DefaultSessionConfig();
  if (req.mode == authconfig::kModeLocal) {
    c.Local.UsersFile = std::string(authconfig::kUsersFile);
    return c;
  }
  c.OIDC = authconfig::OIDCConfig{req.issuer, req.client_id, "KRV_OIDC_CLIENT_SECRET",
                                  {"openid", "profile", "email"}, "groups"};
  c.GroupCatalog = authconfig::GroupCatalogConfig{"authentik", req.authentik_base_url,
                                                  "KRV_AUTHENTIK_API_TOKEN"};
  c.Authorization.GroupRoles = {{req.user_group, {"user"}}, {req.admin_group, {"admin"}}};
  return c;
}

// Writes the initial documents under the directory's lock, checking the
// bootstrap state again now that no other configure can run beside it.
base::Status WriteInitialDocuments(const base::Context& ctx, const std::string& dir,
                                   const Config& config, const std::optional<User>& admin,
                                   base::RandomSource& random) {
  // Rechecks under the lock, then clears leftovers and encodes the documents before writing.
  // users.yaml is written before auth.yaml, so a kill between the two leaves only a users.yaml.
  // CheckUnconfigured accepts that, and the next run deletes it here.
  if (auto ensured = safeio::EnsurePrivateDirectory(dir); !ensured) return ensured;
  base::Result<authconfig::AuthLock> lock = authconfig::AcquireLock(ctx, dir);
  if (!lock) return base::Fail(lock.error());
  if (auto unconfigured = CheckUnconfigured(dir); !unconfigured) return unconfigured;
  // The temporary of a configure killed before it published auth.yaml.
  (void)safeio::RemoveLeftoverTemporaries(dir);
  const std::string auth = dir + "/" + std::string(authconfig::kAuthFile);
  const std::string users = dir + "/" + std::string(authconfig::kUsersFile);
  struct stat st {};
  if (::lstat(users.c_str(), &st) == 0) {
    if (!safeio::RemoveCanonicalPrivateRegular(users)) return Refused();
  } else if (errno != ENOENT) {
    return Refused();
  }
  // Both documents are encoded before anything is written.
  base::Result<std::string> auth_text = authconfig::EncodeConfig(config);
  if (!auth_text) return Refused();
  if (admin) {
    // A version-1 registry holding only the new administrator.
    Registry registry{1, {*admin}};
    if (!authconfig::ValidateRegistry(registry)) return Refused();
    base::Result<std::string> users_text = authconfig::EncodeRegistry(registry);
    if (!users_text) return Refused();
    if (auto written = safeio::WriteCanonicalNewFile(users, *users_text, 0600); !written) {
      return written;
    }
  }
  // auth.yaml is what makes the directory configured: it appears complete
  // or not at all, so a kill never leaves an empty one that refuses every
  // later command.
  base::Result<bool> published = safeio::PublishCanonicalNewPrivateFile(auth, *auth_text, random);
  // A false result is treated like an error, and the users.yaml just written is removed so the
  // directory counts as unconfigured again.
  if (!published || !*published) {
    if (admin) (void)safeio::RemoveCanonicalPrivateRegular(users);
    return Refused();
  }
  return {};
}

// A projected change needs root; refused before any prompt or write.
bool MayChange(const Request& r) { return !r.installation.HasRuntimeAuthProjection() || IsRoot(r); }

// Order: parse, root check, an early unconfigured check before any prompt, group check or prompts
// and hash, then the locked write, which checks again. A given --admin-user skips both prompts, so
// the display name then comes only from its option.
base::Status Configure(const Request& r, const std::vector<std::string>& args) {
  base::Result<ConfigureRequest> req = ParseConfigure(args);
  if (!req) return base::Fail(req.error());
  if (!MayChange(r)) return Refused();
  const std::string& dir = r.installation.AuthenticationDirectory();
  if (auto unconfigured = CheckUnconfigured(dir); !unconfigured) return unconfigured;
  base::SystemRandom system;
  base::RandomSource& random = r.random != nullptr ? *r.random : system;
  std::optional<User> admin;
  if (req->mode == authconfig::kModeOIDC) {
    // Group names are compared exactly; identical names would give one group both roles.
    if (req->user_group == req->admin_group) return base::Fail(ErrAmbiguousGroups());
  } else {
    // Every prompt and the hash come before any lock is taken.
    if (req->admin_user.empty()) {
      // Without --admin-user, prompting needs a terminal, and its absence reports the same error
      // as a missing password file.
      if (!r.stdin_is_terminal) return base::Fail(ErrPasswordFileRequired());
      base::Result<std::string> name = Ask(r, "Initial administrator username: ", true);
      if (!name) return Refused();
      // Surrounding space is trimmed before the name is validated; an all-space answer is refused.
      req->admin_user = Trim(*name);
      if (req->admin_user.empty() || !authconfig::ValidUsername(req->admin_user)) return Refused();
      base::Result<std::string> display =
          Ask(r, "Initial administrator display name (optional): ", true);
      if (!display) return Refused();
      req->admin_display_name = Trim(*display);
      if (!authconfig::PrintableUTF8(req->admin_display_name)) return Refused();
    }
    base::Result<std::string> hash = HashFrom(r, req->password_file);
    if (!hash) return base::Fail(hash.error());
    base::Result<User> user = authconfig::NewUser(req->admin_user, req->admin_display_name, *hash,
                                                  {std::string(authconfig::kRoleAdmin)}, random);
    if (!user) return base::Fail(user.error());
    admin = std::move(*user);
  }
  const Config config = InitialConfig(*req);
  // The lambda captures by reference; config, admin and random outlive it because RunMutation
  // returns before this function does.
  return RunMutation(r, [&] { return WriteInitialDocuments(r.ctx, dir, config, admin, random); });
}

// ---- auth status / publish ----

int Status(const Request& r, const std::vector<std::string>& args) {
  // Only a lone --json argument is accepted; any other argument is refused.
  const bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return Fails(r, authconfig::ErrAuthenticationRefused());
  using Json = nlohmann::ordered_json;
  // With a projection, its state is reported instead of the canonical files.
  if (r.installation.HasRuntimeAuthProjection()) {
    base::Result<authconfig::ProjectionStatus> status =
        authconfig::RuntimeAuthProjectionStatus(r.installation);
    if (!status) return Fails(r, status.error());
    if (json) {
      Json doc = {{"state", status->State},
                  {"generation", status->Generation},
                  {"canonicalRevision", status->CanonicalRevision},
                  {"equal", status->Equal}};
      // The replace handler substitutes invalid UTF-8 in the dump instead of throwing.
      Print(r, doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    } else {
      Print(r, base::Sprintf("State: %s\nGeneration: %s\nCanonical revision: %s\nEqual: %t\n",
                             status->State, status->Generation, status->CanonicalRevision,
                             status->Equal));
    }
    return 0;
  }
  const std::string& dir = r.installation.AuthenticationDirectory();
  base::Result<authconfig::Loaded> loaded = authconfig::Load(dir);
  if (!loaded) return Fails(r, loaded.error());
  // Disabled users count too, and a user with both roles counts in both. Example: alice with user
  // and admin, plus a disabled bob with user, gives user=2 admin=1.
  std::int64_t users = 0;
  std::int64_t admins = 0;
  if (loaded->Users) {
    for (const User& user : loaded->Users->Users) {
      if (user.HasRole(authconfig::kRoleUser)) ++users;
      if (user.HasRole(authconfig::kRoleAdmin)) ++admins;
    }
  }
  const Config& config = loaded->Configuration;
  base::Result<std::string> revision = authconfig::ConfigRevision(dir, config.Mode);
  if (!revision) return Fails(r, revision.error());
  if (json) {
    Json doc = {{"mode", config.Mode},
                {"publicUrl", config.PublicURL},
                {"userCounts", {{"admin", admins}, {"user", users}}},
                {"configRevision", *revision}};
    Print(r, doc.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
  } else {
    Print(r, base::Sprintf("Authentication mode: %s\nPublic URL: %s\nUsers: user=%d admin=%d\n"
                           "Config revision: %s\n",
                           config.Mode, config.PublicURL, users, admins, *revision));
  }
  return 0;
}

// Needs no arguments, a published projection and root. It succeeds only when the publish reports
// no error, state ready and an equal projection.
base::Status Publish(const Request& r, const std::vector<std::string>& args) {
  if (!args.empty() || !r.installation.HasRuntimeAuthProjection() || !IsRoot(r)) return Refused();
  authconfig::PublishResult published =
      authconfig::PublishProjectedCanonical(r.ctx, authconfig::TargetOf(r.installation));
  if (published.Error || published.Status.State != "ready" || !published.Status.Equal) {
    return Refused();
  }
  return {};
}

// ---- auth user ----

bool OnlyEnabledAdmin(const Registry& registry, const User& user) {
  if (!user.Enabled || !user.HasRole(authconfig::kRoleAdmin)) return false;
  for (const User& other : registry.Users) {
    if (&other != &user && other.Enabled && other.HasRole(authconfig::kRoleAdmin)) return false;
  }
  return true;
}

// Applies change to the named user under the registry's lock.
base::Status ChangeUser(const Request& r, const std::string& name,
                        const std::function<base::Status(Registry&, User&)>& change) {
  const std::string dir = r.installation.AuthenticationDirectory();
  return RunMutation(r, [&] {
    return authconfig::MutateUsers(dir, [&](Registry& registry) -> base::Status {
      User* user = authconfig::FindByUsername(registry, name);
      if (user == nullptr) return Refused();
      return change(registry, *user);
    });
  });
}

// One tab-separated line per user, roles joined by commas; the output is sanitized like all
// printing.
int ListUsers(const Request& r, const Registry& registry, const std::vector<std::string>& args) {
  const bool json = args.size() == 1 && args[0] == "--json";
  if (!args.empty() && !json) return Fails(r, authconfig::ErrAuthenticationRefused());
  if (json) {
    Print(r, authconfig::EncodeUserListJSON(registry) + "\n");
    return 0;
  }
  std::string text;
  for (const User& user : registry.Users) {
    std::string roles;
    for (const std::string& role : user.Roles) roles += (roles.empty() ? "" : ",") + role;
    text += base::Sprintf("%s\t%s\tenabled=%t\troles=%s\n", user.Username, user.DisplayName,
                          user.Enabled, roles);
  }
  Print(r, text);
  return 0;
}

// The root check runs before any parsing, prompt or hash of a change.
base::Status UserCommand(const Request& r, const Registry& current, const std::string& sub,
                         const std::vector<std::string>& rest) {
  if (!MayChange(r)) return Refused();
  // The one positional word, which must come first: USERNAME.
  const auto single_user = [&](const std::vector<std::string>& words) -> std::optional<std::string> {
    if (words.size() != 1 || rest.empty() || rest[0] != words[0] ||
        !authconfig::ValidUsername(words[0])) {
      return std::nullopt;
    }
    return words[0];
  };
  if (sub == "add") {
    std::optional<ParsedOptions> parsed =
        ParseOptions(rest, {"--role", "--display-name", "--password-file"});
    if (!parsed) return Refused();
    std::optional<std::string> name = single_user(parsed->words);
    const std::string role = parsed->Get("--role");
    const std::string display = parsed->Get("--display-name");
    if (!name || !IsRole(role) || !authconfig::PrintableUTF8(display)) return Refused();
    // Nobody is asked for a password for a name that is already taken.
    if (authconfig::FindByUsername(current, *name) != nullptr) return Refused();
    base::Result<std::string> hash = HashFrom(r, parsed->Get("--password-file"));
    if (!hash) return base::Fail(hash.error());
    const std::string dir = r.installation.AuthenticationDirectory();
    return RunMutation(r, [&] {
      return authconfig::MutateUsers(dir, [&](Registry& registry) -> base::Status {
        // Checked again under the lock, since the earlier check used the registry loaded before
        // locking.
        if (authconfig::FindByUsername(registry, *name) != nullptr) return Refused();
        base::SystemRandom system;
        base::RandomSource& random = r.random != nullptr ? *r.random : system;
        base::Result<User> user = authconfig::NewUser(*name, display, *hash, {role}, random);
        if (!user) return base::Fail(user.error());
        registry.Users.push_back(std::move(*user));
        return {};
      });
    });
  }
  if (sub == "set-password") {
    std::optional<ParsedOptions> parsed = ParseOptions(rest, {"--password-file"});
    if (!parsed) return Refused();
    std::optional<std::string> name = single_user(parsed->words);
    if (!name) return Refused();
    // The hash is computed before the lock is taken; only the assignment runs inside it.
    base::Result<std::string> hash = HashFrom(r, parsed->Get("--password-file"));
    if (!hash) return base::Fail(hash.error());
    return ChangeUser(r, *name, [&](Registry&, User& user) -> base::Status {
      user.PasswordHash = *hash;
      return {};
    });
  }
  if (sub == "enable" || sub == "disable") {
    std::optional<std::string> name = single_user(rest);
    if (!name) return Refused();
    const bool enable = sub == "enable";
    return ChangeUser(r, *name, [&](Registry& registry, User& user) -> base::Status {
      // Disabling the last enabled administrator is refused; enabling never is, even for a user
      // who is already enabled.
      if (!enable && OnlyEnabledAdmin(registry, user)) return base::Fail(ErrLastAdministrator());
      user.Enabled = enable;
      return {};
    });
  }
  if (sub == "grant" || sub == "revoke") {
    std::optional<ParsedOptions> parsed = ParseOptions(rest, {"--role"});
    if (!parsed) return Refused();
    std::optional<std::string> name = single_user(parsed->words);
    const std::string role = parsed->Get("--role");
    if (!name || !IsRole(role)) return Refused();
    const bool grant = sub == "grant";
    return ChangeUser(r, *name, [&](Registry& registry, User& user) -> base::Status {
      if (grant) {
        // Granting a held role is refused. Revoking a role the user lacks, or the user's only
        // role, is refused too, so every user keeps at least one role.
        if (user.HasRole(role)) return Refused();
        user.Roles.push_back(role);
        return {};
      }
      if (!user.HasRole(role) || user.Roles.size() == 1) return Refused();
      if (role == authconfig::kRoleAdmin && OnlyEnabledAdmin(registry, user)) {
        return base::Fail(ErrLastAdministrator());
      }
      std::erase(user.Roles, role);
      return {};
    });
  }
  if (sub == "logout-all") {
    std::optional<ParsedOptions> parsed = ParseOptions(rest, {}, {"--yes"});
    if (!parsed || !parsed->Has("--yes")) return Refused();
    std::optional<std::string> name = single_user(parsed->words);
    if (!name) return Refused();
    return ChangeUser(r, *name, [&](Registry&, User& user) -> base::Status {
      // At the maximum the revision is refused rather than wrapped to zero.
      if (user.AuthRevision == std::numeric_limits<std::uint64_t>::max()) return Refused();
      ++user.AuthRevision;
      return {};
    });
  }
  return Refused();
}

// Load must succeed, OIDC mode gets its own error, and a missing users registry is refused. list
// is read-only and skips UserCommand, so it needs no root even with a projection.
int Users(const Request& r, const std::vector<std::string>& args) {
  base::Result<authconfig::Loaded> loaded = authconfig::Load(r.installation.AuthenticationDirectory());
  if (!loaded) return Fails(r, loaded.error());
  if (loaded->Configuration.Mode == authconfig::kModeOIDC) return Fails(r, ErrOIDCUserCommands());
  if (args.empty() || !loaded->Users) return Fails(r, authconfig::ErrAuthenticationRefused());
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "list") return ListUsers(r, *loaded->Users, rest);
  if (base::Status done = UserCommand(r, *loaded->Users, args[0], rest); !done) {
    return Fails(r, done.error());
  }
  return 0;
}

}  // namespace

// Each error is a function-local static built once and returned by reference.
const base::Error& ErrPasswordFileRequired() {
  static const base::Error e("password file required");
  return e;
}
const base::Error& ErrExistingConfiguration() {
  static const base::Error e("existing configuration");
  return e;
}
const base::Error& ErrOIDCUserCommands() {
  static const base::Error e("OIDC user commands");
  return e;
}
const base::Error& ErrLastAdministrator() {
  static const base::Error e("last administrator");
  return e;
}
const base::Error& ErrAmbiguousGroups() {
  static const base::Error e("ambiguous groups");
  return e;
}

// Anything not matched falls back to a generic unavailable-or-invalid message.
std::string MessageFor(const base::Error& error) {
  if (error.Is(ErrPasswordFileRequired())) {
    return "--password-file is required when standard input is not an interactive terminal";
  }
  if (error.Is(ErrExistingConfiguration())) {
    return "authentication is already configured; refusing to overwrite it";
  }
  if (error.Is(ErrOIDCUserCommands())) {
    return "local user commands are unavailable while OIDC authentication is configured";
  }
  if (error.Is(ErrLastAdministrator())) {
    return "refusing to remove or disable the last enabled administrator";
  }
  if (error.Is(ErrAmbiguousGroups())) return "OIDC user and administrator groups must be different";
  if (error.Is(authconfig::ErrAuthenticationRefused())) return "authentication command refused";
  return "authentication configuration is unavailable or invalid";
}

// With echo off, TCSAFLUSH also discards input typed before the prompt. Bytes are read one at a
// time until newline or end of input, retrying on EINTR. Bytes past limit are dropped but the line
// is still read to its end, then cleansed and refused. Example: limit 4 and abcdef give an error.
base::Result<std::string> ReadTerminalLine(int fd, std::ostream& prompt_out, std::string_view prompt,
                                           bool echo, std::size_t limit) {
  struct termios saved {};
  bool restore = false;
  if (!echo) {
    // A failure here returns before the prompt is shown or the terminal changed.
    if (::tcgetattr(fd, &saved) != 0) return base::Fail("terminal is unavailable");
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return base::Fail("terminal is unavailable");
    restore = true;
  }
  prompt_out << prompt;
  prompt_out.flush();
  // Reserved once, so that no reallocation leaves a partial copy behind.
  std::string line;
  line.reserve(limit);
  bool too_long = false;
  bool failed = false;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    if (n == 0 || c == '\n') break;
    if (line.size() >= limit) {
      too_long = true;
      continue;
    }
    line.push_back(c);
    // The stack copy of each byte is zeroed once appended.
    c = 0;
  }
  // Restored on every path that changed it, before any result is returned.
  if (restore) (void)::tcsetattr(fd, TCSAFLUSH, &saved);
  if (failed || too_long) {
    authconfig::Cleanse(line);
    return base::Fail("terminal line could not be read");
  }
  return line;
}

// configure and publish return Status and map to 0 or Fails. status and user return their own exit
// codes, and check is handed the runner and random source.
int RunWithRunner(const Request& request, const std::vector<std::string>& args) {
  if (args.empty()) return command::UsageError(request.streams.err, "auth requires a subcommand");
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "configure" || sub == "publish") {
    base::Status done = sub == "configure" ? Configure(request, rest) : Publish(request, rest);
    return done ? 0 : Fails(request, done.error());
  }
  if (sub == "status") return Status(request, rest);
  if (sub == "user") return Users(request, rest);
  if (sub == "check") {
    return authconfig::CheckCommand(request.ctx, rest, request.streams.out, request.streams.err,
                                    request.installation, request.runner, request.random);
  }
  return command::UsageError(request.streams.err, "unknown auth subcommand");
}

int Command(const command::Invocation& invocation, const std::vector<std::string>& args) {
  const command::Host& host = invocation.host;
  Request request{invocation.ctx, invocation.streams, invocation.installation, &invocation.runner,
                  invocation.secrets};
  // Standard input counts as a terminal only when the host provides is_terminal and it says so.
  request.stdin_is_terminal = host.is_terminal && host.is_terminal(STDIN_FILENO);
  request.random = host.random;
  return RunWithRunner(request, args);
}

}  // namespace krv::auth
