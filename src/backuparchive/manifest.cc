/*
 * Defines the backup manifest's JSON form, its timestamp type and its member path rules. Timestamp
 * keeps seconds counted from year one, nanoseconds and the parsed UTC offset. Parse reads a strict
 * RFC 3339 subset, and Format writes it back with trailing fraction zeros dropped. DecodeManifest
 * reads the first JSON value through Decoder, which refuses unknown keys and wrong types. Finalize
 * then normalises and sorts the result, and Validate checks it. JSON runs the same Finalize on a
 * copy before encoding, so reading and writing share one set of rules.
 */
#include "backuparchive/manifest.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <tuple>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "authconfig/utf8.h"
#include "base/format.h"
#include "config/installation.h"
#include "config/pathutil.h"
#include "jsonutil/json.h"
#include "jsonutil/leading.h"

namespace krv::backuparchive {
namespace {

using base::Errorf;
using base::Fail;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t kUnixEpochFromYearOne = 62135596800;  // seconds from 0001-01-01 to 1970-01-01
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of a counted year. Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
  // 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Floor division, so years before 0 land in the era below instead of rounding toward zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of DaysFromCivil: day 0 gives 1970-01-01 and day -1 gives 1969-12-31, through doe
// 135079, yoe 369, doy 305 and mp 9, which maps back to month 12.
Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must lie in 1 to 12; Parse checks the month before this call is reached.
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Gives nothing when the text is too short or any character is not a digit; with counts of at most
// 4 the value cannot overflow.
std::optional<unsigned> Digits(std::string_view text, std::size_t pos, std::size_t count) {
  if (pos + count > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

base::Error TimeError(std::string_view text) {
  return base::Error(base::Sprintf("parsing time %q as RFC 3339", text));
}

const char* kHex = "0123456789abcdef";

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool ValidRevision(std::string_view rev) {
  return (rev.size() == 40 || rev.size() == 64) && IsLowerHex(rev);
}

// 71 characters: the seven-character prefix and 64 lowercase hex digits, the form FormatDigest
// writes for a 32-byte digest.
bool ValidDigest(std::string_view digest) {
  return digest.size() == 71 && digest.starts_with("sha256:") && IsLowerHex(digest.substr(7));
}

// An empty string counts as blank, so Validate refuses an empty ID or project as well as one made
// only of white space.
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  });
}

// ---- JSON decoding: every object refuses unknown keys; null leaves the zero value.

struct Decoder {
  // Only the first failure is kept; later Fail calls leave it, and every method returns false so
  // the && chains stop at once.
  std::optional<base::Error> error;

  bool Fail(std::string message) {
    if (!error) error = base::Error(std::move(message));
    return false;
  }

  // Checks only that no key falls outside keys; missing keys are allowed and leave the field at
  // its default.
  bool Object(const json& j, std::string_view what, std::initializer_list<std::string_view> keys) {
    if (!j.is_object()) return Fail(base::Sprintf("cannot decode %s: not an object", what));
    for (const auto& [key, value] : j.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        return Fail(base::Sprintf("unknown field %q", key));
      }
    }
    return true;
  }

  bool String(const json& j, std::string_view key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return Fail(base::Sprintf("field %q must be a string", key));
    out = it->get<std::string>();
    return true;
  }

  bool Bool(const json& j, std::string_view key, bool& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return Fail(base::Sprintf("field %q must be a boolean", key));
    out = it->get<bool>();
    return true;
  }

  bool Int64(const json& j, std::string_view key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // Non-negative integers come back from nlohmann::json as unsigned, so they are range-checked
    // against INT64_MAX; fractional numbers fall through to the error.
    if (it->is_number_unsigned()) {
      const auto v = it->get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return Fail(base::Sprintf("field %q is out of range", key));
      out = static_cast<std::int64_t>(v);
      return true;
    }
    if (it->is_number_integer()) {
      out = it->get<std::int64_t>();
      return true;
    }
    return Fail(base::Sprintf("field %q must be an integer", key));
  }

  bool Uint32(const json& j, std::string_view key, std::uint32_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // Negative and fractional values fail is_number_unsigned and are refused, as is anything above
    // 4294967295.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
      return Fail(base::Sprintf("field %q must be an unsigned 32-bit integer", key));
    }
    out = static_cast<std::uint32_t>(it->get<std::uint64_t>());
    return true;
  }

  template <class T, class F>
  bool Array(const json& j, std::string_view key, std::vector<T>& out, F element) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return Fail(base::Sprintf("field %q must be an array", key));
    for (const json& item : *it) {
      T value{};
      // A null element is kept as a default-constructed value, so [null] yields one empty record
      // for Validate to judge.
      if (!item.is_null() && !element(item, value)) return false;
      out.push_back(std::move(value));
    }
    return true;
  }

  bool Image(const json& j, ImageIdentity& out) {
    return Object(j, "image", {"service", "reference", "id"}) && String(j, "service", out.Service) &&
           String(j, "reference", out.Reference) && String(j, "id", out.ID);
  }

  bool Volume(const json& j, VolumeMetadata& out) {
    if (!Object(j, "volume", {"logical_name", "name", "driver", "labels"}) ||
        !String(j, "logical_name", out.LogicalName) || !String(j, "name", out.Name) ||
        !String(j, "driver", out.Driver)) {
      return false;
    }
    // A null label value becomes an empty string; any other non-string value is refused.
    auto it = j.find("labels");
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_object()) return Fail("field \"labels\" must be an object");
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        out.Labels[key] = "";
      } else if (value.is_string()) {
        out.Labels[key] = value.get<std::string>();
      } else {
        return Fail("field \"labels\" must map strings to strings");
      }
    }
    return true;
  }

  bool EntryRecord(const json& j, Entry& out) {
    return Object(j, "entry",
                  {"path", "kind", "owner", "logical_name", "source_path", "sha256", "size", "mode",
                   "archived", "sensitive"}) &&
           String(j, "path", out.Path) && String(j, "kind", out.Kind) && String(j, "owner", out.Owner) &&
           String(j, "logical_name", out.LogicalName) && String(j, "source_path", out.SourcePath) &&
           String(j, "sha256", out.SHA256) && Int64(j, "size", out.Size) && Uint32(j, "mode", out.Mode) &&
           Bool(j, "archived", out.Archived) && Bool(j, "sensitive", out.Sensitive);
  }

  bool ManifestRecord(const json& j, Manifest& out) {
    if (!Object(j, "manifest",
                {"schema_version", "installation_id", "created_at", "source_revision", "includes_secrets",
                 "compose_project", "images", "volumes", "entries"})) {
      return false;
    }
    if (!Int64(j, "schema_version", out.SchemaVersion) || !String(j, "installation_id", out.InstallationID)) {
      return false;
    }
    // created_at goes through Timestamp::Parse, so its strict format and ranges apply while
    // decoding.
    if (auto it = j.find("created_at"); it != j.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("field \"created_at\" must be a string");
      auto parsed = Timestamp::Parse(it->get<std::string>());
      if (!parsed) return Fail(parsed.error().Message());
      out.CreatedAt = *parsed;
    }
    return String(j, "source_revision", out.SourceRevision) &&
           Bool(j, "includes_secrets", out.IncludesSecrets) &&
           String(j, "compose_project", out.ComposeProject) &&
           Array(j, "images", out.Images, [this](const json& e, ImageIdentity& v) { return Image(e, v); }) &&
           Array(j, "volumes", out.Volumes, [this](const json& e, VolumeMetadata& v) { return Volume(e, v); }) &&
           Array(j, "entries", out.Entries, [this](const json& e, Entry& v) { return EntryRecord(e, v); });
  }
};

// Escapes the characters that standard JSON encoders for the web escape, so
// the manifest text is the same whoever wrote it.
std::string EscapeForWeb(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// ---- Timestamp

Timestamp Timestamp::FromTimePoint(std::chrono::system_clock::time_point t) {
  // Splits with floor semantics: 1.5 s before the epoch gives secs -2 and rem 500000000, not -1
  // and -500000000.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  Timestamp out;
  out.seconds_ = secs + kUnixEpochFromYearOne;
  out.nanos_ = static_cast<std::int32_t>(rem);
  return out;
}

base::Result<Timestamp> Timestamp::Parse(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.F{1,9}](Z|+HH:MM|-HH:MM)
  auto year = Digits(text, 0, 4);
  auto month = Digits(text, 5, 2);
  auto day = Digits(text, 8, 2);
  auto hour = Digits(text, 11, 2);
  auto minute = Digits(text, 14, 2);
  auto second = Digits(text, 17, 2);
  // Digits gives nothing past the end, so a short text fails before any index is read; a size of
  // at least 20 makes text[19] readable below.
  if (text.size() < 20 || !year || !month || !day || !hour || !minute || !second || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return Fail(TimeError(text));
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return Fail(TimeError(text));
  }
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++digits > 9) return Fail(TimeError(text));
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (digits == 0) return Fail(TimeError(text));
    // Pads to nanoseconds: .5 gives 5 and then 500000000, .123 gives 123000000; a tenth digit was
    // already refused.
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    auto oh = Digits(text, pos + 1, 2);
    auto om = Digits(text, pos + 4, 2);
    // Digits at pos+4 already needs six characters after the sign; offsets run up to 23 hours and
    // 59 minutes.
    if (!oh || !om || pos + 3 >= text.size() || text[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return Fail(TimeError(text));
    }
    offset = static_cast<std::int32_t>(*oh * 3600 + *om * 60);
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return Fail(TimeError(text));
  }
  if (pos != text.size()) return Fail(TimeError(text));
  Timestamp out;
  const std::int64_t days = DaysFromCivil(*year, *month, *day);
  // Subtracting the offset stores the instant in UTC: 12:00+02:00 and 10:00Z give the same
  // seconds_, while offset_seconds_ keeps +02:00 for Format.
  out.seconds_ = days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second - offset + kUnixEpochFromYearOne;
  out.nanos_ = nanos;
  out.offset_seconds_ = offset;
  return out;
}

Timestamp Timestamp::UTC() const {
  // Keeps the instant and drops only the offset, so 12:00+02:00 formats as 10:00Z.
  Timestamp out = *this;
  out.offset_seconds_ = 0;
  return out;
}

std::int64_t Timestamp::UnixSeconds() const { return seconds_ - kUnixEpochFromYearOne; }

std::string Timestamp::Format() const {
  // Floor division again, so an instant before 1970 gets a negative day and a non-negative second
  // of the day.
  const std::int64_t local = UnixSeconds() + offset_seconds_;
  std::int64_t days = local / kSecondsPerDay;
  std::int64_t secs = local % kSecondsPerDay;
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const Civil civil = CivilFromDays(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(civil.year),
                civil.month, civil.day, static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = buf;
  if (nanos_ != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", nanos_);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (offset_seconds_ == 0) {
    out += 'Z';
  } else {
    const int abs = offset_seconds_ < 0 ? -offset_seconds_ : offset_seconds_;
    // An offset of -19800 prints as -05:30.
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
    out += buf;
  }
  return out;
}

// ---- Paths

base::Result<std::string> normalizeArchivePath(std::string_view path) {
  // Backslashes count as separators here, unlike in validateArchiveMemberPath, which refuses them.
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.empty() || slashed.front() == '/') {
    return Fail("backup manifest entry path is empty or absolute");
  }
  std::string cleaned = config::CleanPath(slashed);
  // After cleaning, a path that is the archive root or climbs out of it is refused; any other path
  // is returned in CleanPath's form.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf("backup manifest entry path %q escapes the archive", slashed));
  }
  return cleaned;
}

base::Result<std::string> validateArchiveMemberPath(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return Fail("backup archive contains an invalid empty or NUL path");
  }
  if (!authconfig::ValidUTF8(path)) {
    return Fail(Errorf("backup archive entry path %q is not valid UTF-8", path));
  }
  if (path.find('\\') != std::string_view::npos) {
    return Fail(Errorf("backup archive entry path %q uses an unsafe separator", path));
  }
  // A drive-letter path such as C:/x counts as absolute too.
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && path[2] == '/';
  if (path.front() == '/' || drive) {
    return Fail(Errorf("backup archive entry path %q is absolute", path));
  }
  const std::string cleaned = config::CleanPath(path);
  // Requiring the path to equal its cleaned form refuses any name CleanPath would change, so
  // accepted names already have the form Finalize gives manifest paths.
  if (cleaned != path || cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) {
    return Fail(Errorf("backup archive entry path %q escapes the archive", path));
  }
  return cleaned;
}

// ---- Manifest

base::Status Manifest::Finalize() {
  // Paths are normalised before sorting, so entries that differ only in separators or redundant
  // parts sort together and clash as duplicates in Validate.
  CreatedAt = CreatedAt.UTC();
  for (Entry& entry : Entries) {
    auto cleaned = normalizeArchivePath(entry.Path);
    if (!cleaned) return Fail(cleaned.error());
    entry.Path = std::move(*cleaned);
  }
  // Stable sorts on fixed keys make the encoded order independent of the order in which records
  // were added.
  std::stable_sort(Entries.begin(), Entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.Path, a.Kind, a.Owner) < std::tie(b.Path, b.Kind, b.Owner);
  });
  std::stable_sort(Images.begin(), Images.end(),
                   [](const ImageIdentity& a, const ImageIdentity& b) { return a.Service < b.Service; });
  std::stable_sort(Volumes.begin(), Volumes.end(),
                   [](const VolumeMetadata& a, const VolumeMetadata& b) { return a.LogicalName < b.LogicalName; });
  return Validate();
}

base::Status Manifest::Validate() const {
  // Only schema 1 is accepted; a decoded null document keeps schema 0 and fails here.
  if (SchemaVersion != 1) {
    return Fail(Errorf("unsupported backup manifest schema version %d", SchemaVersion));
  }
  if (IsBlank(InstallationID) || InstallationID.find_first_of("/\\") != std::string::npos) {
    return Fail("backup manifest installation ID is invalid");
  }
  if (CreatedAt.IsZero() || !CreatedAt.IsUTC()) return Fail("backup manifest creation time must be UTC");
  if (!ValidRevision(SourceRevision)) return Fail("backup manifest source revision is invalid");
  if (IsBlank(ComposeProject)) return Fail("backup manifest Compose project is missing");
  std::set<std::string_view> paths;
  std::size_t external_secrets = 0;
  for (const Entry& entry : Entries) {
    if (auto cleaned = normalizeArchivePath(entry.Path); !cleaned) return Fail(cleaned.error());
    // paths holds views into Entries, which stay valid because Entries is not changed during the
    // loop.
    if (!paths.insert(entry.Path).second) {
      return Fail(Errorf("backup manifest contains duplicate entry path %q", entry.Path));
    }
    if (entry.Owner.empty() || entry.Kind.empty() || entry.Size < 0 || !ValidDigest(entry.SHA256)) {
      return Fail(Errorf("backup manifest entry %q is invalid", entry.Path));
    }
    const bool external = entry.Kind == kKindExternalSecret || entry.Kind == kKindExternalSecretReference;
    if (external && entry.SourcePath.empty()) {
      return Fail(Errorf("backup manifest external secret entry %q has no source path", entry.Path));
    }
    if (entry.Kind == kKindExternalSecret) {
      if (!entry.Archived || !entry.Sensitive) {
        return Fail(Errorf("backup manifest external secret entry %q is not marked sensitive and archived",
                           entry.Path));
      }
      ++external_secrets;
    }
  }
  // includes_secrets must be true exactly when some entry has kind kKindExternalSecret; reference
  // entries do not count.
  if (IncludesSecrets != (external_secrets > 0)) {
    return Fail("backup manifest external secret marker does not match included external secret payloads");
  }
  std::set<std::string_view> services;
  for (const ImageIdentity& image : Images) {
    if (image.Service.empty() || image.Reference.empty()) return Fail("backup manifest image identity is incomplete");
    if (!services.insert(image.Service).second) {
      return Fail(Errorf("backup manifest contains duplicate image service %q", image.Service));
    }
  }
  std::set<std::string_view> volumes;
  for (const VolumeMetadata& volume : Volumes) {
    if (volume.LogicalName.empty() || volume.Name.empty() || volume.Driver.empty()) {
      return Fail("backup manifest volume metadata is incomplete");
    }
    if (!volumes.insert(volume.LogicalName).second) {
      return Fail(Errorf("backup manifest contains duplicate volume %q", volume.LogicalName));
    }
  }
  return {};
}

base::Result<std::string> Manifest::JSON() const {
  // Works on a copy, so a const manifest can be encoded and the caller's order and offset stay
  // untouched.
  Manifest copy = *this;
  if (auto st = copy.Finalize(); !st) return Fail(st.error());
  // Format writes at least four year digits and a sign for negative years, so a leading digit with
  // a dash at index 4 holds only for years 0 to 9999.
  const auto year_ok = [&] {
    const std::string text = copy.CreatedAt.Format();
    return text.size() >= 4 && text[0] >= '0' && text[0] <= '9' && text[4] == '-';
  };
  if (!year_ok()) return Fail("encode backup manifest: creation time is outside the years 0000 to 9999");
  ordered_json j;
  j["schema_version"] = copy.SchemaVersion;
  j["installation_id"] = copy.InstallationID;
  j["created_at"] = copy.CreatedAt.Format();
  j["source_revision"] = copy.SourceRevision;
  j["includes_secrets"] = copy.IncludesSecrets;
  j["compose_project"] = copy.ComposeProject;
  // Empty lists are written as null, and decoding null gives an empty list again, so both forms
  // round-trip.
  if (copy.Images.empty()) {
    j["images"] = nullptr;
  } else {
    ordered_json images = ordered_json::array();
    for (const ImageIdentity& image : copy.Images) {
      ordered_json item;
      item["service"] = image.Service;
      item["reference"] = image.Reference;
      // Optional fields are left out when empty, and Decoder leaves a missing key at its default,
      // so omission round-trips.
      if (!image.ID.empty()) item["id"] = image.ID;
      images.push_back(std::move(item));
    }
    j["images"] = std::move(images);
  }
  if (copy.Volumes.empty()) {
    j["volumes"] = nullptr;
  } else {
    ordered_json volumes = ordered_json::array();
    for (const VolumeMetadata& volume : copy.Volumes) {
      ordered_json item;
      item["logical_name"] = volume.LogicalName;
      item["name"] = volume.Name;
      item["driver"] = volume.Driver;
      if (!volume.Labels.empty()) {
        ordered_json labels = ordered_json::object();
        for (const auto& [key, value] : volume.Labels) labels[key] = value;
        item["labels"] = std::move(labels);
      }
      volumes.push_back(std::move(item));
    }
    j["volumes"] = std::move(volumes);
  }
  if (copy.Entries.empty()) {
    j["entries"] = nullptr;
  } else {
    ordered_json entries = ordered_json::array();
    for (const Entry& entry : copy.Entries) {
      ordered_json item;
      item["path"] = entry.Path;
      item["kind"] = entry.Kind;
      item["owner"] = entry.Owner;
      if (!entry.LogicalName.empty()) item["logical_name"] = entry.LogicalName;
      if (!entry.SourcePath.empty()) item["source_path"] = entry.SourcePath;
      item["sha256"] = entry.SHA256;
      item["size"] = entry.Size;
      if (entry.Mode != 0) item["mode"] = entry.Mode;
      item["archived"] = entry.Archived;
      if (entry.Sensitive) item["sensitive"] = true;
      entries.push_back(std::move(item));
    }
    j["entries"] = std::move(entries);
  }
  // Indents by two spaces, keeps non-ASCII text as UTF-8 and replaces invalid UTF-8 instead of
  // throwing; the web escapes and a final newline come after.
  std::string text = EscapeForWeb(j.dump(2, ' ', false, ordered_json::error_handler_t::replace));
  text += '\n';
  return text;
}

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  // The first value alone is decoded; only white space may follow it.
  std::size_t start = 0;
  while (start < bytes.size() && (bytes[start] == ' ' || bytes[start] == '\t' || bytes[start] == '\n' ||
                                  bytes[start] == '\r')) {
    ++start;
  }
  std::string_view first = bytes;
  std::string_view rest;
  // When no leading object is found but the text starts with null, only that literal is parsed;
  // otherwise the whole text goes to the parser, which reports the error.
  if (auto end = jsonutil::LeadingObjectEnd(bytes)) {
    first = bytes.substr(0, *end);
    rest = bytes.substr(*end);
  } else if (bytes.substr(start).starts_with("null")) {
    first = bytes.substr(0, start + 4);
    rest = bytes.substr(start + 4);
  }
  auto parsed = jsonutil::Parse(first);
  if (!parsed) return Fail(Errorf("decode backup manifest: %w", parsed.error()));
  Manifest manifest;
  if (!parsed->is_null()) {
    Decoder decoder;
    if (!decoder.ManifestRecord(*parsed, manifest)) {
      return Fail(Errorf("decode backup manifest: %w", *decoder.error));
    }
  }
  // Trailing data is checked only after the first value decodes, so a broken value reports its own
  // error first.
  if (!jsonutil::OnlyWhiteSpace(rest)) return Fail("backup manifest contains trailing data");
  // Decoded manifests get the same normalising and checks as manifests about to be encoded.
  if (auto st = manifest.Finalize(); !st) return Fail(st.error());
  return manifest;
}

base::Result<std::string> InstallationID(const config::Installation& installation) {
  // The ID is the name of the directory holding installation.Path, refused when it is empty, a dot
  // name or contains a separator.
  const std::string id = config::BaseName(config::DirName(installation.Path));
  if (id.empty() || id == "." || id == ".." || id.find_first_of("/\\") != std::string::npos) {
    return Fail("installation ID is invalid");
  }
  return id;
}

// Each byte becomes two lowercase hex digits, the high half first.
std::string FormatDigest(std::string_view raw_digest) {
  std::string out = "sha256:";
  for (char c : raw_digest) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace krv::backuparchive
