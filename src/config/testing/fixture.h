#pragma once

// Test support: a real, valid Korvane project checkout and installation in a
// fresh temporary directory, for tests of any module that needs an
// Installation on disk. Not for production code.
//
//   auto fixture = krv::config::testing::InstallationFixture::Create();  // local profile
//   ASSERT_TRUE(fixture) << fixture.error().Message();
//   (*fixture)->descriptor["profile"] = "server";   // vary one thing
//   (*fixture)->descriptor["shell"].erase("adapter");
//   (*fixture)->env["KRV_DATA_ROOT"] = "/srv/data";
//   ASSERT_TRUE((*fixture)->Write());                  // rewrite descriptor and env file
//   auto installation = krv::config::Load((*fixture)->descriptor_path);
//
// Layout under root (root has every symbolic link resolved, so all paths are
// canonical):
//   project/                          .git/, compose.yaml, backend/, frontend/,
//                                     harness/, tools/, deploy/compose.local.yaml,
//                                     deploy/compose.server.yaml
//   project/deploy/local/korvane-installation.yaml   the descriptor
//   installation.env                  the environment file (from env)
//   auth/                             authentication config directory (0700)
//   secrets.env                       the secrets file (0600): OPENAI_API_KEY=...
//
// The descriptor holds a minimal valid model catalog: provider "openai"
// (secret_env, OPENAI_API_KEY, session pi_builtin) with model "gpt-4.1-mini",
// interaction "openai/gpt-4.1-mini", embedding "ollama/nomic-embed-text" (768).
// The directory tree is removed when the fixture is destroyed.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "config/installation.h"

namespace krv::config::testing {

class InstallationFixture {
 public:
  // Builds the tree and writes the descriptor and environment file.
  static base::Result<std::unique_ptr<InstallationFixture>> Create();
  ~InstallationFixture();
  InstallationFixture(const InstallationFixture&) = delete;
  InstallationFixture& operator=(const InstallationFixture&) = delete;

  // Writes descriptor (as block YAML: objects as mappings, arrays as
  // sequences, strings quoted where a plain scalar would read back as another
  // type) to descriptor_path and env (KEY=value lines, values single-quoted)
  // to env_file, replacing both.
  base::Status Write() const;

  // Turns the installation into a server installation publishing the runtime
  // authentication projection: profile server, runtimeProjection {runtime_dir,
  // 10001, 10001}, KRV_AUTH_RUNTIME_ROOT, and
  // project/deploy/compose.auth-runtime-projection.yaml. Call Write() after.
  base::Status EnableRuntimeProjection();

  // Selects a Git transport ("ssh" or "https"): creates the transport override
  // in project/deploy and the two credential files, declares the override, sets
  // workspaceRepository and the KRV_WORKSPACE_GIT_* values. Call Write() after.
  base::Status EnableGitTransport(const std::string& access);

  // Writes a file (creating missing parent directories) with the given mode.
  static base::Status WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
  // Creates a directory and its missing parents.
  static base::Status MakeDirectories(const std::string& path, mode_t mode = 0755);

  std::string root;
  std::string project;
  std::string descriptor_path;
  std::string env_file;
  std::string auth_dir;
  std::string runtime_dir;  // root/runtime-auth (created by EnableRuntimeProjection)
  std::string secrets_file;

  // The descriptor's content, keys in insertion order; written by Write().
  nlohmann::ordered_json descriptor;
  std::map<std::string, std::string> env;  // written by Write()

 private:
  InstallationFixture() = default;
};

// An in-memory local installation record rooted at root (nothing is written):
// descriptor root/deploy/local/korvane-installation.yaml, shell full/en, and the
// catalog of InstallationFixture (openai/gpt-4.1-mini, pi_builtin, secret_env).
Installation MinimalInstallation(const std::string& root);

}  // namespace krv::config::testing
