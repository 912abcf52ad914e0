/*
 * Sandbox makes a temporary project checkout through InstallationFixture and fills request_ with
 * the non-interactive answers of an https installation "alpha". It keeps the derived paths in
 * fields the tests compare against. Init must run first, since WriteUsableSecrets and Ensure read
 * request_ and secrets_. Ensure clears out_ on each call and writes into it.
 */
#pragma once

// Test support for setup: a project checkout in a temporary directory and the
// non-interactive answers of an https installation "alpha". Not for
// production code.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "config/testing/fixture.h"
#include "setup/files.h"

namespace krv::setup::testing {

using config::testing::InstallationFixture;

// A project checkout and the non-interactive answers of an https installation.
struct Sandbox {
  void Init() {
    auto created = InstallationFixture::Create();
    ASSERT_TRUE(created) << created.error().Message();
    fixture_ = std::move(*created);
    project_ = fixture_->project;
    // Both git compose files are written with an empty services map before any test reads the
    // project.
    for (const char* name : {"compose.git-https.yaml", "compose.git-ssh.yaml"}) {
      ASSERT_TRUE(InstallationFixture::WriteFile(project_ + "/deploy/" + name, "services: {}\n"));
    }
    secrets_ = fixture_->root + "/keys";
    request_.ProjectRoot = project_;
    request_.InstallationID = "alpha";
    request_.NonInteractive = true;
    request_.WorkspaceRemote = "https://git.example.com/ws.git";
    request_.WorkspaceBranch = "main";
    request_.WorkspaceAccess = "https";
    request_.SecretsFile = secrets_ + "/korvane.secrets";
    request_.PiAuthFile = secrets_ + "/pi-auth.json";
    request_.GitCredentialsFile = secrets_ + "/git-credentials";
    request_.GitCAFile = secrets_ + "/git-ca.pem";
    request_.CreateSecretTemplates = true;
    directory_ = project_ + "/deploy/alpha";
    descriptor_ = directory_ + "/korvane-installation.yaml";
    env_ = directory_ + "/operator.env";
  }

  // Usable secret files for a complete setup.
  void WriteUsableSecrets() {
    // The secrets directory is made with mode 0700 and each file with 0600. The secrets file holds
    // a distinctive key value, which the complete-setup test checks never appears in the output.
    ASSERT_TRUE(InstallationFixture::MakeDirectories(secrets_, 0700));
    ASSERT_TRUE(InstallationFixture::WriteFile(request_.SecretsFile, "DEEPSEEK_API_KEY=sk-live-42\n", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(request_.PiAuthFile, "{\"deepseek\":{}}\n", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(request_.GitCredentialsFile, "https://u:pw@h\n", 0600));
    ASSERT_TRUE(InstallationFixture::WriteFile(request_.GitCAFile, "CA\n", 0600));
  }

  // Runs EnsureFiles by itself with empty stdin, so no prompt can be answered; deps default to an
  // empty FileDeps.
  base::Result<EnsuredFiles> Ensure(const FileDeps& deps = {}) {
    std::istringstream in;
    out_.str("");
    return EnsureFiles(in, out_, request_, deps);
  }

  std::unique_ptr<InstallationFixture> fixture_;
  std::string project_, secrets_, directory_, descriptor_, env_;
  Request request_;
  std::ostringstream out_;
};

}  // namespace krv::setup::testing
