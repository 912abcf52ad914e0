// End-to-end tests of the installation and workspace document commands: the
// real krv and the real krv-workspace-documents beside it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/process.h"

namespace krv::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBin = std::string(KRV_BINARY_DIR) + "/bin";

void Edit(const std::string& path, const std::string& from, const std::string& to) {
  std::string text = ReadFile(path);
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  std::ofstream(path, std::ios::trunc) << text;
}

void WritePrivate(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

class DocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/krv-docs-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    scratch_ = fs::canonical(tmpl).string();
    prep_ = scratch_ + "/prep";
    ws_ = scratch_ + "/ws";
    env_ = {{"PATH", "/usr/bin:/bin"}, {"HOME", scratch_}};
  }
  void TearDown() override { fs::remove_all(scratch_); }

  ProcessResult Krv(const std::vector<std::string>& args, const std::string& program = kKrv) {
    ProcessResult r = RunProcess(program, args, env_, scratch_);
    outputs_ += r.out + r.err;
    return r;
  }

  std::string Descriptor() const { return prep_ + "/korvane-installation.yaml"; }

  // Prepares, generates credentials and completes every document.
  void MakeValidInstallation() {
    ASSERT_EQ(Krv({"installation", "prepare", "--directory", "prep"}).exit_code, 0);
    ASSERT_EQ(Krv({"installation", "credentials", "--directory", prep_}).exit_code, 0);
    for (const char* name : {"korvane-installation.yaml", "operator.env"}) {
      Edit(prep_ + "/" + name, "https://CHANGE_ME/", "https://git.example.test/");
    }
    WritePrivate(prep_ + "/secrets/secrets.env", "OPENAI_API_KEY=sk-e2e-provider-key-42\n");
    WritePrivate(prep_ + "/secrets/git-credentials",
                 "https://reader:git-e2e-password@git.example.test/workspaces.git\n");
    WritePrivate(prep_ + "/secrets/git-ca.pem", "-----BEGIN CERTIFICATE-----\n");
    WritePrivate(prep_ + "/secrets/database-password", "dwh-e2e-password-7\n");
    const std::string bootstrap = prep_ + "/database-bootstrap.yaml";
    Edit(bootstrap, "workspaceId: CHANGE_ME", "workspaceId: sales");
    Edit(bootstrap, "databaseName: CHANGE_ME", "databaseName: dwh");
    Edit(bootstrap, "host: CHANGE_ME", "host: 127.0.0.1");
    Edit(bootstrap, "username: CHANGE_ME", "username: reader");
    fs::create_directory(ws_);
    ASSERT_EQ(Krv({"workspace", "prepare", "--directory", ws_ + "/sales", "--id", "sales",
                   "--name", "Sales"})
                  .exit_code,
              0);
  }

  std::string scratch_, prep_, ws_;
  std::map<std::string, std::string> env_;
  std::string outputs_;  // everything any run printed
};

TEST_F(DocumentsTest, PreparedInstallationValidatesWithoutShowingSecrets) {
  MakeValidInstallation();
  ProcessResult r = Krv({"--installation", Descriptor(), "installation", "validate",
                         "--workspaces", ws_, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  json report = json::parse(r.out);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["deferred_checks"].size(), 4u);
  r = Krv({"installation", "validate", "--workspaces", ws_, "--installation", Descriptor()});
  EXPECT_EQ(r.out,
            "Document operation completed. Local validation does not establish runtime "
            "readiness.\n");
  ProcessResult listed = Krv({"workspace", "validate", "--directory", ws_, "--json"});
  EXPECT_EQ(listed.exit_code, 0);
  EXPECT_EQ(json::parse(listed.out)["workspaces"][0]["id"], "sales");

  // A database password that is still a placeholder is named, never shown.
  WritePrivate(prep_ + "/secrets/database-password", "CHANGE_ME-dwh\n");
  r = Krv({"--installation", Descriptor(), "installation", "validate", "--workspaces", ws_});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out,
            "database-bootstrap.yaml [databases[0].secretFiles.password] secret_unavailable: "
            "Supply a non-placeholder private readable regular secret file (owner-only "
            "permissions, no links); do not put its contents in YAML or logs.\n");

  for (const char* name : {"catalog-runtime-password", "catalog-migrator-password",
                           "admin-password"}) {
    const std::string value = ReadFile(prep_ + "/secrets/" + name).substr(0, 64);
    ASSERT_EQ(value.size(), 64u);
    EXPECT_EQ(outputs_.find(value), std::string::npos) << name;
  }
  for (const char* value : {"sk-e2e-provider-key-42", "git-e2e-password", "dwh-e2e-password-7"}) {
    EXPECT_EQ(outputs_.find(value), std::string::npos) << value;
  }
}

TEST_F(DocumentsTest, HostileDocumentsAreRefusedAndNothingIsWritten) {
  MakeValidInstallation();
  const auto validate = [&](const std::string& descriptor) {
    return Krv({"--installation", descriptor, "installation", "validate", "--workspaces", ws_,
                "--json"});
  };
  // A descriptor reached through a link.
  fs::create_symlink(Descriptor(), scratch_ + "/link.yaml");
  ProcessResult r = validate(scratch_ + "/link.yaml");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(json::parse(r.out)["issues"][0]["code"], "file_unavailable");
  // A descriptor beyond the size limit.
  const std::string huge = scratch_ + "/huge.yaml";
  WritePrivate(huge, "a: " + std::string(1048577, 'x') + "\n");
  EXPECT_EQ(json::parse(validate(huge).out)["issues"][0]["code"], "file_unavailable");
  // An environment file that others may read.
  ASSERT_EQ(::chmod((prep_ + "/operator.env").c_str(), 0644), 0);
  EXPECT_EQ(json::parse(validate(Descriptor()).out)["issues"][0]["code"],
            "environment_unavailable");
  ASSERT_EQ(::chmod((prep_ + "/operator.env").c_str(), 0600), 0);
  // A workspace ID that climbs out of the tree.
  r = Krv({"workspace", "prepare", "--directory", ws_ + "/../x", "--id", "../x", "--name", "X",
           "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(fs::exists(scratch_ + "/x"));

  // Preparing into an existing directory changes nothing in it.
  std::vector<std::string> before;
  for (const auto& e : fs::recursive_directory_iterator(prep_)) before.push_back(e.path());
  const std::string descriptor = ReadFile(Descriptor());
  r = Krv({"installation", "prepare", "--directory", prep_, "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(json::parse(r.out)["issues"][0]["code"], "preparation_refused");
  std::vector<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(prep_)) after.push_back(e.path());
  EXPECT_EQ(before, after);
  EXPECT_EQ(ReadFile(Descriptor()), descriptor);
}

TEST_F(DocumentsTest, UsageErrorsExitTwo) {
  ProcessResult r = Krv({"installation", "validate", "--workspaces", ws_, "--json"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(json::parse(r.out)["issues"][0]["code"], "usage");
  r = Krv({"installation", "prepare", "--directory", prep_, "--workspaces", ws_});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_FALSE(fs::exists(prep_));
  r = Krv({"workspace", "validate"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("krv-workspace-documents: Use prepare"), std::string::npos);
}

TEST_F(DocumentsTest, HelperIsFoundBesideTheResolvedExecutable) {
  fs::create_directory(ws_);
  // Through a link elsewhere, krv still finds the helper beside its real file.
  const std::string linked = scratch_ + "/bin/krv";
  fs::create_directories(scratch_ + "/bin");
  fs::create_symlink(kKrv, linked);
  ProcessResult r = Krv({"workspace", "prepare", "--directory", ws_ + "/hr", "--id", "hr",
                         "--name", "HR", "--json"},
                        linked);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // A copy of krv without its helper reports the unavailable helper.
  const std::string lonely = scratch_ + "/lonely/krv";
  fs::create_directories(scratch_ + "/lonely");
  fs::copy_file(kKrv, lonely);
  fs::permissions(lonely, fs::perms::owner_all);
  r = Krv({"workspace", "validate", "--directory", ws_, "--json"}, lonely);
  EXPECT_EQ(r.exit_code, 1);
  json doc = json::parse(r.out);
  EXPECT_EQ(doc["scope"], "local-documents");
  EXPECT_EQ(doc["issues"][0]["code"], "workspace_helper_unavailable");
  r = Krv({"workspace", "validate", "--directory", ws_}, lonely);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "Install krv and krv-workspace-documents from the same platform bundle in the same "
            "directory, then retry.\n");
}

}  // namespace
}  // namespace krv::e2e
