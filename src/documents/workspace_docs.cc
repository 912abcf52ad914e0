/*
 * Prepares, checks and probes workspace documents and the database bootstrap document behind a
 * small command line. WorkspaceDocumentsMain parses the arguments and dispatches to prepare,
 * validate, bootstrap or probe. Validate, bootstrap and probe all start from CheckWorkspaces,
 * which loads each workspace.yaml through CheckWorkspaceText. Bootstrap and probe then check the
 * bootstrap document against the workspace ids found there. Each run collects issues in one
 * Report, and the exit code follows from whether that report stayed ok; Prepare is the only path
 * that writes files.
 */
#include "documents/workspace_docs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/unique_fd.h"
#include "config/pathutil.h"
#include "netcheck/netcheck.h"
#include "safeio/files.h"

namespace krv::documents {

// Maps a workspace.yaml mapping onto WorkspaceDocument, with one Field call per accepted key; the
// result of Finish decides success.
bool DecodeNode(const config::YamlNode& node, WorkspaceDocument& out,
                config::DecodeErrors& errors) {
  config::MappingReader reader(node, "documents.WorkspaceDocument", errors);
  reader.Field("schemaVersion", out.SchemaVersion)
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("language", out.Language);
  return reader.Finish();
}

// Maps the binding mapping of a database entry onto DatabaseBinding; port is decoded into the
// numeric Port field.
bool DecodeNode(const config::YamlNode& node, DatabaseBinding& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "documents.DatabaseBinding", errors);
  reader.Field("transport", out.Transport)
      .Field("host", out.Host)
      .Field("port", out.Port)
      .Field("username", out.Username);
  return reader.Finish();
}

// Decodes one databases element; secretFiles and evidenceSecretFiles are read as key-to-path maps,
// and binding goes through the DatabaseBinding overload.
bool DecodeNode(const config::YamlNode& node, DatabaseEntry& out, config::DecodeErrors& errors) {
  config::MappingReader reader(node, "documents.DatabaseEntry", errors);
  reader.Field("workspaceId", out.WorkspaceID)
      .Field("engine", out.Engine)
      .Field("databaseName", out.DatabaseName)
      .Field("schema", out.Schema)
      .Field("binding", out.Binding)
      .Map("secretFiles", out.SecretFiles)
      .Map("evidenceSecretFiles", out.EvidenceSecretFiles);
  return reader.Finish();
}

}  // namespace krv::documents

namespace krv::documents {

namespace {

// A null node means the list is absent, which yields an empty vector and success; emptiness is
// judged later by CheckBootstrapText.
bool DecodeEntries(const config::YamlNode& node, std::vector<DatabaseEntry>& out,
                   config::DecodeErrors& errors) {
  if (node.IsNull()) return true;
  if (!node.IsSequence()) {
    errors.Add(node, "cannot unmarshal into []documents.DatabaseEntry");
    return false;
  }
  // The size bound is checked before decoding, so an oversized list is refused without decoding
  // any element.
  if (node.size() > kMaxDatabases) {
    errors.Add(node, "too many databases");
    return false;
  }
  // Decoding continues past a bad element so that errors collects every problem; failed entries
  // are still appended, and good carries the failure.
  bool good = true;
  for (const config::YamlNode& element : node.Elements()) {
    DatabaseEntry entry;
    if (!DecodeNode(element, entry, errors)) good = false;
    out.push_back(std::move(entry));
  }
  return good;
}

}  // namespace

// Takes databases out of the reader and decodes it through DecodeEntries, so the sequence limit
// and per-element errors apply.
bool DecodeNode(const config::YamlNode& node, BootstrapDocument& out,
                config::DecodeErrors& errors) {
  config::MappingReader reader(node, "documents.BootstrapDocument", errors);
  reader.Field("schemaVersion", out.SchemaVersion);
  bool good = true;
  if (const config::YamlNode* databases = reader.Take("databases")) {
    good = DecodeEntries(*databases, out.Databases, errors);
  }
  // Finish is evaluated before good, so its errors are recorded even when the databases list
  // already failed.
  return reader.Finish() && good;
}

namespace {

const char kBootstrapDocument[] = "database-bootstrap.yaml";

// Bytes are compared as unsigned char, so UTF-8 bytes of 0x80 and above pass and only C0 controls
// and DEL count.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// A literal, non-blank, printable value that is no placeholder.
bool PlainValue(std::string_view text, std::size_t max = 255) {
  if (text.empty() || text.size() > max || HasControl(text) || Placeholder(text)) return false;
  return text.find_first_not_of(' ') != std::string_view::npos;
}

// Accepts host names and IPv4 or IPv6 literals built from letters, digits, '.', '-' and ':';
// brackets are refused, so "db-1.internal" passes and "[::1]" fails.
bool ValidHost(std::string_view host) {
  if (host.empty() || host.size() > 253 || Placeholder(host)) return false;
  if (host.front() == '-' || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-' || c == ':';
  });
}

// Refuses text that fails to parse or that holds zero or several YAML documents; only exactly one
// document comes back.
std::optional<std::vector<config::YamlNode>> OneDocument(std::string_view text) {
  base::Result<std::vector<config::YamlNode>> docs = config::LoadDocuments(text);
  if (!docs || docs->size() != 1) return std::nullopt;
  return std::move(*docs);
}

}  // namespace

// Lower-case letters, digits and '-' only, 1 to 63 characters, not starting with '-': "acme-2"
// passes, while "Acme" and "-acme" fail.
bool ValidWorkspaceID(std::string_view id) {
  if (id.empty() || id.size() > 63 || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Returns the decoded document only when every field check passes; otherwise the issues are in
// report and the result is empty.
std::optional<WorkspaceDocument> CheckWorkspaceText(std::string_view text,
                                                    const std::string& document, Report& report) {
  std::optional<std::vector<config::YamlNode>> docs = OneDocument(text);
  if (!docs) {
    report.Add(document, "$", "yaml_invalid", "Keep one well-formed YAML document.");
    return std::nullopt;
  }
  WorkspaceDocument ws;
  if (!config::DecodeStrict(docs->front(), ws)) {
    report.Add(document, "$", "schema_invalid",
               "Use exactly the keys schemaVersion, id, name and language.");
    return std::nullopt;
  }
  // Snapshot of the issue count, so only issues added by this call decide the result, even when
  // report already held others.
  const std::size_t before = report.issues.size();
  // The field checks are independent, so one call reports every bad field at once rather than
  // stopping at the first.
  if (ws.SchemaVersion != 1) {
    report.Add(document, "schemaVersion", "unsupported_schema", "Set schemaVersion to 1.");
  }
  if (!ValidWorkspaceID(ws.ID)) {
    report.Add(document, "id", "invalid_id",
               "Use 1-63 lower-case letters, digits and '-', starting with a letter or digit.");
  }
  if (!PlainValue(ws.Name, 200)) {
    report.Add(document, "name", "invalid_name",
               "Give the workspace a display name of 1-200 printable characters.");
  }
  if (ws.Language != "en" && ws.Language != "it") {
    report.Add(document, "language", "invalid_language", "Set language to en or it.");
  }
  if (report.issues.size() != before) return std::nullopt;
  return ws;
}

namespace {

// Label is the name shown in issues, so a workspace named acme reports as "acme/workspace.yaml"
// rather than by its full path.
std::optional<Workspace> LoadWorkspace(const std::string& directory, const std::string& label,
                                       Report& report) {
  const std::string document = label + "/" + kWorkspaceFile;
  base::Result<std::string> text =
      safeio::ReadCanonicalRegular(directory + "/" + kWorkspaceFile, kWorkspaceFileLimit);
  if (!text) {
    report.Add(document, "$", "file_unavailable",
               "Keep workspace.yaml a readable regular file of at most 64 KiB (no links).");
    return std::nullopt;
  }
  std::optional<WorkspaceDocument> ws = CheckWorkspaceText(*text, document, report);
  if (!ws) return std::nullopt;
  // The id must equal the directory's base name; for example, directory /srv/ws/acme needs id
  // acme.
  if (ws->ID != config::BaseName(directory)) {
    report.Add(document, "id", "id_mismatch", "Name the workspace directory after its id.");
    return std::nullopt;
  }
  return Workspace{*ws, directory};
}

// lstat succeeds for any entry named workspace.yaml, links included, so reading in LoadWorkspace
// decides whether it is acceptable.
bool IsWorkspaceDirectory(const std::string& directory) {
  struct stat st {};
  return ::lstat((directory + "/" + kWorkspaceFile).c_str(), &st) == 0;
}

}  // namespace

// Accepts either one workspace directory or a root holding workspace directories, and returns the
// workspaces that loaded.
std::vector<Workspace> CheckWorkspaces(const std::string& directory, Report& report) {
  std::vector<Workspace> workspaces;
  const char kRootCorrection[] =
      "Use an existing workspaces directory at a canonical absolute path (no links).";
  // The root itself is refused as a workspaces directory, even though it is a canonical path.
  if (!safeio::ValidateCanonicalPath(directory) || directory == "/") {
    report.Add("workspaces", "$", "directory_unavailable", kRootCorrection);
    return workspaces;
  }
  // O_NOFOLLOW refuses a link at the final component, and the open descriptor anchors the later
  // fstatat calls to this directory.
  base::UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid()) {
    report.Add("workspaces", "$", "directory_unavailable", kRootCorrection);
    return workspaces;
  }
  // A directory holding workspace.yaml is treated as a single workspace, and its entries are not
  // scanned.
  if (IsWorkspaceDirectory(directory)) {
    if (auto ws = LoadWorkspace(directory, config::BaseName(directory), report)) {
      workspaces.push_back(std::move(*ws));
    }
    return workspaces;
  }
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate is
  // handed over to keep fd usable for fstatat.
  const int dup = ::dup(fd.Get());
  DIR* dir = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (dir == nullptr) {
    if (dup >= 0) ::close(dup);
    report.Add("workspaces", "$", "directory_unavailable", kRootCorrection);
    return workspaces;
  }
  std::vector<std::string> names;
  bool too_many = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The scan stops once kMaxRootEntries names are held and one more entry exists; the whole
    // directory is then refused instead of checked partially.
    if (names.size() >= kMaxRootEntries) {
      too_many = true;
      break;
    }
    names.push_back(name);
  }
  ::closedir(dir);
  if (too_many) {
    report.Add("workspaces", "$", "too_many_entries",
               "Keep at most 1000 entries in the workspaces directory.");
    return workspaces;
  }
  // Sorting makes workspace order and issue order independent of readdir order.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (name.front() == '.') continue;  // .git and other hidden entries
    struct stat st {};
    // Entries are inspected relative to fd without following links, and entries that vanish or
    // cannot be stat'ed are skipped silently.
    if (::fstatat(fd.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      report.Add(name, "$", "link_refused", "Replace links in the workspaces tree by the files.");
      continue;
    }
    // Plain files and directories without workspace.yaml are ignored rather than reported.
    if (!S_ISDIR(st.st_mode)) continue;
    const std::string child = directory + "/" + name;
    if (!IsWorkspaceDirectory(child)) continue;
    if (auto ws = LoadWorkspace(child, name, report)) workspaces.push_back(std::move(*ws));
  }
  // no_workspaces is added only when nothing else was reported, so an empty result caused by other
  // issues is not also reported as a missing workspace.
  if (workspaces.empty() && report.ok()) {
    report.Add("workspaces", "$", "no_workspaces",
               "Prepare at least one workspace with krv workspace prepare.");
  }
  return workspaces;
}

// Appends to secret_files a location and path pair for each valid secret reference, for example
// ("databases[0].secretFiles.password", "/etc/krv/pw"); pairs are added even when the document
// later fails.
std::optional<BootstrapDocument> CheckBootstrapText(
    std::string_view text, const std::vector<std::string>& workspace_ids, Report& report,
    std::vector<std::pair<std::string, std::string>>& secret_files) {
  std::optional<std::vector<config::YamlNode>> docs = OneDocument(text);
  if (!docs) {
    report.Add(kBootstrapDocument, "$", "yaml_invalid", "Keep one well-formed YAML document.");
    return std::nullopt;
  }
  BootstrapDocument doc;
  if (!config::DecodeStrict(docs->front(), doc)) {
    report.Add(kBootstrapDocument, "$", "schema_invalid",
               "Use the keys of the prepared template: schemaVersion and databases with "
               "workspaceId, engine, databaseName, schema, binding and secretFiles.");
    return std::nullopt;
  }
  const std::size_t before = report.issues.size();
  if (doc.SchemaVersion != 1) {
    report.Add(kBootstrapDocument, "schemaVersion", "unsupported_schema", "Set schemaVersion to 1.");
  }
  if (doc.Databases.empty()) {
    report.Add(kBootstrapDocument, "databases", "databases_missing",
               "Add one database entry per workspace.");
  }
  // seen only receives known workspace ids, because the else-if skips it for unknown ones; an
  // unknown id is never also reported as a duplicate.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < doc.Databases.size(); ++i) {
    const DatabaseEntry& db = doc.Databases[i];
    const std::string at = base::Sprintf("databases[%d]", static_cast<int>(i));
    // Prefixes every field with the entry's location, so issues read as
    // "databases[2].binding.port".
    const auto add = [&](const std::string& field, const char* code, const char* correction) {
      report.Add(kBootstrapDocument, at + "." + field, code, correction);
    };
    if (std::find(workspace_ids.begin(), workspace_ids.end(), db.WorkspaceID) ==
        workspace_ids.end()) {
      add("workspaceId", "unknown_workspace", "Name a workspace prepared in the workspaces directory.");
    } else if (!seen.insert(db.WorkspaceID).second) {
      add("workspaceId", "duplicate_workspace", "Keep one database entry per workspace.");
    }
    if (db.Engine != "postgres") add("engine", "unsupported_engine", "Set engine to postgres.");
    if (!PlainValue(db.DatabaseName)) {
      add("databaseName", "invalid_value", "Supply the literal database name.");
    }
    if (!PlainValue(db.Schema)) add("schema", "invalid_value", "Supply the literal schema name.");
    if (db.Binding.Transport != "postgres_direct") {
      add("binding.transport", "unsupported_transport", "Set binding.transport to postgres_direct.");
    }
    if (!ValidHost(db.Binding.Host)) {
      add("binding.host", "invalid_host", "Supply the database host name or IP address.");
    }
    // Port is checked as a number here, so a decoded 0 or 70000 is reported instead of being
    // truncated later.
    if (db.Binding.Port < 1 || db.Binding.Port > 65535) {
      add("binding.port", "invalid_port", "Supply a port within 1..65535.");
    }
    if (!PlainValue(db.Binding.Username)) {
      add("binding.username", "invalid_value", "Supply the read-only database user name.");
    }
    // Only the password reference is required; other secretFiles keys and all evidenceSecretFiles
    // are optional.
    if (!db.SecretFiles.contains("password")) {
      add("secretFiles.password", "secret_reference_missing",
          "Name the protected password file in secretFiles.password.");
    }
    // Both maps share one loop through pointers, with group naming the map in reported fields.
    for (const auto& [group, files] :
         {std::pair{"secretFiles", &db.SecretFiles},
          std::pair{"evidenceSecretFiles", &db.EvidenceSecretFiles}}) {
      for (const auto& [key, path] : *files) {
        const std::string field = std::string(group) + "." + key;
        // Only the shape of the path is checked here; whether the file exists and is protected is
        // not checked in this function.
        if (!safeio::ValidateCanonicalPath(path) || path == "/" || HasControl(path)) {
          add(field, "secret_reference_invalid",
              "Use a canonical absolute path to a protected file; never put the secret in YAML.");
          continue;
        }
        secret_files.emplace_back(at + "." + field, path);
      }
    }
  }
  if (report.issues.size() != before) return std::nullopt;
  return doc;
}

// Strips one pair of brackets around an IPv6 literal, so "[::1]" is probed as "::1"; "[]" is too
// short and is left unchanged.
base::Status DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout) {
  std::string name = host;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  // The range check comes before the cast, so the uint16_t conversion never wraps.
  if (port < 1 || port > 65535) return base::Fail("port is out of range");
  netcheck::ProbeOptions options;
  options.bound = timeout;
  return netcheck::ProbeAddress(base::Context::Background(), name,
                                static_cast<std::uint16_t>(port), options);
}

namespace {

using ordered = nlohmann::ordered_json;

const char kUsage[] =
    "Use prepare --directory NEW_PATH --id ID --name NAME [--language en|it] [--json], "
    "validate --directory PATH [--json], bootstrap --directory PATH --bootstrap FILE --json, "
    "or probe --directory PATH --bootstrap FILE --json.";

std::string Dump(const ordered& doc) {
  // Compact output with non-ASCII kept; invalid UTF-8 is replaced instead of making dump throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The JSON form always lists the workspaces, while the text form lists them only when the report
// is ok and always adds the issue lines.
void WriteLocal(std::ostream& out, const Report& report, const std::vector<Workspace>& workspaces,
                bool json) {
  if (json) {
    ordered list = ordered::array();
    for (const Workspace& ws : workspaces) {
      list.push_back(ordered{{"id", ws.document.ID},
                             {"name", ws.document.Name},
                             {"language", ws.document.Language},
                             {"directory", ws.directory}});
    }
    out << Dump(ordered{{"schema_version", 1},
                        {"scope", "local-documents"},
                        {"ok", report.ok()},
                        {"workspaces", std::move(list)},
                        {"issues", IssuesJSON(report.issues)},
                        {"warnings", report.warnings},
                        {"deferred_checks", ordered::array()}})
        << "\n";
    return;
  }
  if (report.ok()) {
    for (const Workspace& ws : workspaces) {
      out << "Workspace " << ws.document.ID << " is valid: " << ws.directory << "\n";
    }
  }
  WriteIssueLines(out, report);
}

struct Args {
  std::string subcommand;
  std::map<std::string, std::string> values;
  bool json = false;
};

// Returns nothing on an unknown subcommand, an option not allowed for it, a repeated option or
// --json, an option without a following value, or a missing or empty required value.
std::optional<Args> ParseArgs(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  Args parsed;
  parsed.subcommand = args[0];
  std::set<std::string> allowed{"--directory"};
  std::set<std::string> required{"--directory"};
  if (parsed.subcommand == "prepare") {
    allowed.insert({"--id", "--name", "--language"});
    required.insert({"--id", "--name"});
  } else if (parsed.subcommand == "bootstrap" || parsed.subcommand == "probe") {
    allowed.insert("--bootstrap");
    required.insert("--bootstrap");
  } else if (parsed.subcommand != "validate") {
    return std::nullopt;
  }
  bool json_seen = false;
  // Options may come in any order; each value is the next argument taken verbatim, so "--name
  // --json" sets the name to "--json".
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      if (json_seen) return std::nullopt;
      json_seen = parsed.json = true;
      continue;
    }
    if (!allowed.contains(args[i]) || i + 1 >= args.size() || parsed.values.contains(args[i])) {
      return std::nullopt;
    }
    parsed.values[args[i]] = args[i + 1];
    ++i;
  }
  for (const std::string& key : required) {
    if (!parsed.values.contains(key) || parsed.values[key].empty()) return std::nullopt;
  }
  return parsed;
}

// Relative paths are joined onto cwd, and absolute paths are only cleaned.
std::string Absolute(const std::string& path, const std::string& cwd) {
  if (config::IsAbsolutePath(path)) return config::CleanPath(path);
  return config::JoinPath({cwd, path});
}

// Escapes only '"' and '\' inside a double-quoted scalar; for example, a"b becomes "a\"b".
std::string QuoteYAML(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the document text first and checks it with the same CheckWorkspaceText used by validate,
// so only text that passes those checks is ever written.
int Prepare(const Args& args, const std::string& cwd, std::ostream& out) {
  Report report;
  const std::string directory = Absolute(args.values.at("--directory"), cwd);
  WorkspaceDocument ws{1, args.values.at("--id"), args.values.at("--name"),
                       args.values.contains("--language") ? args.values.at("--language") : "en"};
  // id and language are written unquoted; CheckWorkspaceText then rejects any value that does not
  // read back as the same valid field.
  const std::string text = "schemaVersion: 1\nid: " + ws.ID + "\nname: " + QuoteYAML(ws.Name) +
                           "\nlanguage: " + ws.Language + "\n";
  std::vector<Workspace> made;
  if (CheckWorkspaceText(text, kWorkspaceFile, report)) {
    // The steps run in order: the name matches the id, the directory does not yet exist under a
    // valid parent, and only then is the directory created and the file written with mode 0600.
    if (config::BaseName(directory) != ws.ID) {
      report.Add("CLI", "--directory", "id_mismatch", "Name the new directory after the --id value.");
    } else if (base::Result<bool> exists = safeio::PreflightPrivateDirectory(directory);
               !safeio::ValidateCanonicalPath(directory) || !exists || *exists) {
      report.Add("CLI", "--directory", "preparation_refused",
                 "Choose a new directory with an existing parent; existing documents are never "
                 "replaced.");
    } else if (!safeio::EnsurePrivateDirectory(directory) ||
               !safeio::WriteCanonicalNewFile(directory + "/" + kWorkspaceFile, text, 0600)) {
      report.Add("CLI", "--directory", "preparation_refused",
                 "Cannot create the workspace documents; inspect the new directory and retry in a "
                 "new destination.");
    } else {
      made.push_back(Workspace{ws, directory});
    }
  }
  WriteLocal(out, report, made, args.json);
  return report.ok() ? 0 : 1;
}

// Reads and checks the bootstrap document against the workspaces of root.
std::optional<BootstrapDocument> LoadBootstrap(
    const Args& args, const std::string& cwd, Report& report,
    std::vector<std::pair<std::string, std::string>>& secret_files) {
  // Workspace issues go into the same report, so any of them makes the function return nothing,
  // even when the bootstrap document itself is good.
  const std::vector<Workspace> workspaces =
      CheckWorkspaces(Absolute(args.values.at("--directory"), cwd), report);
  base::Result<std::string> text = safeio::ReadCanonicalPrivateRegular(
      Absolute(args.values.at("--bootstrap"), cwd), kBootstrapFileLimit);
  if (!text) {
    report.Add(kBootstrapDocument, "$", "file_unavailable",
               "Use a readable, private regular document at a canonical absolute path (no "
               "links).");
    return std::nullopt;
  }
  std::vector<std::string> ids;
  for (const Workspace& ws : workspaces) ids.push_back(ws.document.ID);
  std::optional<BootstrapDocument> doc = CheckBootstrapText(*text, ids, report, secret_files);
  // A workspace without a database entry only adds a warning, so the document can still pass.
  if (doc) {
    for (const std::string& id : ids) {
      const bool bound = std::any_of(doc->Databases.begin(), doc->Databases.end(),
                                     [&id](const DatabaseEntry& db) { return db.WorkspaceID == id; });
      if (!bound) report.warnings.push_back("workspace " + id + " has no database binding");
    }
  }
  return report.ok() ? doc : std::nullopt;
}

// secret_files is listed only when the report is ok, so pairs gathered before a failure are never
// shown.
int Bootstrap(const Args& args, const std::string& cwd, std::ostream& out) {
  Report report;
  std::vector<std::pair<std::string, std::string>> secret_files;
  LoadBootstrap(args, cwd, report, secret_files);
  ordered files = ordered::array();
  if (report.ok()) {
    for (const auto& [field, path] : secret_files) {
      files.push_back(ordered{{"field", field}, {"path", path}});
    }
  }
  const ordered doc{{"ok", report.ok()},
                    {"issues", IssuesJSON(report.issues)},
                    {"warnings", report.warnings},
                    {"secret_files", std::move(files)}};
  if (args.json) {
    out << Dump(doc) << "\n";
  } else {
    // Without --json, only the issue lines are written, and the secret file list is not printed.
    WriteLocal(out, report, {}, false);
  }
  return report.ok() ? 0 : 1;
}

// Builds one probe result row, whose outcome is "passed" or "error".
ordered Check(const std::string& id, bool passed, const std::string& field,
              const std::string& action) {
  return ordered{{"id", id},
                 {"outcome", passed ? "passed" : "error"},
                 {"field", field},
                 {"action", action}};
}

// Dials every database entry in order with a 5-second bound; ok stays true only if the document
// loaded and every binding answered.
int Probe(const Args& args, const std::string& cwd, std::ostream& out, const Dialer& dial) {
  Report report;
  std::vector<std::pair<std::string, std::string>> secret_files;
  std::optional<BootstrapDocument> doc = LoadBootstrap(args, cwd, report, secret_files);
  ordered checks = ordered::array();
  bool ok = true;
  if (!doc) {
    ok = false;
    checks.push_back(Check("database-bootstrap", false, "database-bootstrap",
                           "Correct workspace and binding documents, then validate again."));
  } else {
    for (std::size_t i = 0; i < doc->Databases.size(); ++i) {
      const DatabaseEntry& db = doc->Databases[i];
      // A binding counts as reachable when the dialer's result has a value; no credentials are
      // used here.
      const bool reachable =
          dial(db.Binding.Host, static_cast<int>(db.Binding.Port), std::chrono::seconds(5))
              .has_value();
      ok = ok && reachable;
      checks.push_back(Check("database-" + db.WorkspaceID, reachable,
                             base::Sprintf("databases[%d].binding", static_cast<int>(i)),
                             "Require TCP reachability of the read-only database binding from "
                             "this host; authenticated checks repeat from the core network."));
    }
  }
  const ordered report_json{{"schema_version", 1}, {"ok", ok}, {"checks", std::move(checks)}};
  if (args.json) {
    out << Dump(report_json) << "\n";
  } else {
    // The text form prints one line per check, for example "passed [database-acme]
    // databases[0].binding: ...".
    for (const auto& check : report_json["checks"]) {
      out << check["outcome"].get<std::string>() << " [" << check["id"].get<std::string>()
          << "] " << check["field"].get<std::string>() << ": "
          << check["action"].get<std::string>() << "\n";
    }
  }
  return ok ? 0 : 1;
}

}  // namespace

// Exit codes are 0 when the run is ok, 1 when issues or probe failures occurred, and 2 when the
// arguments cannot be parsed.
int WorkspaceDocumentsMain(const std::vector<std::string>& args, std::ostream& out,
                           std::ostream& err, const std::string& cwd, const Dialer& dial) {
  std::optional<Args> parsed = ParseArgs(args);
  if (!parsed) {
    // The raw arguments are scanned for --json, because parsing failed, so usage errors can still
    // be returned as a JSON report on out.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    Report report;
    report.Add("CLI", "$", "usage", kUsage);
    if (json) {
      WriteLocal(out, report, {}, true);
    } else {
      err << "krv-workspace-documents: " << kUsage << "\n";
    }
    return 2;
  }
  int code = 1;
  if (parsed->subcommand == "prepare") {
    code = Prepare(*parsed, cwd, out);
  } else if (parsed->subcommand == "validate") {
    Report report;
    const std::vector<Workspace> workspaces =
        CheckWorkspaces(Absolute(parsed->values.at("--directory"), cwd), report);
    WriteLocal(out, report, workspaces, parsed->json);
    code = report.ok() ? 0 : 1;
  } else if (parsed->subcommand == "bootstrap") {
    code = Bootstrap(*parsed, cwd, out);
  } else {
    code = Probe(*parsed, cwd, out, dial);
  }
  // Flushed before returning, so the caller sees the whole report even when it exits right after.
  out.flush();
  return code;
}

}  // namespace krv::documents
