/*
 * Decodes and checks storage requests entirely in memory. DecodeRequest turns one JSON object into
 * a Request, accepting only the known keys, each with its exact JSON type. ValidOperationShape
 * then finds the operation in the kShapes table, which decides which fields must be set and which
 * name patterns apply. The name predicates are hand-written character checks, and the Base64
 * helpers wrap OpenSSL's block coder with strict length and alphabet checks. Every refusal is the
 * same ErrRequestInvalid error, so a caller cannot tell one rejection from another.
 */
#include "authstorage/request.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "jsonutil/json.h"

namespace krv::authstorage {
namespace {

std::unexpected<base::Error> Invalid() { return base::Fail(ErrRequestInvalid()); }

// Uppercase hex digits are rejected, so a name spelled with "AB" and one spelled with "ab" can
// never both pass.
bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True only for exactly 64 lowercase hex characters followed by suffix; with ".json" the name must
// be exactly 69 characters long.
bool HexThen(std::string_view name, std::string_view suffix) {
  if (name.size() != 64 + suffix.size() || !name.ends_with(suffix)) return false;
  for (char c : name.substr(0, 64)) {
    if (!IsLowerHex(c)) return false;
  }
  return true;
}

// Only the standard alphabet: the URL-safe '-' and '_' fail, and '=' is handled separately by
// DecodeContents as trailing padding.
bool IsBase64Char(char c) { return IsAlnum(c) || c == '+' || c == '/'; }

// Which filename patterns an operation accepts; the slot and claim alternatives count only in the
// oidc directory.
enum class Names { kNone, kRecord, kRecordOrSlot, kRecordClaimOrSlot, kDocument };

// Because slot and claim names need oidc to be true, a sessions request for "slot-05.json" fails
// even under kRecordOrSlot.
bool NameAllowed(Names names, std::string_view name, bool oidc) {
  switch (names) {
    case Names::kNone:
      return name.empty();
    case Names::kRecord:
      return IsRecordName(name);
    case Names::kRecordOrSlot:
      return IsRecordName(name) || (oidc && IsSlotName(name));
    case Names::kRecordClaimOrSlot:
      return IsRecordName(name) || (oidc && (IsSlotName(name) || IsClaimName(name)));
    case Names::kDocument:
      return IsDocumentName(name);
  }
  return false;
}

// What an operation takes besides the root.
struct Shape {
  std::string_view operation;
  bool directory;    // "sessions" or "oidc" required (else empty)
  bool oidc_only;    // only "oidc"
  // Names::kNone means the filename must be empty.
  Names filename;
  bool contents;     // contentBase64 required (else empty)
  bool page;         // maximumEntries 0..512 allowed
};

// Looked up by exact operation name, so an operation missing from this table is refused. Only list
// pages, only create and replace carry contents, and the last three entries accept only the oidc
// directory.
constexpr Shape kShapes[] = {
    {"validate-root", false, false, Names::kNone, false, false},
    {"ensure-layout", false, false, Names::kNone, false, false},
    {"read-auth-config", false, false, Names::kDocument, false, false},
    {"read-local-users", false, false, Names::kDocument, false, false},
    {"list", true, false, Names::kNone, false, true},
    {"read", true, false, Names::kRecordOrSlot, false, false},
    {"create", true, false, Names::kRecordOrSlot, true, false},
    {"replace", true, false, Names::kRecord, true, false},
    {"remove", true, false, Names::kRecordClaimOrSlot, false, false},
    {"read-claim", true, true, Names::kRecord, false, false},
    {"remove-claim", true, true, Names::kRecord, false, false},
    {"claim-consume", true, true, Names::kRecord, false, false},
};

// Each specialisation succeeds only for the exact JSON type, so the string "1" for version or the
// number 1 for continuation fails instead of being converted.
template <class T>
bool Take(const nlohmann::json& value, T& out);

template <>
bool Take(const nlohmann::json& value, std::string& out) {
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// nlohmann stores non-negative integers as unsigned, so those are range-checked:
// 9223372036854775808 fails instead of wrapping to a negative value, and floating-point numbers
// fail in either branch.
template <>
bool Take(const nlohmann::json& value, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(value.get<std::uint64_t>());
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>();
  return true;
}

template <>
bool Take(const nlohmann::json& value, bool& out) {
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

}  // namespace

const base::Error& ErrRequestInvalid() {
  static const base::Error e("auth storage request invalid");
  return e;
}

bool IsRecordName(std::string_view name) { return HexThen(name, ".json"); }
bool IsClaimName(std::string_view name) { return HexThen(name, ".claim"); }

// Two characters between "slot-" and ".json": a tens digit 0 to 5 with any ones digit, or tens 6
// with ones 0 to 3. "slot-63.json" passes, while "slot-64.json" and "slot-7a.json" fail.
bool IsSlotName(std::string_view name) {
  if (name.size() != 12 || !name.starts_with("slot-") || !name.ends_with(".json")) return false;
  const char tens = name[5];
  const char ones = name[6];
  if (ones < '0' || ones > '9') return false;
  return (tens >= '0' && tens <= '5') || (tens == '6' && ones <= '3');
}

// The total length is 6 to 255, so "a.yaml" is the shortest name accepted, while ".yaml" and
// "-x.yaml" fail on their first character.
bool IsDocumentName(std::string_view name) {
  constexpr std::string_view kSuffix = ".yaml";
  if (name.size() < 1 + kSuffix.size() || name.size() > 250 + kSuffix.size() ||
      !name.ends_with(kSuffix) || !IsAlnum(name[0])) {
    return false;
  }
  for (char c : name.substr(1, name.size() - 1 - kSuffix.size())) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// Expects a record name: the last five characters are dropped, so "<64 hex>.json" becomes "<64
// hex>.claim".
std::string ClaimNameOf(std::string_view record) {
  std::string claim(record.substr(0, record.size() - 5));
  return claim + ".claim";
}

// The size check comes before parsing, so input over 65536 bytes is never parsed. A key other than
// the nine known ones leaves ok false and fails the whole request, as does a value of the wrong
// type; absent keys keep the Request defaults.
base::Result<Request> DecodeRequest(std::string_view text) {
  if (text.size() > kMaxRequestBytes) return Invalid();
  base::Result<nlohmann::json> doc = jsonutil::Parse(text);
  if (!doc || !doc->is_object()) return Invalid();
  Request r;
  for (const auto& [key, value] : doc->items()) {
    bool ok = false;
    if (key == "version") {
      ok = Take(value, r.Version);
    } else if (key == "operation") {
      ok = Take(value, r.Operation);
    } else if (key == "root") {
      ok = Take(value, r.Root);
    } else if (key == "directory") {
      ok = Take(value, r.Directory);
    } else if (key == "filename") {
      ok = Take(value, r.Filename);
    } else if (key == "contentBase64") {
      ok = Take(value, r.ContentBase64);
    } else if (key == "maximumEntries") {
      ok = Take(value, r.MaximumEntries);
    } else if (key == "afterName") {
      ok = Take(value, r.AfterName);
    } else if (key == "continuation") {
      ok = Take(value, r.Continuation);
    }
    if (!ok) return Invalid();
  }
  return r;
}

// Checks in this order: version 1 and a non-empty root, the operation's table entry, the
// directory, the filename, the presence of contents, and finally paging.
base::Status ValidOperationShape(const Request& r) {
  if (r.Version != 1 || r.Root.empty()) return Invalid();
  const Shape* shape = nullptr;
  for (const Shape& s : kShapes) {
    if (s.operation == r.Operation) shape = &s;
  }
  if (shape == nullptr) return Invalid();
  const bool oidc = r.Directory == kOIDC;
  // oidc passes every shape that takes a directory; "sessions" passes all but the oidc-only ones;
  // any other directory fails.
  if (shape->directory) {
    if (!oidc && (shape->oidc_only || r.Directory != kSessions)) return Invalid();
  } else if (!r.Directory.empty()) {
    return Invalid();
  }
  // kNone demands an empty filename; otherwise the name must match the shape's pattern for this
  // directory.
  if (shape->filename == Names::kNone ? !r.Filename.empty()
                                      : !NameAllowed(shape->filename, r.Filename, oidc)) {
    return Invalid();
  }
  // Fails both when contents are required but missing and when they are present for an operation
  // that takes none.
  if (shape->contents == r.ContentBase64.empty()) return Invalid();
  if (!shape->page) {
    if (r.MaximumEntries != 0 || r.Continuation || !r.AfterName.empty()) return Invalid();
    return {};
  }
  // list: one page, or with continuation a page of sessions after afterName.
  if (r.MaximumEntries < 0 || r.MaximumEntries > kMaxPageEntries) return Invalid();
  if (!r.Continuation) {
    if (!r.AfterName.empty()) return Invalid();
    return {};
  }
  // Continuation pages are only for sessions and need at least one entry per page; afterName may
  // be empty or a record name.
  if (r.Directory != kSessions || r.MaximumEntries < 1) return Invalid();
  if (!r.AfterName.empty() && !IsRecordName(r.AfterName)) return Invalid();
  return {};
}

// The bound before decoding allows the largest input whose padding could still bring it within
// max_bytes. With max_bytes 8192, 10924 characters give 8193 potential bytes, which is within
// 8194.
base::Result<std::string> DecodeContents(std::string_view base64, std::size_t max_bytes) {
  // Bound before decoding: 4 characters carry at most 3 bytes.
  if (base64.empty() || base64.size() % 4 != 0 || base64.size() / 4 * 3 > max_bytes + 2) {
    return Invalid();
  }
  // Only the last two characters may be '=', and the loop below leaves them out of the alphabet
  // check, so an '=' anywhere else fails.
  std::size_t padding = 0;
  if (base64.ends_with("==")) {
    padding = 2;
  } else if (base64.ends_with("=")) {
    padding = 1;
  }
  for (std::size_t i = 0; i < base64.size() - padding; ++i) {
    if (!IsBase64Char(base64[i])) return Invalid();
  }
  std::string out(base64.size() / 4 * 3, '\0');
  // EVP_DecodeBlock counts the zero bytes that padding yields, so a full decode returns exactly
  // size/4*3. Any other result fails, and the padding bytes are dropped afterwards.
  const int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(base64.data()),
                                  static_cast<int>(base64.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Invalid();
  out.resize(out.size() - padding);
  // The exact limit applies here: with max_bytes 8192, 10924 characters without padding decode to
  // 8193 bytes and fail, while one '=' gives 8192 and passes.
  if (out.empty() || out.size() > max_bytes) return Invalid();
  return out;
}

// The buffer holds four characters for each started group of three bytes, plus the NUL that
// EVP_EncodeBlock writes. n excludes that NUL, so the resize drops it. The output is always
// padded; for example, 1 byte gives 4 characters ending in "==".
std::string EncodeBase64(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace krv::authstorage
