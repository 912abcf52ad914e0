/*
 * Builds, checks and encodes the records of the authentication runtime projection. A snapshot
 * hashes the auth.yaml and users.yaml contents into a generation. A selector names the current and
 * earlier generations, or marks the projection blocked. A manifest lists each file's name, size
 * and hash. Encoding validates first and writes compact JSON with a trailing newline. Decoding
 * parses the input, checks its keys and types, re-encodes it and requires identical bytes, so each
 * record has exactly one accepted spelling. Every refusal is ErrIntegrity.
 */
#include "authprojection/format.h"

#include <openssl/sha.h>

#include <set>

#include <nlohmann/json.hpp>

#include "jsonutil/json.h"

namespace krv::authprojection {
namespace {

using ojson = nlohmann::ordered_json;

// Opens the generation hash input; the mode and both file hashes follow on their own lines.
constexpr std::string_view kGenerationDomain = "korvane-auth-projection-v1\nmode=";
constexpr std::string_view kRevisionPrefix = "sha256:";
constexpr std::string_view kAuthName = "auth.yaml";
constexpr std::string_view kUsersName = "users.yaml";

std::unexpected<base::Error> Integrity() { return base::Fail(ErrIntegrity()); }

bool ValidMode(std::string_view mode) { return mode == kModeLocal || mode == kModeOIDC; }

// A JSON document of the store: 1 to 4096 bytes, exactly one object value.
base::Result<ojson> ParseDocument(std::string_view bytes) {
  // Empty or oversize input is refused before parsing, and a top-level value that is not an object
  // is refused after it.
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(kMaxMetadataBytes)) {
    return Integrity();
  }
  base::Result<ojson> doc = jsonutil::ParseOrdered(bytes);
  if (!doc || !doc->is_object()) return Integrity();
  return doc;
}

// Only the given keys may appear (each once: a repeated key cannot survive the
// re-encoding check, which the callers apply to every document).
bool OnlyKeys(const ojson& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || key == name;
    if (!known) return false;
  }
  return true;
}

// An absent value fails, and so does a non-integer one such as 1.0.
bool GetInteger(const ojson& object, const char* key, std::int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return false;
  out = it->get<std::int64_t>();
  return true;
}

// An absent optional key succeeds and leaves out unchanged; a present value must be a string even
// when the key is optional.
bool GetString(const ojson& object, const char* key, std::string& out, bool required) {
  auto it = object.find(key);
  if (it == object.end()) return !required;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string Dump(const ojson& doc) {
  // Compact output with no spaces and non-ASCII kept unescaped; the strict handler throws on
  // invalid UTF-8. The trailing newline is part of the bytes that decoding compares.
  return doc.dump(-1, ' ', false, ojson::error_handler_t::strict) + "\n";
}

// Encodes after validation so that only known, hexadecimal or fixed texts are
// ever dumped.
template <class T, class Validate, class Build>
base::Result<std::string> EncodeChecked(const T& value, Validate validate, Build build) {
  if (!validate(value)) return Integrity();
  return Dump(build(value));
}

bool SelectorValid(const Selector& s) {
  if (s.Version != 1 || !ValidTransaction(s.Transaction)) return false;
  // A blocked selector carries no generations at all.
  if (s.State == kStateBlocked) return s.Generation.empty() && s.PreviousGenerations.empty();
  if (s.State != kStateReady || !ValidGeneration(s.Generation)) return false;
  if (s.PreviousGenerations.size() > kMaxPreviousGenerations) return false;
  // Seeding the set with the current generation refuses a previous entry equal to it as well as
  // repeats among the previous entries.
  std::set<std::string> seen{s.Generation};
  for (const std::string& previous : s.PreviousGenerations) {
    if (!ValidGeneration(previous) || !seen.insert(previous).second) return false;
  }
  return true;
}

ojson SelectorJSON(const Selector& s) {
  // This key order is the only one DecodeSelector accepts. Empty generation fields are left out,
  // so a document that spells them out as empty fails.
  ojson doc = ojson::object();
  doc["version"] = s.Version;
  doc["state"] = s.State;
  doc["transaction"] = s.Transaction;
  if (!s.Generation.empty()) doc["generation"] = s.Generation;
  if (!s.PreviousGenerations.empty()) doc["previousGenerations"] = s.PreviousGenerations;
  return doc;
}

bool ManifestValid(const Manifest& m) {
  if (m.Version != 1 || !ValidGeneration(m.Generation) || !ValidMode(m.Mode)) return false;
  if (m.CanonicalRevision != std::string(kRevisionPrefix) + m.Generation) return false;
  // Local mode lists auth.yaml then users.yaml; the other valid mode lists auth.yaml alone.
  const std::size_t expected = m.Mode == kModeLocal ? 2 : 1;
  if (m.Files.size() != expected) return false;
  for (std::size_t i = 0; i < m.Files.size(); ++i) {
    const ManifestFile& f = m.Files[i];
    if (f.Name != (i == 0 ? kAuthName : kUsersName)) return false;
    // Sizes run from 0 to kMaxDocumentBytes, and each hash is 64 lowercase hex digits.
    if (f.Size < 0 || f.Size > kMaxDocumentBytes || !ValidHex(f.SHA256, 64)) return false;
  }
  return true;
}

ojson ManifestJSON(const Manifest& m) {
  ojson doc = ojson::object();
  doc["version"] = m.Version;
  doc["generation"] = m.Generation;
  doc["mode"] = m.Mode;
  doc["canonicalRevision"] = m.CanonicalRevision;
  ojson files = ojson::array();
  for (const ManifestFile& f : m.Files) {
    ojson file = ojson::object();
    file["name"] = f.Name;
    file["size"] = f.Size;
    file["sha256"] = f.SHA256;
    files.push_back(std::move(file));
  }
  doc["files"] = std::move(files);
  return doc;
}

}  // namespace

// Function-local static: every call returns the same object, built on first use.
const base::Error& ErrIntegrity() {
  static const base::Error e("authentication runtime projection integrity failure");
  return e;
}

const base::Error& ErrBlocked() {
  static const base::Error e("authentication runtime projection is blocked");
  return e;
}

// Exact length and lowercase only, which matches what SHA256Hex writes.
bool ValidHex(std::string_view text, std::size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string SHA256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * SHA256_DIGEST_LENGTH);
  // High nibble first, so a byte 0xAB becomes ab; 32 digest bytes give 64 characters.
  for (unsigned char b : digest) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0x0f]);
  }
  return hex;
}

base::Result<Snapshot> NewSnapshot(std::string_view mode, std::string_view auth,
                                   std::string_view users) {
  if (!ValidMode(mode)) return Integrity();
  const auto limit = static_cast<std::size_t>(kMaxDocumentBytes);
  if (auth.size() > limit || users.size() > limit) return Integrity();
  const bool local = mode == kModeLocal;
  // Local mode needs a users document and the other mode must have none; local with empty users,
  // or OIDC with users, is refused.
  if (local == users.empty()) return Integrity();
  Snapshot s;
  s.Mode = std::string(mode);
  s.Auth = std::string(auth);
  s.Users = std::string(users);
  s.AuthSHA256 = SHA256Hex(auth);
  s.UsersSHA256 = local ? SHA256Hex(users) : "-";
  std::string domain(kGenerationDomain);
  // The hashed text is the domain, the mode, auth=<hex> and users=<hex or ->, each ending in a
  // newline. Changing the mode or either document gives a new generation.
  domain += s.Mode + "\nauth=" + s.AuthSHA256 + "\nusers=" + s.UsersSHA256 + "\n";
  s.Generation = SHA256Hex(domain);
  s.CanonicalRevision = std::string(kRevisionPrefix) + s.Generation;
  return s;
}

base::Status ValidateSnapshot(const Snapshot& snapshot) {
  // Recomputing from the mode and both documents, then comparing every field, catches a stored
  // hash, generation or revision that does not match the contents.
  base::Result<Snapshot> rebuilt = NewSnapshot(snapshot.Mode, snapshot.Auth, snapshot.Users);
  if (!rebuilt || *rebuilt != snapshot) return Integrity();
  return {};
}

base::Status ValidateSelector(const Selector& selector) {
  if (!SelectorValid(selector)) return Integrity();
  return {};
}

base::Result<std::string> EncodeSelector(const Selector& selector) {
  return EncodeChecked(selector, SelectorValid, SelectorJSON);
}

base::Result<Selector> DecodeSelector(std::string_view bytes) {
  base::Result<ojson> doc = ParseDocument(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!OnlyKeys(*doc, {"version", "state", "transaction", "generation", "previousGenerations"})) {
    return Integrity();
  }
  Selector s;
  if (!GetInteger(*doc, "version", s.Version) || !GetString(*doc, "state", s.State, true) ||
      !GetString(*doc, "transaction", s.Transaction, true) ||
      !GetString(*doc, "generation", s.Generation, false)) {
    return Integrity();
  }
  if (auto it = doc->find("previousGenerations"); it != doc->end()) {
    if (!it->is_array()) return Integrity();
    for (const ojson& item : *it) {
      if (!item.is_string()) return Integrity();
      s.PreviousGenerations.push_back(item.get<std::string>());
    }
  }
  // Re-encoding validates the selector and must reproduce the input exactly. Another key order,
  // added whitespace, different escapes or a missing final newline all fail.
  base::Result<std::string> again = EncodeSelector(s);
  if (!again || *again != bytes) return Integrity();
  return s;
}

Manifest NewManifest(const Snapshot& snapshot) {
  Manifest m;
  m.Generation = snapshot.Generation;
  m.Mode = snapshot.Mode;
  m.CanonicalRevision = snapshot.CanonicalRevision;
  // Sizes become signed 64-bit for the manifest field, and users.yaml is listed only in local
  // mode.
  m.Files.push_back({std::string(kAuthName), static_cast<std::int64_t>(snapshot.Auth.size()),
                     snapshot.AuthSHA256});
  if (snapshot.Mode == kModeLocal) {
    m.Files.push_back({std::string(kUsersName), static_cast<std::int64_t>(snapshot.Users.size()),
                       snapshot.UsersSHA256});
  }
  return m;
}

base::Result<std::string> EncodeManifest(const Manifest& manifest) {
  return EncodeChecked(manifest, ManifestValid, ManifestJSON);
}

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  base::Result<ojson> doc = ParseDocument(bytes);
  if (!doc) return base::Fail(doc.error());
  if (!OnlyKeys(*doc, {"version", "generation", "mode", "canonicalRevision", "files"})) {
    return Integrity();
  }
  Manifest m;
  if (!GetInteger(*doc, "version", m.Version) ||
      !GetString(*doc, "generation", m.Generation, true) ||
      !GetString(*doc, "mode", m.Mode, true) ||
      !GetString(*doc, "canonicalRevision", m.CanonicalRevision, true)) {
    return Integrity();
  }
  // Each entry's types are checked here; its values are checked by the re-encode below.
  auto files = doc->find("files");
  if (files == doc->end() || !files->is_array()) return Integrity();
  for (const ojson& item : *files) {
    if (!item.is_object() || !OnlyKeys(item, {"name", "size", "sha256"})) return Integrity();
    ManifestFile f;
    if (!GetString(item, "name", f.Name, true) || !GetInteger(item, "size", f.Size) ||
        !GetString(item, "sha256", f.SHA256, true)) {
      return Integrity();
    }
    m.Files.push_back(std::move(f));
  }
  base::Result<std::string> again = EncodeManifest(m);
  if (!again || *again != bytes) return Integrity();
  return m;
}

}  // namespace krv::authprojection
