/*
 * Turns an installation's model catalog and shell settings into five generated files and publishes
 * them together as one directory. Render builds the files in memory as a Generation, names mapped
 * to bytes: the runtime catalog, the Pi models and settings documents, a frontend configuration
 * script, and a Compose override carrying SHA-256 revisions of the others. Generate renders,
 * returns at once if the published directory already matches byte for byte, and otherwise writes
 * and syncs a hidden candidate beside it and swaps it in by renames, moving the old directory
 * aside first and back if the swap fails. Check renders and lists the names whose published copy
 * differs.
 */
#include "modelprojection/projection.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/format.h"
#include "base/unique_fd.h"
#include "config/pathutil.h"
#include "output/sanitize.h"
#include "output/utf8.h"

namespace krv::modelprojection {

namespace {

using Json = nlohmann::ordered_json;

// Both modes are set on every written directory and file and checked exactly, so a published tree
// with other permission bits counts as mismatched and is regenerated.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// Hidden siblings of the generated directory in its parent; MakeTempDir appends random digits to
// these prefixes.
constexpr const char* kCandidatePrefix = ".model-projections-candidate-";
constexpr const char* kPreviousPrefix = ".model-projections-previous-";

// ---------------------------------------------------------------------------
// JSON encoding: two-space indentation, keys in insertion order, '<', '>' and
// '&' escaped, shortest round-trip numbers, final line feed added by callers.

void AppendHex4(std::string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  // Lead bytes 0x80 to 0xC1 and above 0xF4 are refused outright, covering stray continuation bytes
  // and overlong two-byte forms; after decoding, overlong three- and four-byte forms, values above
  // 0x10FFFF and surrogates are refused, e.g. ED A0 80 decodes to 0xD800 and gives 0.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t len;
  std::uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid instead of being read past the end.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return len;
}

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = Utf8Length(s, i);
      if (len == 0) {
        out += "\\ufffd";  // invalid byte
        i += 1;
      } else {
        out.append(s.substr(i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&': AppendHex4(out, c); break;
      default:
        if (c < 0x20) {
          AppendHex4(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

// Shortest decimal text that reads back to the same double, with a compact
// exponent ("1e-7", "1e21").
base::Result<std::string> FormatNumber(double value) {
  if (!std::isfinite(value)) return base::Fail("json: unsupported value: non-finite number");
  char buf[64];
  // to_chars without a format gives the shortest text that reads back exactly, in plain or
  // scientific notation; an exponent written as "1e-07" or "1e+21" is rewritten below as "1e-7" or
  // "1e21".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return base::Fail("json: unsupported value");
  std::string text(buf, end);
  auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.erase(0, 1);
  // Strips leading zeros but keeps the last digit, so an all-zero exponent stays "0".
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

base::Status EncodeValue(std::string& out, const Json& value, int depth) {
  // Each member or element starts on a new line indented two spaces per level, the closing bracket
  // returns to the parent's indentation, and empty containers stay inline as {} or []. An
  // unsupported value stops encoding with its error and leaves out partly written, which callers
  // discard.
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return {};
      }
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        AppendJSONString(out, it.key());
        out += ": ";
        if (auto st = EncodeValue(out, it.value(), depth + 1); !st) return st;
      }
      newline(depth);
      out += '}';
      return {};
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return {};
      }
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        if (auto st = EncodeValue(out, item, depth + 1); !st) return st;
      }
      newline(depth);
      out += ']';
      return {};
    }
    case Json::value_t::string:
      AppendJSONString(out, value.get_ref<const std::string&>());
      return {};
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    // Integers are written exactly, without passing through double.
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return {};
    case Json::value_t::number_float: {
      auto number = FormatNumber(value.get<double>());
      if (!number) return base::Fail(number.error());
      out += *number;
      return {};
    }
    case Json::value_t::null:
      out += "null";
      return {};
    // Remaining types, such as binary values, have no JSON text here and fail.
    default:
      return base::Fail("json: unsupported value");
  }
}

// The document indented by two spaces, without a final line feed.
base::Result<std::string> EncodeJSON(const Json& value) {
  std::string out;
  if (auto st = EncodeValue(out, value, 0); !st) return base::Fail(st.error());
  return out;
}

// ---------------------------------------------------------------------------
// Records of the rendered documents.

Json CompatibilityJSON(const config::ModelCompatibility& c) {
  // The three flags are always written; the two strings only when non-empty.
  Json j = Json::object();
  j["supportsDeveloperRole"] = c.SupportsDeveloperRole;
  j["supportsReasoningEffort"] = c.SupportsReasoningEffort;
  j["supportsStore"] = c.SupportsStore;
  if (!c.MaxTokensField.empty()) j["maxTokensField"] = c.MaxTokensField;
  if (!c.ThinkingFormat.empty()) j["thinkingFormat"] = c.ThinkingFormat;
  return j;
}

Json CostJSON(const config::ModelCost& c) {
  Json j = Json::object();
  j["input"] = c.Input;
  j["output"] = c.Output;
  j["cacheRead"] = c.CacheRead;
  j["cacheWrite"] = c.CacheWrite;
  return j;
}

Json SessionJSON(const config::SessionModel& s) {
  // Zero and empty fields are omitted here, unlike PiModelJSON, which always writes contextWindow
  // and maxTokens.
  Json j = Json::object();
  j["reasoning"] = s.Reasoning;
  if (!s.Input.empty()) j["input"] = s.Input;
  if (s.Cost) j["cost"] = CostJSON(*s.Cost);
  if (s.ContextWindow != 0) j["contextWindow"] = s.ContextWindow;
  if (s.MaxTokens != 0) j["maxTokens"] = s.MaxTokens;
  if (s.Compatibility) j["compatibility"] = CompatibilityJSON(*s.Compatibility);
  return j;
}

Json CatalogModelJSON(const config::RuntimeModel& m) {
  // One runtime catalog record per model. Endpoint and adapters appear only when set, and each
  // adapter only together with the capability it serves: a session adapter without a session model
  // is not written.
  Json j = Json::object();
  j["id"] = m.ID;
  j["provider"] = m.Provider;
  j["model"] = m.Model;
  j["label"] = m.Label;
  j["upstreamModel"] = m.UpstreamModel;
  if (m.Endpoint != nullptr) {
    Json endpoint = Json::object();
    endpoint["baseUrl"] = m.Endpoint->BaseURL;
    if (!m.Endpoint->APIVersion.empty()) endpoint["apiVersion"] = m.Endpoint->APIVersion;
    j["endpoint"] = std::move(endpoint);
  }
  Json auth = Json::object();
  auth["mode"] = m.Authentication.Mode;
  if (!m.Authentication.APIKeyEnv.empty()) auth["apiKeyEnv"] = m.Authentication.APIKeyEnv;
  j["authentication"] = std::move(auth);
  if (m.Session != nullptr && m.SessionAdapter != nullptr) {
    j["sessionAdapter"] = Json{{"mode", m.SessionAdapter->Mode}};
  }
  if (m.MetadataGeneration != nullptr && m.MetadataAdapter != nullptr) {
    j["metadataAdapter"] = Json{{"litellmProvider", m.MetadataAdapter->LiteLLMProvider}};
  }
  if (m.Session != nullptr) j["session"] = SessionJSON(*m.Session);
  if (m.MetadataGeneration != nullptr) {
    j["metadataGeneration"] = Json{{"disableThinking", m.MetadataGeneration->DisableThinking}};
  }
  return j;
}

Json PiModelJSON(const config::RuntimeModel& m) {
  // Requires m.Session to be set, as Render ensures for every model it passes; the Pi entry uses
  // the upstream model as id and the label as name.
  const config::SessionModel& s = *m.Session;
  Json j = Json::object();
  j["id"] = m.UpstreamModel;
  j["name"] = m.Label;
  j["reasoning"] = s.Reasoning;
  if (!s.Input.empty()) j["input"] = s.Input;
  if (s.Cost) j["cost"] = CostJSON(*s.Cost);
  j["contextWindow"] = s.ContextWindow;
  j["maxTokens"] = s.MaxTokens;
  if (s.Compatibility) j["compat"] = CompatibilityJSON(*s.Compatibility);
  return j;
}

std::string Sha256Revision(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The revision is "sha256:" followed by the hex digest, so equal bytes always give the same
  // revision.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return "sha256:" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

bool ValidUTF8(std::string_view text) {
  // False at the first rune Decode marks invalid; empty text is valid.
  while (!text.empty()) {
    const output::utf8::Rune r = output::utf8::Decode(text);
    if (!r.valid) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// A value of the Compose override as Compose must read it back: "$" doubled,
// because Compose interpolates every value of the file, then double-quoted.
// Text that is not valid UTF-8 has no exact YAML form (an escaped byte reads
// back as another character) and is refused.
base::Result<std::string> ComposeValue(std::string_view label, std::string_view text) {
  // Doubling makes Compose read "$" literally, e.g. "a$b" is written as "a$$b" before quoting; the
  // refusal message names label and shows the text.
  if (!ValidUTF8(text)) return base::Fail(base::Sprintf("%s %q is not valid UTF-8", label, text));
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '$') escaped += '$';
    escaped += c;
  }
  return base::Quote(escaped);
}

base::Result<std::string> ComposeOverride(const config::Installation& installation,
                                          const config::ModelCatalog& catalog,
                                          const std::string& model_revision,
                                          const std::string& frontend_revision) {
  // The embedding model is the part after the first "/" of the embedding ID, e.g. "a/b/c" gives
  // "b/c"; an ID without a slash is used whole.
  const std::string& embedding_id = catalog.Embedding.ID;
  auto slash = embedding_id.find('/');
  std::string embedding_model =
      slash == std::string::npos ? embedding_id : embedding_id.substr(slash + 1);
  std::string dimensions = std::to_string(catalog.Embedding.Dimensions);

  std::string y;
  // Only the first quoting failure is kept; later values become empty strings and rendering
  // continues, but the text is discarded at the end when failed is set.
  std::optional<base::Error> failed;
  auto line = [&y](std::string_view text) {
    y.append(text);
    y += '\n';
  };
  auto quoted = [&](std::string_view label, std::string_view text) {
    auto value = ComposeValue(label, text);
    if (!value) {
      if (!failed) failed = value.error();
      return std::string();
    }
    return std::move(*value);
  };
  auto value = [&](std::string_view text) { return quoted("value", text); };
  // Each bind is read-only with a quoted host source and a literal container target; no_create
  // adds create_host_path: false, used only for the frontend configuration file.
  auto bind = [&](const std::string& source, std::string_view target, bool no_create) {
    line("      - type: bind");
    line("        source: " + quoted("installation path", source));
    line("        target: " + std::string(target));
    line("        read_only: true");
    if (no_create) {
      line("        bind:");
      line("          create_host_path: false");
    }
  };
  // Shared by core and workspace-maintenance so both receive identical embedding values.
  auto embedding_env = [&] {
    line("      KRV_INTERNAL_EMBEDDING_ID: " + value(embedding_id));
    line("      KRV_INTERNAL_EMBEDDING_MODEL: " + value(embedding_model));
    line("      KRV_INTERNAL_EMBEDDING_DIMENSIONS: " + value(dimensions));
  };

  line("services:");
  line("  frontend:");
  line("    environment:");
  line("      KRV_FRONTEND_CONFIG_REVISION: " + value(frontend_revision));
  line("    volumes:");
  bind(installation.GeneratedFrontendConfigPath(), "/usr/share/nginx/html/config.js", true);
  line("  core:");
  line("    environment:");
  line("      KRV_HOST_PLATFORM: " + value("linux"));
  // A fixed path written unquoted; it is the target of the catalog bind below.
  line("      KRV_MODEL_CATALOG_FILE: /run/korvane-model-catalog/catalog.json");
  line("      KRV_MODEL_CATALOG_REVISION: " + value(model_revision));
  line("      KRV_DEFAULT_SESSION_MODEL: " + value(catalog.Defaults.Interaction));
  embedding_env();
  line("    volumes:");
  bind(installation.GeneratedModelCatalogPath(), "/run/korvane-model-catalog/catalog.json", false);
  bind(installation.GeneratedPiModelsPath(), "/home/korv/.pi/agent/models.json", false);
  bind(installation.GeneratedPiSettingsPath(), "/home/korv/.pi/agent/settings.json", false);
  line("  workspace-maintenance:");
  line("    environment:");
  embedding_env();
  line("  embedding-model-init:");
  line("    environment:");
  line("      OLLAMA_MODEL: " + value(embedding_model));
  if (failed) return base::Fail(*failed);
  return y;
}

// ---------------------------------------------------------------------------
// File system helpers. Every decision is made on descriptors opened relative
// to the parent of the generated directory without following links.

using Fd = base::UniqueFd;

base::Error SysError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// O_NOFOLLOW makes a link in the last component fail with ELOOP and O_DIRECTORY makes a
// non-directory fail with ENOTDIR; generateWith tests for those two codes.
Fd OpenDirAt(int dir, const char* name) {
  return Fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Compares all twelve permission bits, so setuid, setgid or sticky bits also make a mismatch.
bool ModeIs(const struct stat& st, mode_t bits) { return (st.st_mode & 07777) == bits; }

// Splits on every "/" and keeps empty parts: "a/b" gives {"a", "b"}, "a" gives {"a"}, "" gives
// {""}.
std::vector<std::string> SplitPath(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = name.find('/', start);
    parts.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Removes name below dir with everything in it, never following links.
int RemoveAllAt(int dir, const char* name) {
  struct stat st;
  // Returns 0 or an errno value; a name that is already gone counts as removed.
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  Fd sub = OpenDirAt(dir, name);
  if (!sub.Valid()) return errno;
  // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
  // handed over while sub stays open for removing the children.
  int dup_fd = ::dup(sub.Get());
  if (dup_fd < 0) return errno;
  DIR* stream = ::fdopendir(dup_fd);
  if (stream == nullptr) {
    int e = errno;
    ::close(dup_fd);
    return e;
  }
  // All names are read before any is removed, so removals do not disturb the directory stream.
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(stream)) {
    std::string_view entry_name = entry->d_name;
    if (entry_name == "." || entry_name == "..") continue;
    names.emplace_back(entry_name);
  }
  ::closedir(stream);
  // Removal continues after a failed child and the first error is reported; the directory itself
  // is then left in place.
  int first_error = 0;
  for (const std::string& child : names) {
    int e = RemoveAllAt(sub.Get(), child.c_str());
    if (e != 0 && first_error == 0) first_error = e;
  }
  if (first_error != 0) return first_error;
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// Creates path and its missing parents with mode 0755 (following links that
// already exist: this is the descriptor's own directory tree).
base::Status MkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Recurses up to the first existing ancestor; recursion ends where DirName returns its argument
  // unchanged.
  std::string parent = config::DirName(path);
  if (parent != path) {
    if (auto st2 = MkdirAll(parent); !st2) return st2;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    int e = errno;
    // EEXIST is accepted when the path is a directory by now, as when another process created it
    // in between.
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(SysError("mkdir", path, e));
  }
  return {};
}

// Reads at most limit bytes from fd; nullopt on a read error.
std::optional<std::string> ReadAtMost(int fd, std::size_t limit) {
  std::string out;
  char buf[8192];
  // The loop stops only once more than limit bytes are held, so a longer file yields more than
  // limit bytes, e.g. limit 10 and a 20-byte file return all 20, which FileMatches then sees as
  // unequal.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Whether name below the generated directory gen is a regular file (not a
// link) with bits 0644 in a directory with bits 0755 and holds exactly want.
bool FileMatches(int gen, const std::string& name, const std::string& want) {
  // Walks the directories of name one descriptor at a time without following links; only the
  // directory holding the file is checked for mode 0755.
  std::vector<std::string> parts = SplitPath(name);
  Fd holder;
  int dir = gen;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next = OpenDirAt(dir, parts[i].c_str());
    if (!next.Valid()) return false;
    holder = std::move(next);
    dir = holder.Get();
  }
  struct stat dst;
  if (::fstat(dir, &dst) != 0 || !ModeIs(dst, kDirMode)) return false;
  // O_NONBLOCK keeps the open from waiting on a FIFO under the name; the fstat check then refuses
  // anything that is not a regular file.
  Fd file(::openat(dir, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.Valid()) return false;
  struct stat fst;
  if (::fstat(file.Get(), &fst) != 0 || !S_ISREG(fst.st_mode) || !ModeIs(fst, kFileMode)) {
    return false;
  }
  auto bytes = ReadAtMost(file.Get(), want.size());
  return bytes && *bytes == want;
}

// The names of generation whose published copy below gen does not match.
std::vector<std::string> Mismatches(int gen, const Generation& generation) {
  std::vector<std::string> names;
  bool gen_ok = false;
  struct stat st;
  // A negative descriptor, as Check passes when the directory cannot be opened, or a directory
  // with other bits lists every name as mismatched.
  if (gen >= 0 && ::fstat(gen, &st) == 0 && S_ISDIR(st.st_mode) && ModeIs(st, kDirMode)) {
    gen_ok = true;
  }
  for (const auto& [name, bytes] : generation) {
    if (!gen_ok || !FileMatches(gen, name, bytes)) names.push_back(name);
  }
  return names;
}

base::Result<std::string> RandomDigits(base::RandomSource& random) {
  // Reads 8 bytes big-endian into a 64-bit value and returns its decimal form, up to 20 digits; a
  // short read is an error.
  auto bytes = random.Bytes(8);
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->size() != 8) return base::Fail("random source is unavailable");
  std::uint64_t value = 0;
  for (char c : *bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return std::to_string(value);
}

// Creates a new directory below parent named prefix + random digits.
base::Result<std::string> MakeTempDir(int parent, const std::string& parent_path,
                                      const char* prefix, base::RandomSource& random) {
  // Directories are created with mode 0700, which WriteCandidate widens for candidates. A taken
  // name draws new digits; after 100 taken names EEXIST is reported on the prefix.
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto digits = RandomDigits(random);
    if (!digits) return base::Fail(digits.error());
    std::string name = prefix + *digits;
    if (::mkdirat(parent, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return base::Fail(SysError("mkdir", config::JoinPath({parent_path, name}), errno));
  }
  return base::Fail(SysError("mkdir", config::JoinPath({parent_path, prefix}), EEXIST));
}

base::Status FsyncFd(int fd, std::string_view path) {
  if (::fsync(fd) != 0) return base::Fail(SysError("sync", path, errno));
  return {};
}

// Writes every file of generation into the candidate directory cand.
base::Status WriteCandidate(int cand, const std::string& cand_path, const Generation& generation) {
  // Modes are also set by fchmod after creation, since the process umask can narrow the mode given
  // to mkdirat and openat.
  if (::fchmod(cand, kDirMode) != 0) {
    return base::Fail(base::Errorf("protect model projection candidate: %w",
                                   SysError("chmod", cand_path, errno)));
  }
  std::set<std::string> synced_dirs;
  std::vector<std::pair<Fd, std::string>> dirs_to_sync;
  for (const auto& [name, bytes] : generation) {
    std::vector<std::string> parts = SplitPath(name);
    Fd holder;
    int dir = cand;
    std::string dir_path = cand_path;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      dir_path = config::JoinPath({dir_path, parts[i]});
      // EEXIST is accepted because several files can share a subdirectory created for an earlier
      // one.
      if (::mkdirat(dir, parts[i].c_str(), kDirMode) != 0 && errno != EEXIST) {
        return base::Fail(base::Errorf("create model projection directory: %w",
                                       SysError("mkdir", dir_path, errno)));
      }
      Fd next = OpenDirAt(dir, parts[i].c_str());
      if (!next.Valid()) {
        return base::Fail(base::Errorf("create model projection directory: %w",
                                       SysError("open", dir_path, errno)));
      }
      if (::fchmod(next.Get(), kDirMode) != 0) {
        return base::Fail(base::Errorf("set runtime projection directory permissions: %w",
                                       SysError("chmod", dir_path, errno)));
      }
      holder = std::move(next);
      dir = holder.Get();
    }
    std::string file_path = config::JoinPath({cand_path, name});
    // O_EXCL with O_NOFOLLOW means the file is always newly created, never an existing file or
    // link.
    Fd file(::openat(dir, parts.back().c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
    if (!file.Valid()) {
      return base::Fail(base::Errorf("write model projection candidate: %w",
                                     SysError("open", file_path, errno)));
    }
    std::size_t done = 0;
    // Loops over short writes and retries on EINTR.
    while (done < bytes.size()) {
      ssize_t n = ::write(file.Get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("write model projection candidate: %w",
                                       SysError("write", file_path, errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    if (auto st = FsyncFd(file.Get(), file_path); !st) {
      return base::Fail(base::Errorf("write model projection candidate: %w", st.error()));
    }
    if (::fchmod(file.Get(), kFileMode) != 0) {
      return base::Fail(base::Errorf("set runtime projection file permissions: %w",
                                     SysError("chmod", file_path, errno)));
    }
    // Keeps the descriptor of each file's innermost subdirectory, once per path, to sync after all
    // files are written; files directly in the candidate are covered by syncing the candidate
    // last.
    if (holder.Valid() && synced_dirs.insert(dir_path).second) {
      dirs_to_sync.emplace_back(std::move(holder), dir_path);
    }
  }
  for (const auto& [fd, path] : dirs_to_sync) {
    if (auto st = FsyncFd(fd.Get(), path); !st) {
      return base::Fail(base::Errorf("write model projection candidate: %w", st.error()));
    }
  }
  // Syncing the candidate last makes its entries durable before any rename publishes it.
  if (auto st = FsyncFd(cand, cand_path); !st) {
    return base::Fail(base::Errorf("write model projection candidate: %w", st.error()));
  }
  return {};
}

int DefaultRename(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  // Never replace a target that appeared in the meantime.
  if (::renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0) return 0;
  // EINVAL or ENOSYS means the kernel or file system lacks RENAME_NOREPLACE; the fallback checks
  // for the target and then renames. Any other failure is returned as its errno, 0 meaning
  // success.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  struct stat st;
  if (::fstatat(new_dir, new_name, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(old_dir, old_name, new_dir, new_name) == 0) return 0;
  return errno;
}

}  // namespace

// ---------------------------------------------------------------------------

base::Result<Generation> Render(const config::Installation& installation) {
  // Defaults are normalized on a copy so the caller's installation stays unchanged; any
  // normalization error ends rendering.
  config::Installation copy = installation;
  if (auto st = copy.ModelCatalog.NormalizeDefaults(); !st) return base::Fail(st.error());
  if (auto st = copy.Shell.NormalizeDefaults(); !st) return base::Fail(st.error());
  const config::ModelCatalog& catalog = copy.ModelCatalog;
  const config::Shell& shell = copy.Shell;

  std::vector<config::RuntimeModel> models = catalog.RuntimeModels();
  // When any model has metadata generation, only models with both a session and metadata
  // generation are enabled in Pi; otherwise every model with a session is. A session-only model is
  // thus dropped from Pi as soon as another model has metadata generation.
  bool has_metadata = std::any_of(models.begin(), models.end(), [](const config::RuntimeModel& m) {
    return m.MetadataGeneration != nullptr;
  });

  Json runtime_models = Json::array();
  std::map<std::string, std::vector<const config::RuntimeModel*>> pi_models;
  std::vector<std::string> enabled;
  for (const config::RuntimeModel& m : models) {
    runtime_models.push_back(CatalogModelJSON(m));
    bool pi_enabled = m.Session != nullptr && (!has_metadata || m.MetadataGeneration != nullptr);
    if (!pi_enabled) continue;
    // Models without the openai_compatible adapter are enabled under their catalog ID and get no
    // models.json entry; openai_compatible ones are enabled as provider, "/", upstream model, e.g.
    // "vllm/qwen3:8b", matching the id PiModelJSON writes.
    bool openai = m.SessionAdapter != nullptr && m.SessionAdapter->Mode == "openai_compatible";
    if (!openai) {
      enabled.push_back(m.ID);
      continue;
    }
    enabled.push_back(m.Provider + "/" + m.UpstreamModel);
    // The pointer stays valid because models is not changed after this loop.
    pi_models[m.Provider].push_back(&m);
  }
  // Sorting makes the settings independent of catalog order.
  std::sort(enabled.begin(), enabled.end());

  Json runtime_catalog = Json::object();
  runtime_catalog["schemaVersion"] = 2;
  runtime_catalog["defaultInteraction"] = catalog.Defaults.Interaction;
  Json embedding = Json::object();
  embedding["id"] = catalog.Embedding.ID;
  embedding["dimensions"] = catalog.Embedding.Dimensions;
  runtime_catalog["embedding"] = std::move(embedding);
  runtime_catalog["models"] = std::move(runtime_models);

  Json providers = Json::object();
  // Providers come out in name order from the map and their models sorted by upstream model, so
  // the same catalog always renders the same bytes.
  for (auto& [provider_name, list] : pi_models) {
    std::sort(list.begin(), list.end(), [](const config::RuntimeModel* a, const config::RuntimeModel* b) {
      return a->UpstreamModel < b->UpstreamModel;
    });
    const config::ModelProvider& provider = catalog.Providers.at(provider_name);
    Json entry = Json::object();
    // A provider without an endpoint gets an empty baseUrl.
    entry["baseUrl"] = provider.Endpoint ? provider.Endpoint->BaseURL : std::string();
    entry["api"] = "openai-completions";
    // The reverse of MigratePiAuthentication: secret_env becomes "$" plus the variable name, every
    // other mode "local".
    entry["apiKey"] = provider.Authentication.Mode == "secret_env"
                          ? "$" + provider.Authentication.APIKeyEnv
                          : std::string("local");
    Json list_json = Json::array();
    for (const config::RuntimeModel* m : list) list_json.push_back(PiModelJSON(*m));
    entry["models"] = std::move(list_json);
    providers[provider_name] = std::move(entry);
  }
  Json pi_models_doc = Json::object();
  pi_models_doc["providers"] = std::move(providers);

  Json pi_settings = Json::object();
  pi_settings["defaultProjectTrust"] = "always";
  pi_settings["enabledModels"] = enabled;

  Generation generation;
  auto catalog_json = EncodeJSON(runtime_catalog);
  if (!catalog_json) return base::Fail(base::Errorf("render runtime model catalog: %w", catalog_json.error()));
  auto models_json = EncodeJSON(pi_models_doc);
  if (!models_json) return base::Fail(base::Errorf("render Pi model projection: %w", models_json.error()));
  auto settings_json = EncodeJSON(pi_settings);
  if (!settings_json) {
    return base::Fail(base::Errorf("render Pi settings projection: %w", settings_json.error()));
  }
  // Every JSON document gets the final line feed EncodeJSON leaves out.
  generation[kCatalogFile] = *catalog_json + "\n";
  generation[kPiModelsFile] = *models_json + "\n";
  generation[kPiSettingsFile] = *settings_json + "\n";

  Json frontend = Json::object();
  frontend["backendBaseUrl"] = "/api";
  Json shell_json = Json::object();
  shell_json["mode"] = shell.Mode;
  shell_json["defaultLocale"] = shell.DefaultLocale;
  if (!shell.Adapter.empty()) shell_json["adapter"] = shell.Adapter;
  frontend["shell"] = std::move(shell_json);
  auto frontend_json = EncodeJSON(frontend);
  if (!frontend_json) {
    return base::Fail(base::Errorf("render public frontend configuration: %w", frontend_json.error()));
  }
  generation[kFrontendConfigFile] = "window.__KORVANE_CONFIG__ = " + *frontend_json + ";\n";

  // One revision covers the three model files and another the frontend script, so a change in
  // shell settings alone changes only the frontend revision; both enter the Compose file, whose
  // bytes therefore change with theirs.
  std::string model_revision = Sha256Revision(generation[kCatalogFile] + generation[kPiModelsFile] +
                                              generation[kPiSettingsFile]);
  std::string frontend_revision = Sha256Revision(generation[kFrontendConfigFile]);
  auto compose = ComposeOverride(copy, catalog, model_revision, frontend_revision);
  if (!compose) return base::Fail(base::Errorf("render Compose model override: %w", compose.error()));
  generation[kComposeFile] = std::move(*compose);
  return generation;
}

namespace detail {

base::Status generateWith(const config::Installation& installation, base::RandomSource& random,
                          const RenameFunc& rename_dir) {
  // A rendering failure returns before anything on disk is touched.
  auto generation = Render(installation);
  if (!generation) return base::Fail(generation.error());

  // All later file operations go through a descriptor of the parent, addressing the generated
  // directory and its siblings by name only.
  const std::string generated_path = config::CleanPath(installation.GeneratedDirectory());
  const std::string parent_path = config::DirName(generated_path);
  const std::string generated_name = config::BaseName(generated_path);
  if (auto st = MkdirAll(parent_path); !st) {
    return base::Fail(base::Errorf("create model projection parent: %w", st.error()));
  }
  // The parent is opened following links, like MkdirAll, since it lies in the descriptor's own
  // directory tree.
  Fd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.Valid()) {
    return base::Fail(base::Errorf("create model projection parent: %w",
                                   SysError("open", parent_path, errno)));
  }

  bool current_exists = false;
  struct stat st;
  // AT_SYMLINK_NOFOLLOW makes a link at the generated path show as a link, which is refused rather
  // than followed or replaced.
  if (::fstatat(parent.Get(), generated_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Fail("current model projection path is not a regular directory");
    current_exists = true;
    Fd current = OpenDirAt(parent.Get(), generated_name.c_str());
    // Other open errors, such as missing permission, fall through to replacement.
    if (!current.Valid() && (errno == ELOOP || errno == ENOTDIR)) {
      return base::Fail("current model projection path is not a regular directory");
    }
    // A generation that cannot be read does not match and is replaced.
    if (current.Valid() && Mismatches(current.Get(), *generation).empty()) return {};
  } else if (errno != ENOENT) {
    return base::Fail(base::Errorf("inspect current model projection generation: %w",
                                   SysError("stat", generated_path, errno)));
  }

  auto candidate = MakeTempDir(parent.Get(), parent_path, kCandidatePrefix, random);
  if (!candidate) {
    return base::Fail(base::Errorf("create model projection candidate: %w", candidate.error()));
  }
  const std::string candidate_name = *candidate;
  const std::string candidate_path = config::JoinPath({parent_path, candidate_name});
  // The candidate is removed on every way out; after a successful publication
  // the name no longer exists and nothing happens.
  struct RemoveCandidate {
    // Declared after candidate_name, which it refers to, so that name is still alive when the
    // destructor runs; removal errors are ignored.
    int dir;
    const std::string& name;
    ~RemoveCandidate() { RemoveAllAt(dir, name.c_str()); }
  } remove_candidate{parent.Get(), candidate_name};

  {
    // The candidate descriptor is closed at the end of this block, before any rename.
    Fd cand = OpenDirAt(parent.Get(), candidate_name.c_str());
    if (!cand.Valid()) {
      return base::Fail(base::Errorf("protect model projection candidate: %w",
                                     SysError("open", candidate_path, errno)));
    }
    if (auto written = WriteCandidate(cand.Get(), candidate_path, *generation); !written) {
      return written;
    }
  }

  // With no current generation a single rename publishes the candidate; the result of syncing the
  // parent is ignored.
  if (!current_exists) {
    if (int e = rename_dir(parent.Get(), candidate_name.c_str(), parent.Get(), generated_name.c_str());
        e != 0) {
      return base::Fail(base::Errorf("publish model projection generation: %w",
                                     SysError("rename", candidate_path, e)));
    }
    (void)FsyncFd(parent.Get(), parent_path);
    return {};
  }

  // A fresh hidden name is reserved by creating a directory and removing it at once, so that a
  // rename refusing existing targets can move the current generation there.
  auto previous = MakeTempDir(parent.Get(), parent_path, kPreviousPrefix, random);
  if (!previous) {
    return base::Fail(
        base::Errorf("reserve previous model projection generation: %w", previous.error()));
  }
  const std::string previous_name = *previous;
  const std::string previous_path = config::JoinPath({parent_path, previous_name});
  if (::unlinkat(parent.Get(), previous_name.c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(base::Errorf("reserve previous model projection generation: %w",
                                   SysError("remove", previous_path, errno)));
  }
  // The current generation moves aside before the candidate takes its name, since the rename
  // refuses an existing target.
  if (int e = rename_dir(parent.Get(), generated_name.c_str(), parent.Get(), previous_name.c_str());
      e != 0) {
    return base::Fail(base::Errorf("prepare model projection generation replacement: %w",
                                   SysError("rename", generated_path, e)));
  }
  if (int e = rename_dir(parent.Get(), candidate_name.c_str(), parent.Get(), generated_name.c_str());
      e != 0) {
    // If publishing fails the previous generation is moved back; if that fails too both errors are
    // reported, the old files remain under the previous name and the generated path is absent.
    base::Error publish_error = SysError("rename", candidate_path, e);
    if (int back = rename_dir(parent.Get(), previous_name.c_str(), parent.Get(), generated_name.c_str());
        back != 0) {
      return base::Fail(base::Errorf("publish model projection generation: %v; restore previous generation: %w",
                                     publish_error, SysError("rename", previous_path, back)));
    }
    return base::Fail(base::Errorf("publish model projection generation: %w", publish_error));
  }
  (void)FsyncFd(parent.Get(), parent_path);
  // The new generation is in place; a previous generation that cannot be
  // removed is left behind under its hidden name.
  RemoveAllAt(parent.Get(), previous_name.c_str());
  return {};
}

}  // namespace detail

base::Status Generate(const config::Installation& installation, base::RandomSource& random) {
  // Publishes through DefaultRename.
  return detail::generateWith(installation, random, DefaultRename);
}

base::Result<std::vector<std::string>> Check(const config::Installation& installation) {
  auto generation = Render(installation);
  if (!generation) return base::Fail(generation.error());
  const std::string generated_path = config::CleanPath(installation.GeneratedDirectory());
  // Creates or changes nothing. When the generated directory is missing or cannot be opened, gen
  // is -1 and every rendered name is reported.
  Fd gen(::open(generated_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return Mismatches(gen.Get(), *generation);
}

int installationGenerationCommand(const std::string& installation_flag,
                                  const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err, const config::EnvironmentLookup& lookup,
                                  const std::string& working_directory) {
  // Uses the system random source; the other overload accepts any RandomSource.
  base::SystemRandom random;
  return installationGenerationCommand(installation_flag, args, out, err, lookup,
                                       working_directory, random);
}

int installationGenerationCommand(const std::string& installation_flag,
                                  const std::vector<std::string>& args, std::ostream& out,
                                  std::ostream& err, const config::EnvironmentLookup& lookup,
                                  const std::string& working_directory,
                                  base::RandomSource& random) {
  // Each failure prints one sanitized line prefixed "krv: " to err and exits with 2; success
  // prints the generated directory to out and exits with 0.
  auto fail = [&err](const base::Error& e) {
    err << "krv: " << output::Sanitize(e.Message(), {}) << "\n";
    return 2;
  };
  // Checked before anything is resolved or loaded.
  if (!args.empty()) return fail(base::Error("installation generate does not accept arguments"));
  if (working_directory.empty()) return fail(base::Error("current directory is unavailable"));
  auto path = config::Resolve(installation_flag, lookup, working_directory);
  if (!path) return fail(path.error());
  auto installation = config::Load(*path);
  if (!installation) return fail(installation.error());
  if (auto st = Generate(*installation, random); !st) return fail(st.error());
  out << base::Sprintf("Runtime projections generated in %s.\n", installation->GeneratedDirectory());
  return 0;
}

}  // namespace krv::modelprojection
