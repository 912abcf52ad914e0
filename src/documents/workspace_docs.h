#pragma once

// The documents of the shared workspace repository and the database bootstrap
// document, as checked by the krv-workspace-documents helper.
//
// A workspaces root holds one directory per workspace, named after its ID,
// each with a "workspace.yaml":
//
//   schemaVersion: 1
//   id: sales            # 1-63 of a-z, 0-9 and '-', starting with a letter or digit
//   name: "Sales"        # 1-200 characters, no control characters
//   language: en         # en or it
//
// The database bootstrap document (outside the workspaces root) lists one
// read-only database binding per workspace; secret values live in the files
// its secretFiles and evidenceSecretFiles maps name, never in the document.

#include <chrono>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/yaml_strict.h"
#include "documents/report.h"

namespace krv::documents {

inline constexpr const char* kWorkspaceFile = "workspace.yaml";
inline constexpr std::int64_t kWorkspaceFileLimit = 65536;
inline constexpr std::int64_t kBootstrapFileLimit = 1048576;
inline constexpr std::size_t kMaxRootEntries = 1000;
inline constexpr std::size_t kMaxDatabases = 256;

struct WorkspaceDocument {
  std::int64_t SchemaVersion = 0;
  std::string ID;
  std::string Name;
  std::string Language;
};

struct DatabaseBinding {
  std::string Transport;
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
};

struct DatabaseEntry {
  std::string WorkspaceID;
  std::string Engine;
  std::string DatabaseName;
  std::string Schema;
  DatabaseBinding Binding;
  std::map<std::string, std::string> SecretFiles;
  std::map<std::string, std::string> EvidenceSecretFiles;
};

struct BootstrapDocument {
  std::int64_t SchemaVersion = 0;
  std::vector<DatabaseEntry> Databases;
};

bool DecodeNode(const config::YamlNode& node, WorkspaceDocument& out, config::DecodeErrors& errors);
bool DecodeNode(const config::YamlNode& node, DatabaseBinding& out, config::DecodeErrors& errors);
bool DecodeNode(const config::YamlNode& node, DatabaseEntry& out, config::DecodeErrors& errors);
bool DecodeNode(const config::YamlNode& node, BootstrapDocument& out, config::DecodeErrors& errors);

bool ValidWorkspaceID(std::string_view id);

// Decodes and checks workspace.yaml text; issues name the given document.
std::optional<WorkspaceDocument> CheckWorkspaceText(std::string_view text,
                                                    const std::string& document, Report& report);

// A checked workspace and where it lives.
struct Workspace {
  WorkspaceDocument document;
  std::string directory;
};

// The workspaces of a root (or the one workspace when directory itself holds
// workspace.yaml), adding an issue for every fault.
std::vector<Workspace> CheckWorkspaces(const std::string& directory, Report& report);

// Decodes and checks bootstrap text against the known workspace IDs. The
// secret file references (field, path) are appended to secret_files.
std::optional<BootstrapDocument> CheckBootstrapText(
    std::string_view text, const std::vector<std::string>& workspace_ids, Report& report,
    std::vector<std::pair<std::string, std::string>>& secret_files);

// Opens a TCP connection to host:port (an IPv6 address may stand in brackets)
// within timeout and closes it at once.
using Dialer =
    std::function<base::Status(const std::string& host, int port, std::chrono::milliseconds)>;
base::Status DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout);

// The helper program: args after the program name. Returns the exit code
// (0 clean, 1 issues, 2 usage).
int WorkspaceDocumentsMain(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const std::string& cwd, const Dialer& dial);

}  // namespace krv::documents
