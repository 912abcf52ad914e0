// Tests of the installation document commands: the report, every offline
// check, the writing commands and the bridge to the workspace helper.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/installation.h"
#include "documents/command.h"
#include "documents/prepare.h"
#include "documents/report.h"
#include "documents/validate.h"

namespace krv::documents {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Rewrites an existing file in place (its mode is kept).
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void Replace(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadAll(path);
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  Write(path, text);
}

void WritePrivate(const std::string& path, const std::string& text) {
  Write(path, text);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

std::vector<std::string> Codes(const Report& report) {
  std::vector<std::string> codes;
  for (const Issue& issue : report.issues) codes.push_back(issue.code);
  return codes;
}

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-documents-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::canonical(tmpl).string();
    prep_ = root_ + "/prep";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A prepared directory whose documents pass every offline check.
  void MakeValidPreparation() {
    ASSERT_TRUE(Prepare(prep_));
    ASSERT_TRUE(Credentials(base::Context::Background(), prep_, {}));
    for (const char* name : {"korvane-installation.yaml", "operator.env"}) {
      Replace(prep_ + "/" + name, "https://CHANGE_ME/workspaces.git",
              "https://git.example.test/workspaces.git");
    }
    WritePrivate(prep_ + "/secrets/secrets.env", "OPENAI_API_KEY=sk-test-provider-key\n");
    WritePrivate(prep_ + "/secrets/git-credentials",
                 "https://reader:gitpass@git.example.test/workspaces.git\n");
    WritePrivate(prep_ + "/secrets/git-ca.pem", "-----BEGIN CERTIFICATE-----\n");
    WritePrivate(prep_ + "/secrets/database-password", "dwh-password-value\n");
    Replace(prep_ + "/database-bootstrap.yaml", "workspaceId: CHANGE_ME", "workspaceId: sales");
    Replace(prep_ + "/database-bootstrap.yaml", "databaseName: CHANGE_ME", "databaseName: dwh");
    Replace(prep_ + "/database-bootstrap.yaml", "host: CHANGE_ME", "host: 127.0.0.1");
    Replace(prep_ + "/database-bootstrap.yaml", "username: CHANGE_ME", "username: reader");
  }

  std::string Descriptor() const { return prep_ + "/korvane-installation.yaml"; }

  // Runs the installation document command with the given helper.
  std::pair<int, std::string> Run(const std::string& flag, const std::vector<std::string>& args,
                                  const std::string& helper = "/nonexistent/helper") {
    std::ostringstream out;
    Environment env;
    env.cwd = root_;
    env.helper_path = helper;
    const int code = InstallationDocumentsCommand(base::Context::Background(), flag, args, out, env);
    return {code, out.str()};
  }

  // A stand-in helper: a shell script that records its arguments and prints answer.
  std::string ScriptedHelper(const std::string& answer, int exit_code) {
    const std::string path = root_ + "/helper.sh";
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> " << root_ << "/helper.calls\ncat <<'JSON'\n"
                        << answer << "\nJSON\nexit " << exit_code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string root_;
  std::string prep_;
};

TEST(ReportTest, EncodesAndDecodesTheReport) {
  Report report = NewReport();
  report.Add("operator.env", "KORV_HTTP_PORT", "invalid_number", "fix \"it\"");
  report.warnings.push_back("w");
  const std::string text = EncodeReport(report);
  EXPECT_EQ(text.rfind(R"({"schema_version":1,"scope":"application-documents","ok":false,)", 0), 0u);
  base::Result<Report> back = DecodeReport(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, report);

  // An ok that disagrees with the issues, an unknown member, a wrong scope,
  // trailing content: each is refused.
  for (const std::string& bad : {
           std::string(R"({"schema_version":1,"scope":"application-documents","ok":true,"issues":[{"document":"a","field":"b","code":"c","correction":"d"}],"warnings":[],"deferred_checks":[]})"),
           std::string(R"({"schema_version":1,"scope":"application-documents","ok":true,"issues":[],"warnings":[],"deferred_checks":[],"x":1})"),
           std::string(R"({"schema_version":1,"scope":"local-documents","ok":true,"issues":[],"warnings":[],"deferred_checks":[]})"),
           EncodeReport(NewReport()) + "{}",
       }) {
    EXPECT_FALSE(DecodeReport(bad)) << bad;
  }
}

// This program's own corrections print as written; text from outside is redacted.
TEST(ReportTest, FixedCorrectionsPrintAsWrittenAndOutsideTextIsRedacted) {
  Report report = NewReport();
  report.Add("operator.env", "$", "environment_invalid",
             "Use one literal KEY=value per line; set token: VALUE");
  report.AddOutside("preparation", "$", "preparation_refused", "refused: password=hunter2 s3cr3t");
  for (bool json : {false, true}) {
    std::ostringstream out;
    WriteReport(out, report, json, {"s3cr3t"});
    EXPECT_NE(out.str().find("Use one literal KEY=value per line; set token: VALUE"),
              std::string::npos)
        << out.str();
    EXPECT_NE(out.str().find("refused: password=[REDACTED] [REDACTED]"), std::string::npos)
        << out.str();
  }
}

TEST(ReportTest, PlaceholdersAreFoundInAnyCase) {
  for (const char* value : {"CHANGE_ME", "x-change_me-y", "replace_me", "Your_Api_Key", "<password>"}) {
    EXPECT_TRUE(Placeholder(value)) << value;
  }
  for (const char* value : {"", "change me", "password", "sk-live"}) {
    EXPECT_FALSE(Placeholder(value)) << value;
  }
}

TEST(CheckYAMLTest, RefusesAmbiguousDocuments) {
  const std::pair<const char*, const char*> cases[] = {
      {"a: 1\nb: [x, {c: d}]\n", ""},
      {"a: 1\na: 2\n", "incomplete_or_ambiguous"},
      {"base: &b {x: 1}\nother: *b\n", "incomplete_or_ambiguous"},
      {"base: {x: 1}\nother:\n  <<: {y: 2}\n", "incomplete_or_ambiguous"},
      {"? [a, b]\n: 1\n", "incomplete_or_ambiguous"},
      {"list:\n  - ok\n  - Change_Me\n", "incomplete_or_ambiguous"},
      {"a: 1\n---\nb: 2\n", "yaml_invalid"},
      {"a: [1\n", "yaml_invalid"},
      {"", "yaml_invalid"},
  };
  for (const auto& [text, code] : cases) {
    Report report;
    const bool passed = CheckYAMLText(text, "doc.yaml", report);
    EXPECT_EQ(passed, std::string(code).empty()) << text;
    if (!passed) {
      ASSERT_EQ(report.issues.size(), 1u) << text;
      EXPECT_EQ(report.issues[0].code, code) << text;
    }
  }
}

TEST(CheckEnvironmentTest, AcceptsOnlyLiteralUniqueAssignments) {
  const std::pair<const char*, const char*> cases[] = {
      {"# c\n\nA=1\nB_2=\"x\"\n", ""},
      {"A=$HOME\n", "environment_invalid"},
      {"A=${X:-y}\n", "environment_invalid"},
      {"A=1\nA=2\n", "environment_invalid"},
      {"lower=1\n", "environment_invalid"},
      {"A=CHANGE_ME\n", "environment_invalid"},
      {"no separator\n", "environment_invalid"},
      {"OPENAI_API_KEY=file\n", "inline_secret"},
      {"OPENAI_API_KEY=CHANGE_ME\n", "inline_secret"},
      {"DB_PASSWORD=x\n", "inline_secret"},
  };
  for (const auto& [text, code] : cases) {
    Report report;
    const bool passed = CheckEnvironmentText(text, report);
    EXPECT_EQ(passed, std::string(code).empty()) << text;
    if (!passed) {
      ASSERT_EQ(report.issues.size(), 1u) << text;
      EXPECT_EQ(report.issues[0].code, code) << text;
      // The report names the key, never the value.
      EXPECT_EQ(report.issues[0].document, "operator.env");
    }
  }
}

TEST(CheckPiCredentialsTest, AcceptsOnlyLiteralRecords) {
  config::ModelCatalog catalog;
  catalog.Providers["anthropic"].Authentication.Mode = "pi_auth";
  catalog.Providers["openai"].Authentication.Mode = "secret_env";
  const std::string good = R"("anthropic":{"type":"api_key","key":"sk-a"})";
  const std::pair<std::string, bool> cases[] = {
      {"{" + good + "}", true},
      {R"({"anthropic":{"type":"oauth","access":"a","refresh":"r","expires":17}})", true},
      {R"({"anthropic":{"type":"api_key","key":"sk","env":{"X":"y"}}})", true},
      {"{}", false},  // the pi_auth provider has no entry
      {R"({"anthropic":{"type":"api_key","key":"!cat /key"}})", false},
      {R"({"anthropic":{"type":"api_key","key":"k","note":["a",{"b":"!rm"}]}})", false},
      {R"({"anthropic":{"type":"api_key","key":"$KEY"}})", false},
      {R"({"anthropic":{"type":"api_key","key":"CHANGE_ME"}})", false},
      {R"({"anthropic":{"type":"api_key","key":"  "}})", false},
      {R"({"anthropic":{"type":"api_key","key":"k","env":{"X":1}}})", false},
      {R"({"anthropic":{"type":"oauth","access":"a","refresh":"r","expires":0}})", false},
      {R"({"anthropic":{"type":"oauth","access":"a","expires":5}})", false},
      {R"({"anthropic":{"type":"token","key":"k"}})", false},
      {"{" + good + R"(,"Other":{"type":"api_key","key":"k"}})", false},
      {"{" + good + R"(," other":{"type":"api_key","key":"k"}})", false},
      {"{" + good + "," + good + "}", false},  // repeated name
      {"[" + std::string("1") + "]", false},
      {"{" + good + "} x", false},
  };
  for (const auto& [text, ok] : cases) {
    Report report;
    EXPECT_EQ(CheckPiCredentialsText(text, report, catalog), ok) << text;
    if (!ok) {
      ASSERT_EQ(report.issues.size(), 1u);
      EXPECT_EQ(report.issues[0].code, "provider_auth_invalid");
      EXPECT_EQ(report.issues[0].correction.find("sk-a"), std::string::npos);
    }
  }
}

TEST_F(TempTree, PreparedAndCompletedDocumentsValidate) {
  MakeValidPreparation();
  Validation validation = Validate(Descriptor());
  EXPECT_TRUE(validation.report.ok()) << EncodeReport(validation.report);
  EXPECT_TRUE(validation.installation.has_value());
  EXPECT_EQ(validation.report.deferred_checks, DeferredChecks());
}

TEST_F(TempTree, FreshTemplatesAreReportedAsIncomplete) {
  ASSERT_TRUE(Prepare(prep_));
  Validation validation = Validate(Descriptor());
  EXPECT_EQ(Codes(validation.report), std::vector<std::string>{"incomplete_or_ambiguous"});
  // Every template is a new private file.
  for (const char* name : {".gitignore", "korvane-installation.yaml", "operator.env",
                           "database-bootstrap.yaml", "README.md"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((prep_ + "/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(ReadAll(prep_ + "/.gitignore"), "*\n");
}

TEST_F(TempTree, EnvironmentValuesAreChecked) {
  MakeValidPreparation();
  const std::string env = prep_ + "/operator.env";
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {"KORV_CORE_HTTP_PORT=\"8787\"", "KORV_CORE_HTTP_PORT=\"8080\"", {"port_collision"}},
      {"KORV_HTTP_PORT=\"8080\"", "KORV_HTTP_PORT=\"0\"", {"invalid_number"}},
      {"MAX_PI_PROCESSES=\"4\"", "MAX_PI_PROCESSES=\"65536\"", {"invalid_number"}},
      {"COMPOSE_PROJECT_NAME=\"korvane-local\"", "COMPOSE_PROJECT_NAME=\"\"", {"required"}},
      {"/prep/korvane-installation.yaml\"", "/prep/copy.yaml\"", {"path_mismatch"}},
      {"KORV_HTTP_PORT=\"8080\"", "KORV_HTTP_PORT=\"$PORT\"", {"environment_invalid"}},
  };
  const std::string original = ReadAll(env);
  WritePrivate(prep_ + "/copy.yaml", "schemaVersion: 2\n");
  for (const Case& c : cases) {
    Write(env, original);
    Replace(env, c.from, c.to);
    EXPECT_EQ(Codes(Validate(Descriptor()).report), c.codes) << c.to;
  }
}

TEST_F(TempTree, ProtectedFilesAndAuthenticationAreChecked) {
  MakeValidPreparation();
  const std::string secrets = prep_ + "/secrets";
  {
    SCOPED_TRACE("a readable secret file");
    ASSERT_EQ(::chmod((secrets + "/catalog-runtime-password").c_str(), 0644), 0);
    Report report = Validate(Descriptor()).report;
    ASSERT_EQ(Codes(report), std::vector<std::string>{"secret_unavailable"});
    EXPECT_EQ(report.issues[0].field, "protected-file-reference");
    ASSERT_EQ(::chmod((secrets + "/catalog-runtime-password").c_str(), 0600), 0);
  }
  {
    SCOPED_TRACE("a secret replaced by a link");
    const std::string target = secrets + "/catalog-runtime-password";
    fs::rename(target, root_ + "/elsewhere");
    fs::create_symlink(root_ + "/elsewhere", target);
    EXPECT_EQ(Codes(Validate(Descriptor()).report), std::vector<std::string>{"secret_unavailable"});
    fs::remove(target);
    fs::rename(root_ + "/elsewhere", target);
  }
  {
    SCOPED_TRACE("an empty Git credentials file is allowed, a blank CA file is not");
    Write(secrets + "/git-credentials", "");
    EXPECT_TRUE(Validate(Descriptor()).report.ok());
    Write(secrets + "/git-ca.pem", "\n");
    EXPECT_EQ(Codes(Validate(Descriptor()).report), std::vector<std::string>{"secret_unavailable"});
    Write(secrets + "/git-ca.pem", "PEM\n");
  }
  {
    // The registry itself refuses to load without an enabled administrator.
    SCOPED_TRACE("no enabled administrator");
    Replace(prep_ + "/auth/users.yaml", "enabled: true", "enabled: false");
    EXPECT_EQ(Codes(Validate(Descriptor()).report),
              std::vector<std::string>{"authentication_invalid"});
    Replace(prep_ + "/auth/users.yaml", "enabled: false", "enabled: true");
  }
  {
    SCOPED_TRACE("a Pi credential that runs a command");
    Write(secrets + "/pi-auth.json", R"({"openai":{"type":"api_key","key":"!op read"}})");
    EXPECT_EQ(Codes(Validate(Descriptor()).report),
              std::vector<std::string>{"provider_auth_invalid"});
  }
}

TEST_F(TempTree, DescriptorFaultsStopEarly) {
  MakeValidPreparation();
  const std::string original = ReadAll(Descriptor());
  const std::pair<std::string, std::string> cases[] = {
      {"schemaVersion: 2\nschemaVersion: 2\n", "incomplete_or_ambiguous"},
      {"envFile: [a]\n", "schema_invalid"},
      {"envFile: relative.env\n", "schema_invalid"},
      {"envFile: \"" + root_ + "/missing.env\"\n", "environment_unavailable"},
      {"schemaVersion: 2\nenvFile: \"" + prep_ + "/operator.env\"\nunknownKey: 1\n",
       "configuration_invalid"},
  };
  for (const auto& [text, code] : cases) {
    Write(Descriptor(), text);
    EXPECT_EQ(Codes(Validate(Descriptor()).report), std::vector<std::string>{code}) << text;
  }
  Write(Descriptor(), original);
  ASSERT_EQ(::chmod(Descriptor().c_str(), 0640), 0);
  EXPECT_EQ(Codes(Validate(Descriptor()).report), std::vector<std::string>{"file_unavailable"});
}

TEST_F(TempTree, PrepareNeverReplacesAndStopsCleanly) {
  fs::create_directory(prep_);
  std::string before = ReadAll(prep_);
  base::Status again = Prepare(prep_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "choose a new private directory with an existing parent; existing documents are "
            "never replaced");
  fs::remove(prep_);
  EXPECT_FALSE(Prepare(root_ + "/missing/parent"));
  EXPECT_EQ(Prepare(root_ + "/a/../prep").error().Message(),
            "choose an absolute canonical destination");
  EXPECT_EQ(Prepare(root_ + "/new\nline").error().Message(),
            "choose an absolute canonical destination");

  // Stopped after the second durable write: the files written are complete,
  // nothing else exists, and a second run into the same place refuses.
  int writes = 0;
  base::Status stopped = Prepare(prep_, [&writes](const std::string&) -> base::Status {
    if (++writes == 2) return base::Fail("stopped");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(),
            "cannot create preparation files; inspect the new directory and retry in a new "
            "destination");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(prep_)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "korvane-installation.yaml"}));
  const std::string descriptor = ReadAll(Descriptor());
  EXPECT_EQ(descriptor.substr(descriptor.size() - 7), ".yaml\"\n");
  EXPECT_FALSE(Prepare(prep_));
  EXPECT_EQ(ReadAll(Descriptor()), descriptor);
}

TEST_F(TempTree, TemplatesQuotePathsSoTheyReadBack) {
  const std::string odd = root_ + "/we\"ird$dir";
  ASSERT_TRUE(Prepare(odd));
  base::Result<config::EnvironmentValues> values =
      config::parseComposeDotenv(ReadAll(odd + "/operator.env"));
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->at("KRV_AUTH_CONFIG_ROOT"), odd + "/auth");
  // The descriptor names the same directory (the $ then fails validation, as it must).
  EXPECT_NE(ReadAll(odd + "/korvane-installation.yaml").find("\"" + root_ + "/we\\\"ird$dir\""),
            std::string::npos);
}

TEST_F(TempTree, CredentialsAreGeneratedOnceAndNeverReplaced) {
  EXPECT_EQ(Credentials(base::Context::Background(), prep_, {}).error().Message(),
            "use an existing private preparation directory");
  fs::create_directory(prep_);
  fs::permissions(prep_, fs::perms::owner_all);
  EXPECT_EQ(Credentials(base::Context::Background(), prep_, {}).error().Message(),
            "prepare installation documents first");
  fs::remove(prep_);
  ASSERT_TRUE(Prepare(prep_));
  ASSERT_TRUE(Credentials(base::Context::Background(), prep_, {}));
  const std::string admin = ReadAll(prep_ + "/secrets/admin-password");
  EXPECT_EQ(admin.size(), 65u);
  EXPECT_EQ(admin.find_first_not_of("0123456789abcdef"), 64u);
  const std::string users = ReadAll(prep_ + "/auth/users.yaml");
  ASSERT_TRUE(Credentials(base::Context::Background(), prep_, {}));
  EXPECT_EQ(ReadAll(prep_ + "/secrets/admin-password"), admin);
  EXPECT_EQ(ReadAll(prep_ + "/auth/users.yaml"), users);

  Write(prep_ + "/secrets/catalog-migrator-password", std::string(31, 'a') + "\n");
  EXPECT_EQ(Credentials(base::Context::Background(), prep_, {}).error().Message(),
            "existing technical credentials must be private, readable and at least 32 "
            "characters; no file was replaced");
  EXPECT_EQ(ReadAll(prep_ + "/secrets/catalog-migrator-password"), std::string(31, 'a') + "\n");

  Write(prep_ + "/secrets/catalog-migrator-password", std::string(40, 'a'));
  Write(prep_ + "/auth/auth.yaml", "version: 9\n");
  EXPECT_EQ(Credentials(base::Context::Background(), prep_, {}).error().Message(),
            "existing authentication documents are invalid; repair them explicitly");
}

TEST_F(TempTree, CredentialsStoppedPartWayResumeWithoutReplacing) {
  ASSERT_TRUE(Prepare(prep_));
  CredentialsOptions options;
  options.after_write = [](const std::string& name) -> base::Status {
    if (name == "catalog-migrator-password") return base::Fail("stopped");
    return {};
  };
  EXPECT_FALSE(Credentials(base::Context::Background(), prep_, options));
  const std::string first = ReadAll(prep_ + "/secrets/catalog-runtime-password");
  const std::string second = ReadAll(prep_ + "/secrets/catalog-migrator-password");
  EXPECT_EQ(second.size(), 65u);  // written whole before the stop
  EXPECT_FALSE(fs::exists(prep_ + "/secrets/admin-password"));
  ASSERT_TRUE(Credentials(base::Context::Background(), prep_, {}));
  EXPECT_EQ(ReadAll(prep_ + "/secrets/catalog-runtime-password"), first);
  EXPECT_EQ(ReadAll(prep_ + "/secrets/catalog-migrator-password"), second);
  EXPECT_TRUE(fs::exists(prep_ + "/auth/users.yaml"));
}

TEST_F(TempTree, CommandLineFormsAndOutput) {
  const std::string usage_json =
      R"({"schema_version":1,"scope":"application-documents","ok":false,"issues":[{"document":"CLI","field":"$","code":"usage")";
  const std::pair<std::string, std::vector<std::string>> usage[] = {
      {"", {"validate", "--workspaces", "w"}},
      {"/x/korvane-installation.yaml", {"validate", "--workspaces", "w", "--directory", "d"}},
      {"", {"prepare", "--directory", "d", "--workspaces", "w"}},
      {"", {"prepare"}},
      {"", {"prepare", "--directory"}},
      {"", {"prepare", "--directory", "a", "--directory", "b"}},
      {"", {"credentials", "--directory", "d", "--extra"}},
  };
  for (const auto& [flag, args] : usage) {
    auto [code, out] = Run(flag, args);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(out.rfind("CLI [$] usage: Use installation prepare|credentials", 0), 0u) << out;
  }
  // --json anywhere selects JSON, even before the fault.
  auto [code, out] = Run("", {"validate", "--json", "--workspaces", "w"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(out.rfind(usage_json, 0), 0u) << out;

  auto [prepared, text] = Run("", {"prepare", "--directory", "prep"});
  EXPECT_EQ(prepared, 0);
  EXPECT_EQ(text,
            "Document operation completed. Local validation does not establish runtime "
            "readiness.\n");
  auto [again, refused] = Run("", {"prepare", "--directory", "prep", "--json"});
  EXPECT_EQ(again, 1);
  EXPECT_NE(refused.find(R"("document":"preparation","field":"$","code":"preparation_refused")"),
            std::string::npos);
}

TEST_F(TempTree, LocalFilesInsideTheWorkspacesTreeAreReported) {
  MakeValidPreparation();
  const std::string calls = root_ + "/helper.calls";
  const std::string helper = ScriptedHelper(
      R"({"ok":true,"issues":[],"warnings":[],"secret_files":[]})", 0);
  // The workspaces root holds the whole preparation directory.
  auto [code, out] = Run(Descriptor(), {"validate", "--workspaces", root_, "--json"}, helper);
  EXPECT_EQ(code, 1);
  base::Result<Report> report = DecodeReport(out);
  ASSERT_TRUE(report) << out;
  int local = 0;
  for (const Issue& issue : report->issues) {
    EXPECT_EQ(issue.code, "installation_file_in_workspace");
    if (issue.document == "korvane-installation.yaml") ++local;
  }
  EXPECT_EQ(local, 4);
  EXPECT_GT(report->issues.size(), 4u);  // and the protected file references
}

TEST_F(TempTree, BootstrapAnswerOfTheHelperIsChecked) {
  MakeValidPreparation();
  const std::string ws = root_ + "/ws";
  fs::create_directory(ws);
  const std::string password = prep_ + "/secrets/database-password";
  struct Case {
    std::string answer;
    int exit_code;
    std::vector<std::string> codes;
  };
  const Case cases[] = {
      {R"({"ok":true,"issues":[],"warnings":["w1"],"secret_files":[{"field":"databases[0].secretFiles.password","path":")" +
           password + R"("}],"extra":1})",
       0, {}},
      {R"({"ok":true,"issues":[],"warnings":[],"secret_files":[{"field":"f","path":")" + ws +
           R"(/pw"}]})",
       0, {"installation_file_in_workspace"}},
      {R"({"ok":true,"issues":[],"warnings":[],"secret_files":[{"field":"f","path":")" + root_ +
           R"(/missing"}]})",
       0, {"secret_unavailable"}},
      {R"({"ok":false,"issues":[{"document":"database-bootstrap.yaml","field":"databases[0].binding.port","code":"invalid_port","correction":"c"}],"warnings":[],"secret_files":[]})",
       1, {"invalid_port"}},
      {R"({"ok":false,"issues":[],"warnings":[],"secret_files":[]})", 1, {"bootstrap_invalid"}},
      {R"({"ok":true,"issues":[],"warnings":[],"secret_files":[]})", 3, {"bootstrap_invalid"}},
      {"not json", 0, {"validator_unavailable"}},
      {R"({"ok":true,"issues":[],"warnings":[]})", 0, {"validator_unavailable"}},
  };
  for (const Case& c : cases) {
    auto [code, out] =
        Run(Descriptor(), {"validate", "--workspaces", ws, "--json"}, ScriptedHelper(c.answer, c.exit_code));
    base::Result<Report> report = DecodeReport(out);
    ASSERT_TRUE(report) << out;
    EXPECT_EQ(Codes(*report), c.codes) << c.answer;
    EXPECT_EQ(code, c.codes.empty() ? 0 : 1);
    if (c.codes.empty()) {
      EXPECT_EQ(report->warnings, std::vector<std::string>{"w1"});
    }
    EXPECT_EQ(out.find("dwh-password-value"), std::string::npos);
  }
  EXPECT_NE(ReadAll(root_ + "/helper.calls")
                .find("bootstrap --directory " + ws + " --bootstrap " + prep_ +
                      "/database-bootstrap.yaml --json"),
            std::string::npos);

  // A missing helper, and no request at all while the report has issues.
  auto [missing, out] = Run(Descriptor(), {"validate", "--workspaces", ws, "--json"});
  EXPECT_EQ(Codes(*DecodeReport(out)), std::vector<std::string>{"validator_unavailable"});
  fs::remove(root_ + "/helper.calls");
  Replace(prep_ + "/operator.env", "\"8787\"", "\"8080\"");
  Run(Descriptor(), {"validate", "--workspaces", ws}, ScriptedHelper("{}", 0));
  EXPECT_FALSE(fs::exists(root_ + "/helper.calls"));
}

TEST_F(TempTree, UnavailableWorkspaceHelper) {
  std::ostringstream out, err;
  EXPECT_EQ(WorkspaceDocumentsCommand(base::Context::Background(), root_ + "/none",
                                      {"validate", "--directory", "x", "--json"}, out, err),
            1);
  EXPECT_EQ(out.str(),
            R"({"schema_version":1,"scope":"local-documents","ok":false,"workspaces":[],"issues":[{"document":"CLI","field":"$","code":"workspace_helper_unavailable","correction":"Install krv and krv-workspace-documents from the same platform bundle in the same directory, then retry."}],"warnings":[],"deferred_checks":[]})"
            "\n");
  std::ostringstream text_out, text_err;
  EXPECT_EQ(WorkspaceDocumentsCommand(base::Context::Background(), root_ + "/none",
                                      {"validate", "--directory", "x"}, text_out, text_err),
            1);
  EXPECT_EQ(text_out.str(), "");
  EXPECT_NE(text_err.str().find("Install krv and krv-workspace-documents"), std::string::npos);

  // A helper ended by a signal counts as unavailable; an exit status passes through.
  const std::string killer = root_ + "/killer.sh";
  std::ofstream(killer) << "#!/bin/sh\nkill -9 $$\n";
  ::chmod(killer.c_str(), 0755);
  std::ostringstream o1, e1;
  EXPECT_EQ(WorkspaceDocumentsCommand(base::Context::Background(), killer, {"--json"}, o1, e1), 1);
  EXPECT_NE(o1.str().find("workspace_helper_unavailable"), std::string::npos);
  std::ostringstream o2, e2;
  EXPECT_EQ(WorkspaceDocumentsCommand(base::Context::Background(), ScriptedHelper("out", 7), {},
                                      o2, e2),
            7);
  EXPECT_EQ(o2.str(), "out\n");
}

}  // namespace
}  // namespace krv::documents
