/*
 * Tests the auth command family through RunWithRunner against a freshly created installation
 * fixture, checking exit codes, the exact text on standard output and error, and the auth.yaml and
 * users.yaml documents left in the authentication directory. Each Auth call builds a Request with
 * in-memory streams, the fixture's installation, a null runner and a scripted line reader that
 * replays answers_ and records every echo flag in echoes_. Password files are written under the
 * fixture root with a chosen mode, and stored hashes are checked by argon2id verification. The
 * terminal_ and err_terminal_ flags set before a call decide whether prompting is allowed and
 * whether refusals carry hint lines.
 */
#include "auth/command.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "authconfig/store.h"
#include "config/installation.h"
#include "config/testing/fixture.h"

namespace krv::auth {
namespace {

namespace fs = std::filesystem;
using config::testing::InstallationFixture;

// 21 characters, comfortably above the 12-character minimum the refusal hints cite, so tests that
// use it fail only for the reason they set up.
const std::string kPassword = "correct horse battery";

// argon2id_verify reads the parameters and salt from the encoded hash and recomputes it; every
// result other than ARGON2_OK, a mismatch included, counts as false.
bool Verifies(const std::string& hash, const std::string& password) {
  return argon2id_verify(hash.c_str(), password.data(), password.size()) == ARGON2_OK;
}

class AuthCommandTest : public ::testing::Test {
 protected:
  // Every test starts from a new fixture; a failed ASSERT here stops the test before any command
  // runs, and dir_ is where both documents are looked for.
  void SetUp() override {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    auto loaded = config::Load(fixture_->descriptor_path);
    ASSERT_TRUE(loaded) << loaded.error().Message();
    installation_ = std::make_unique<config::Installation>(*loaded);
    dir_ = installation_->AuthenticationDirectory();
  }

  struct Run {
    int code;
    std::string out;
    std::string err;
  };

  // Each call gets fresh streams, so out and err hold only this invocation's output. Standard
  // input is empty, and the null runner is enough because no test runs auth check.
  Run Auth(std::vector<std::string> args) {
    std::istringstream in;
    std::ostringstream out, err;
    // Aggregate order: ctx, streams, installation, runner, secrets.
    Request request{ctx_, {in, out, err}, *installation_, nullptr, secrets_};
    request.stdin_is_terminal = terminal_;
    request.stderr_is_terminal = err_terminal_;
    // The echo flag is recorded before answering. An exhausted queue yields an empty line rather
    // than an error, so an unplanned prompt gets an empty answer.
    request.read_line = [this](bool echo) -> base::Result<std::string> {
      echoes_.push_back(echo);
      if (answers_.empty()) return std::string();
      std::string line = answers_.front();
      answers_.pop_front();
      return line;
    };
    const int code = RunWithRunner(request, args);
    return {code, out.str(), err.str()};
  }

  // ++files_ gives each call a new name, so earlier files stay valid. Binary mode keeps "\r\n"
  // byte for byte, and chmod after writing sets the mode whatever the umask; 0600 is the mode the
  // command accepts.
  std::string PasswordFile(const std::string& contents, mode_t mode = 0600) {
    const std::string path = fixture_->root + "/password-" + std::to_string(++files_);
    std::ofstream(path, std::ios::binary) << contents;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Returns the raw bytes; a missing file reads as an empty string.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The trailing line feed is stripped when the file is read, so the stored hash verifies against
  // kPassword. The mixed-case "Admin" is later addressed as "admin", since user names match
  // without regard to case.
  void ConfigureLocal() {
    Run r = Auth({"configure", "--mode", "local", "--public-url", "https://korvane.example",
                  "--admin-user", "Admin", "--admin-display-name", "The Admin", "--password-file",
                  PasswordFile(kPassword + "\n")});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // ASSERT cannot be used in a function that returns a value, so a failed load is recorded and an
  // empty registry returned.
  authconfig::Registry Registry() {
    auto loaded = authconfig::Load(dir_);
    EXPECT_TRUE(loaded && loaded->Users);
    return loaded && loaded->Users ? *loaded->Users : authconfig::Registry{};
  }

  const base::Context ctx_ = base::Context::Background();
  std::unique_ptr<InstallationFixture> fixture_;
  std::unique_ptr<config::Installation> installation_;
  std::vector<std::string> secrets_;
  std::string dir_;
  // terminal_ feeds stdin_is_terminal, which gates prompting; err_terminal_ feeds
  // stderr_is_terminal, which adds hint lines.
  bool terminal_ = false;
  bool err_terminal_ = false;
  std::deque<std::string> answers_;
  std::vector<bool> echoes_;
  int files_ = 0;
};

TEST_F(AuthCommandTest, LocalConfigureWritesBothDocumentsOnce) {
  ConfigureLocal();
  authconfig::Registry registry = Registry();
  ASSERT_EQ(registry.Users.size(), 1u);
  const authconfig::User& admin = registry.Users[0];
  EXPECT_EQ(admin.Username, "Admin");
  EXPECT_EQ(admin.DisplayName, "The Admin");
  EXPECT_EQ(admin.Roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(Verifies(admin.PasswordHash, kPassword));
  const std::string auth = Read("auth.yaml");
  const std::string users = Read("users.yaml");

  // A complete, valid OIDC request, so the refusal can only come from the existing configuration,
  // and both files stay byte-identical.
  Run again = Auth({"configure", "--mode", "oidc", "--public-url", "https://korvane.example",
                    "--issuer", "https://idp.example/o/", "--client-id", "k",
                    "--authentik-base-url", "https://idp.example", "--user-group", "u",
                    "--admin-group", "a"});
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.err, "krv: authentication is already configured; refusing to overwrite it\n");
  EXPECT_EQ(Read("auth.yaml"), auth);
  EXPECT_EQ(Read("users.yaml"), users);
}

TEST_F(AuthCommandTest, LeftoverRegistryIsReplaced) {
  // A users.yaml without auth.yaml does not count as existing configuration; configure overwrites
  // it, leaving exactly one user.
  std::ofstream(dir_ + "/users.yaml") << "left over\n";
  ::chmod((dir_ + "/users.yaml").c_str(), 0600);
  ConfigureLocal();
  EXPECT_EQ(Registry().Users.size(), 1u);
}

// Public URLs with a trailing slash, a query, user info or a non-http scheme are refused, as are
// duplicate or missing options and options of the other mode. All give the generic message, exit
// 2, and no files.
TEST_F(AuthCommandTest, ConfigureGrammarAndURLs) {
  const std::string pw = PasswordFile(kPassword);
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<std::string> oidc = {"--issuer", "https://idp.example/application/o/k/",
                                         "--client-id", "k", "--authentik-base-url",
                                         "https://idp.example", "--user-group", "users",
                                         "--admin-group", "admins"};
  const auto with_oidc = [&](std::vector<std::string> head) {
    head.insert(head.end(), oidc.begin(), oidc.end());
    return head;
  };
  const std::vector<Case> cases = {
      {{"--mode", "local", "--public-url", "https://k.example/", "--admin-user", "root1", "--password-file", pw}, 2},
      {{"--mode", "local", "--public-url", "https://k.example?x", "--admin-user", "root1", "--password-file", pw}, 2},
      {{"--mode", "local", "--public-url", "https://u@k.example", "--admin-user", "root1", "--password-file", pw}, 2},
      {{"--mode", "local", "--public-url", "ftp://k.example", "--admin-user", "root1", "--password-file", pw}, 2},
      {{"--mode", "saml", "--public-url", "https://k.example"}, 2},
      {{"--mode", "local", "--mode", "local", "--public-url", "https://k.example"}, 2},
      {{"--mode", "local", "--public-url", ""}, 2},
      {{"--mode", "local", "--public-url", "https://k.example", "--admin-user"}, 2},
      {{"--mode", "local", "--public-url", "https://k.example", "--admin-user", ".x", "--password-file", pw}, 2},
      {{"--mode", "local", "--public-url", "https://k.example", "--issuer", "https://i.example"}, 2},
      {{"--mode", "oidc", "--public-url", "https://k.example", "--admin-user", "root1"}, 2},
      {{"--mode", "oidc", "--public-url", "https://k.example", "--issuer", "https://i.example"}, 2},
      {with_oidc({"--mode", "oidc", "--public-url", "http://k.example"}), 2},
      {{"--mode", "oidc", "--public-url", "https://k.example", "--issuer", "http://idp.example",
        "--client-id", "k", "--authentik-base-url", "https://idp.example", "--user-group", "u",
        "--admin-group", "a"}, 2},
      {{"--mode", "oidc", "--public-url", "https://k.example", "--issuer", "https://idp.example",
        "--client-id", "k", "--authentik-base-url", "https://idp.example/", "--user-group", "u",
        "--admin-group", "a"}, 2},
      {{"--mode", "local", "--public-url", "http://127.0.0.1:8080", "--admin-user", "root1", "--password-file", pw}, 0},
  };
  // The only succeeding case must stay last: after it the documents exist and the file checks of
  // the refused cases would fail.
  for (const Case& c : cases) {
    std::vector<std::string> args = {"configure"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Run r = Auth(args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args) << r.err;
    if (c.code == 2) {
      EXPECT_EQ(r.err, "krv: authentication command refused\n") << ::testing::PrintToString(c.args);
      EXPECT_FALSE(fs::exists(dir_ + "/auth.yaml"));
      EXPECT_FALSE(fs::exists(dir_ + "/users.yaml"));
    }
  }
}

TEST_F(AuthCommandTest, OIDCConfigure) {
  Run same = Auth({"configure", "--mode", "oidc", "--public-url", "http://127.0.0.1:3000", "--issuer",
                   "https://idp.example/o/", "--client-id", "k", "--authentik-base-url",
                   "https://idp.example", "--user-group", "staff", "--admin-group", "staff"});
  EXPECT_EQ(same.code, 2);
  EXPECT_EQ(same.err, "krv: OIDC user and administrator groups must be different\n");
  Run r = Auth({"configure", "--mode", "oidc", "--public-url", "http://127.0.0.1:3000", "--issuer",
                "https://idp.example/o/", "--client-id", "k", "--authentik-base-url",
                "https://idp.example", "--user-group", "staff", "--admin-group", "ops"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto loaded = authconfig::Load(dir_);
  ASSERT_TRUE(loaded);
  // OIDC mode writes no registry, yet status still reports zero counts for both roles.
  EXPECT_FALSE(fs::exists(dir_ + "/users.yaml"));
  const authconfig::Config& c = loaded->Configuration;
  EXPECT_EQ(c.OIDC.Scopes, (std::vector<std::string>{"openid", "profile", "email"}));
  EXPECT_EQ(c.GroupCatalog.APITokenRef, "KRV_AUTHENTIK_API_TOKEN");
  EXPECT_EQ(c.Authorization.GroupRoles.at("ops"), std::vector<std::string>{"admin"});
  Run list = Auth({"user", "list"});
  EXPECT_EQ(list.code, 2);
  EXPECT_EQ(list.err, "krv: local user commands are unavailable while OIDC authentication is configured\n");
  Run status = Auth({"status", "--json"});
  ASSERT_EQ(status.code, 0);
  auto doc = nlohmann::json::parse(status.out);
  EXPECT_EQ(doc["userCounts"], (nlohmann::json{{"admin", 0}, {"user", 0}}));
}

TEST_F(AuthCommandTest, PasswordInput) {
  // Without a terminal, a password file is required.
  Run no_tty = Auth({"configure", "--mode", "local", "--public-url", "https://k.example"});
  EXPECT_EQ(no_tty.err,
            "krv: --password-file is required when standard input is not an interactive terminal\n");
  // Naming the administrator does not help: the password still needs a file or a terminal.
  Run no_tty2 = Auth({"configure", "--mode", "local", "--public-url", "https://k.example",
                      "--admin-user", "root1"});
  EXPECT_EQ(no_tty2.err, no_tty.err);
  // A group-readable file, a short password, and a 1025-byte one are refused.
  for (const std::string& path : {PasswordFile(kPassword, 0640), PasswordFile("short\n"),
                                   PasswordFile(std::string(1025, 'p'))}) {
    Run r = Auth({"configure", "--mode", "local", "--public-url", "https://k.example", "--admin-user",
                  "root1", "--password-file", path});
    EXPECT_EQ(r.err, "krv: authentication command refused\n") << path;
  }
  EXPECT_FALSE(fs::exists(dir_ + "/auth.yaml"));
  // 1024 bytes and a CRLF fit the read limit.
  const std::string longest(1024, 'p');
  ASSERT_EQ(Auth({"configure", "--mode", "local", "--public-url", "https://k.example", "--admin-user",
                  "root1", "--password-file", PasswordFile(longest + "\r\n")})
                .code,
            0);
  // Both CR and LF are removed, so the hash verifies against the 1024 bytes alone.
  EXPECT_TRUE(Verifies(Registry().Users[0].PasswordHash, longest));
  // Only one final line feed is removed.
  ASSERT_EQ(Auth({"user", "set-password", "ROOT1", "--password-file", PasswordFile(kPassword + "\n\n")}).code, 0);
  authconfig::User user = Registry().Users[0];
  EXPECT_TRUE(Verifies(user.PasswordHash, kPassword + "\n"));
  EXPECT_EQ(user.AuthRevision, 2u);
}

// Each refusal keeps its one line; a terminal on standard error adds the cause.
TEST_F(AuthCommandTest, RefusalsExplainThemselvesOnlyOnATerminal) {
  ConfigureLocal();
  const std::string refused = "krv: authentication command refused\n";
  const std::string short_file = PasswordFile("short\n");
  const std::string open_file = PasswordFile(kPassword, 0644);
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  } cases[] = {
      {{"user", "add", "alice", "--password-file", PasswordFile(kPassword)},
       "hint: --role is required and must be user or admin\n"},
      {{"user", "add", "alice", "--role", "user", "--password-file", short_file},
       "hint: the password needs at least 12 characters (at most 1024 bytes)\n"},
      {{"user", "add", "alice", "--role", "user", "--password-file", open_file},
       "hint: the password file must be a regular file owned by you with mode 0600\n"},
      {{"user", "add", "alice", "--role", "user", "--password-file", "password.txt"},
       "hint: the password file must be given by its absolute path\n"},
      {{"user", "add", "admin", "--role", "user", "--password-file", PasswordFile(kPassword)},
       "hint: a user with this name already exists\n"},
      {{"user", "enable", "nobody"}, "hint: no user has this name\n"},
      {{"user", "add", "a!", "--role", "user"}, "hint: a username has 3 to 64"},
  };
  // Each case runs twice: plain standard error gets only the refusal line. starts_with allows more
  // text after the hint, and the username hint is matched only by its opening words.
  for (const Case& c : cases) {
    err_terminal_ = false;
    Run plain = Auth(c.args);
    EXPECT_EQ(plain.code, 2);
    EXPECT_EQ(plain.err, refused) << c.hint;
    err_terminal_ = true;
    Run shown = Auth(c.args);
    EXPECT_EQ(shown.code, 2);
    EXPECT_TRUE(shown.err.starts_with(refused + c.hint)) << shown.err;
  }
  // Typed twice differently at the terminal.
  terminal_ = true;
  answers_ = {kPassword, kPassword + "x"};
  Run mismatch = Auth({"user", "add", "alice", "--role", "user"});
  EXPECT_NE(mismatch.err.find(refused + "hint: the two passwords differ\n"), std::string::npos)
      << mismatch.err;
}

TEST_F(AuthCommandTest, TerminalPrompts) {
  terminal_ = true;
  // Name and display name come back trimmed of surrounding spaces. The confirmation differs, so
  // the run is refused after all four prompts.
  answers_ = {"  root1  ", " Root One ", kPassword, kPassword + "x"};
  Run mismatch = Auth({"configure", "--mode", "local", "--public-url", "https://k.example"});
  EXPECT_EQ(mismatch.code, 2);
  // Prompts go to standard error. Each hidden prompt is followed by a line feed, since the typed
  // one was not echoed; visible prompts get none.
  EXPECT_EQ(mismatch.err,
            "Initial administrator username: Initial administrator display name (optional): "
            "Password: \nConfirm password: \nkrv: authentication command refused\n");
  EXPECT_EQ(echoes_, (std::vector<bool>{true, true, false, false}));
  answers_ = {"root1", " Root One ", kPassword, kPassword};
  ASSERT_EQ(Auth({"configure", "--mode", "local", "--public-url", "https://k.example"}).code, 0);
  authconfig::User admin = Registry().Users[0];
  EXPECT_EQ(admin.Username, "root1");
  EXPECT_EQ(admin.DisplayName, "Root One");
  EXPECT_TRUE(Verifies(admin.PasswordHash, kPassword));
}

TEST_F(AuthCommandTest, UserLifecycle) {
  ConfigureLocal();
  const std::string pw = PasswordFile(kPassword);
  ASSERT_EQ(Auth({"user", "add", "bob", "--display-name", "<Bob> & co", "--role", "user",
                  "--password-file", pw}).code, 0);
  Run dup = Auth({"user", "add", "BOB", "--role", "user", "--password-file", pw});
  EXPECT_EQ(dup.err, "krv: authentication command refused\n");
  EXPECT_EQ(Auth({"user", "add", "carol", "--password-file", pw}).code, 2) << "role required";
  // With neither a terminal nor a password file, the short name still gets the generic refusal,
  // not the password-file message.
  EXPECT_EQ(Auth({"user", "add", "ab", "--role", "user"}).err, "krv: authentication command refused\n")
      << "the name is judged before a password is asked for";

  Run text = Auth({"user", "list"});
  EXPECT_EQ(text.out, "Admin\tThe Admin\tenabled=true\troles=admin\n"
                      "bob\t<Bob> & co\tenabled=true\troles=user\n");
  Run json = Auth({"user", "list", "--json"});
  EXPECT_NE(json.out.find("\"displayName\":\"\\u003cBob\\u003e \\u0026 co\""), std::string::npos);
  EXPECT_EQ(json.out.find("argon2"), std::string::npos);

  struct Step {
    std::vector<std::string> args;
    std::string err;  // empty: success
  };
  // The steps depend on their order. Admin holds only admin, so the first revoke would leave no
  // role and gets the generic refusal; after Admin also holds user, the same revoke hits the
  // last-administrator rule. After bob gets admin, Admin can be disabled, and disabling again
  // succeeds without changing anything. logout-all needs --yes after the name.
  const std::vector<Step> steps = {
      {{"user", "disable", "admin"}, "refusing to remove or disable the last enabled administrator"},
      {{"user", "revoke", "admin", "--role", "admin"}, "authentication command refused"},
      {{"user", "grant", "admin", "--role", "user"}, ""},
      {{"user", "grant", "admin", "--role", "user"}, "authentication command refused"},
      {{"user", "revoke", "admin", "--role", "admin"},
       "refusing to remove or disable the last enabled administrator"},
      {{"user", "grant", "bob", "--role", "admin"}, ""},
      {{"user", "disable", "admin"}, ""},
      {{"user", "disable", "admin"}, ""},
      {{"user", "logout-all", "bob"}, "authentication command refused"},
      {{"user", "logout-all", "--yes", "bob"}, "authentication command refused"},
      {{"user", "logout-all", "bob", "--yes"}, ""},
      {{"user", "enable", "nobody"}, "authentication command refused"},
      {{"user", "frobnicate", "bob"}, "authentication command refused"},
      {{"user"}, "authentication command refused"},
  };
  for (const Step& s : steps) {
    Run r = Auth(s.args);
    EXPECT_EQ(r.code, s.err.empty() ? 0 : 2) << ::testing::PrintToString(s.args);
    EXPECT_EQ(r.err, s.err.empty() ? "" : "krv: " + s.err + "\n") << ::testing::PrintToString(s.args);
  }
  authconfig::Registry registry = Registry();
  EXPECT_FALSE(registry.Users[0].Enabled);
  // 1 at creation, 2 on the user grant, 3 on the first disable; the second disable leaves it
  // unchanged.
  EXPECT_EQ(registry.Users[0].AuthRevision, 3u);  // role granted, then disabled
  // 1 when added, 2 on the admin grant, 3 on logout-all.
  EXPECT_EQ(registry.Users[1].AuthRevision, 3u);  // role granted, then logged out
}

TEST_F(AuthCommandTest, StatusAndMessages) {
  ConfigureLocal();
  Run text = Auth({"status"});
  ASSERT_EQ(text.code, 0);
  // ConfigRevision is computed from the directory for local mode, so the expected text does not
  // depend on how the revision is formed.
  auto revision = authconfig::ConfigRevision(dir_, "local");
  ASSERT_TRUE(revision);
  EXPECT_EQ(text.out, "Authentication mode: local\nPublic URL: https://korvane.example\n"
                      "Users: user=0 admin=1\nConfig revision: " + *revision + "\n");
  Run json = Auth({"status", "--json"});
  // userCounts lists admin before user, even though the text form prints user first.
  EXPECT_EQ(json.out, "{\"mode\":\"local\",\"publicUrl\":\"https://korvane.example\",\"userCounts\":"
                      "{\"admin\":1,\"user\":0},\"configRevision\":\"" + *revision + "\"}\n");
  EXPECT_EQ(Auth({"status", "--json", "--json"}).err, "krv: authentication command refused\n");
  EXPECT_EQ(Auth({}).err, "krv: auth requires a subcommand\n");
  EXPECT_EQ(Auth({"frob"}).err, "krv: unknown auth subcommand\n");
  EXPECT_EQ(Auth({"publish"}).err, "krv: authentication command refused\n");
  ::chmod((dir_ + "/users.yaml").c_str(), 0644);
  EXPECT_EQ(Auth({"status"}).err, "krv: authentication configuration is unavailable or invalid\n");
}

}  // namespace
}  // namespace krv::auth
