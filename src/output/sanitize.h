#pragma once

// Redaction of secret values from every text the tool prints.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace krv::output {

// The text that replaces a redacted value.
inline constexpr std::string_view kRedactionMarker = "[REDACTED]";

// Limits on the declared secret files and what is read from them.
inline constexpr std::size_t kMaxSecretFiles = 32;
inline constexpr std::int64_t kMaxSecretFileBytes = 65536;
inline constexpr std::int64_t kMaxSecretTotalBytes = 262144;
inline constexpr std::size_t kMaxSecretValues = 4096;
inline constexpr std::size_t kMaxSecretEnvKeys = 1024;
inline constexpr int kMaxSecretJSONDepth = 32;
inline constexpr int kMaxSecretJSONScalars = 1024;
inline constexpr std::size_t kMaxDetailBytes = 512;

// Removes credential-looking assignments ("password=...", "\"apiKey\": \"...\"")
// and every occurrence of each secret value, raw or JSON-encoded.
std::string Sanitize(std::string_view text, const std::vector<std::string>& secrets);

// Sanitize, then white space collapsed to single spaces, trimmed, and cut to at
// most 512 bytes without splitting a character.
std::string SanitizeDetail(std::string_view text, const std::vector<std::string>& secrets);

// A text whose end was cut off (a capture limit) without the tail that could
// be the beginning of a secret, raw or JSON-encoded: the cut secret is never
// printed in part. Call it before Sanitize.
std::string_view WithoutPartialSecret(std::string_view text, const std::vector<std::string>& secrets);

namespace detail {
struct CompiledSecrets;
}

// A redaction list prepared once for many texts: Sanitize and SanitizeDetail
// with the same results as the free functions, without preparing the secrets
// again for every call. Cheap to copy; safe to share between threads.
class Sanitizer {
 public:
  explicit Sanitizer(std::vector<std::string> secrets);

  std::string Sanitize(std::string_view text) const;
  std::string SanitizeDetail(std::string_view text) const;
  const std::vector<std::string>& Secrets() const;

 private:
  std::shared_ptr<const detail::CompiledSecrets> compiled_;
};

// "declared secret file could not be read": the only error of SecretValuesFromFiles.
const base::Error& ErrSecretFilesUnreadable();

// Reads the declared secret files and returns their distinct non-empty values,
// in file order and then extraction order.
base::Result<std::vector<std::string>> SecretValuesFromFiles(const std::vector<std::string>& paths);

namespace detail {

// The values one secret file contributes: the whole content first, then the
// PEM, JSON or env-file values it holds, or the credentials of its URL lines.
base::Result<std::vector<std::string>> extractSecretValues(std::string_view content);

// A decoded JSON value whose numbers are kept as their text.
struct JSONValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string text;                                          // string contents or number text
  bool boolean = false;
  std::vector<JSONValue> items;                              // array elements
  std::vector<std::pair<std::string, JSONValue>> members;   // object, sorted by key, keys unique

  // Defined where JSONValue is complete: members holds pairs of the type
  // itself, which clang will not instantiate inside the class.
  JSONValue();
  JSONValue(const JSONValue&);
  JSONValue(JSONValue&&) noexcept;
  JSONValue& operator=(const JSONValue&);
  JSONValue& operator=(JSONValue&&) noexcept;
  ~JSONValue();
};

// Appends, for every line of text that is a URL with a password in its user
// information ("https://user:password@host", as a Git credentials file holds
// them), the password and "user:password" as written and percent-decoded.
void AppendURLCredentials(std::string_view text, std::vector<std::string>& values);

// Decodes exactly one JSON document (surrounding white space allowed).
base::Result<JSONValue> decodeSecretJSON(std::string_view content);

// Appends the non-empty string scalars of value, objects in key byte order.
base::Status collectJSONSecretValues(const JSONValue& value, int depth, int& counter,
                                     std::vector<std::string>& list);

// The JSON string literal of text as a JSON encoder with HTML-safe escaping
// writes it: quotes included, <, >, & as \u003c \u003e \u0026, U+2028/U+2029
// escaped, control characters escaped, each invalid UTF-8 byte as \ufffd.
std::string EncodeJSONString(std::string_view text);

// A half-open byte range [start, end) of a text.
struct Region {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The credential-looking assignment expression (group 1: key, quotes,
// separator and blanks; then the value), matched over bytes.
const re2::RE2& AssignmentRegex();

// The values of credential-looking assignments, in text order.
std::vector<Region> FindAssignments(std::string_view text);

// text with every region (sorted, disjoint) replaced by the marker.
std::string ReplaceRegions(std::string_view text, const std::vector<Region>& regions);

// The redaction of step 1 only (credential-looking assignments).
std::string RedactAssignments(std::string_view text);

// The sequential definition of the secret replacement, one pass per pattern
// (each secret, then its JSON form, longest secrets first), every pass
// replacing the occurrences left to right. Text inside a marker inserted by an
// earlier pass is never matched again, so every marker stands for at least one
// byte of the input and the result is at most kRedactionMarker.size() times
// as long as the input. Where no secret overlaps a marker, this is the same as
// replacing in the growing text pass after pass. Used as the fallback and as
// the reference in tests.
std::string ReplaceSecretsSequential(std::string text, const std::vector<std::string>& secrets);

// The regions (sorted, disjoint, in coordinates of text) that the sequential
// replacement replaces when the regions `removed` (sorted, disjoint) already
// stand for markers; the result includes `removed`.
std::vector<Region> SequentialRegions(std::string_view text, const std::vector<Region>& removed,
                                      std::span<const std::string_view> ordered);

// Whether the free functions redact a text of this size one pattern at a
// time, which for short texts is cheaper than preparing the multi-pattern
// scanner: text_size * patterns <= pattern bytes * kSequentialFactor.
inline constexpr std::size_t kSequentialFactor = 128;
bool PreferSequential(std::size_t text_size, std::span<const std::string_view> ordered);

// Steps 2 and 3 of SanitizeDetail: white space collapsed, trimmed, cut.
std::string DetailOf(std::string_view sanitized);

// The same result as ReplaceSecretsSequential computed in one multi-pattern
// scan, or false when the fast path cannot guarantee it (absurdly large lists,
// or more occurrences than the scan keeps for one text).
bool ReplaceSecretsFast(std::string_view text, const std::vector<std::string>& secrets,
                        std::string& out);

// The regions the sequential secret replacement replaces in the text that
// results from replacing the regions `removed` (sorted, disjoint) by markers,
// given in coordinates of text. False when the fast path cannot guarantee the
// sequential result.
bool FindSecretRegions(std::string_view text, const std::vector<Region>& removed,
                       const std::vector<std::string>& secrets, std::vector<Region>& regions);

}  // namespace detail
}  // namespace krv::output
