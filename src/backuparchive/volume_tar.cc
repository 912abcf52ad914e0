/*
 * Reads a volume tar stream entry by entry, accepting only the root, plain files and directories
 * whose member paths pass validation, and can rewrite it as a uniform GNU tar stream.
 * VolumeTarReader::State pulls bytes through the read callback, folds long-name, long-link and pax
 * records into the header after them, and remembers how much of the current entry's data and
 * padding is unread; ReadData serves that data and the next Next skips the rest. A failure is kept
 * and returned by every later call. VolumeTarRewriter drives its own reader and serves new
 * headers, data, padding and end blocks through Read.
 */
#include "backuparchive/volume_tar.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "backuparchive/manifest.h"
#include "base/format.h"

namespace krv::backuparchive {
namespace {

using base::Errorf;
using base::Fail;

constexpr std::size_t kBlock = 512;
// The longest name a GNU long-name record may carry (PATH_MAX), and the
// largest pax extended header read.
constexpr std::uint64_t kMaxLongName = 4096;
constexpr std::uint64_t kMaxPaxHeader = 64 * 1024;
// The largest values that fit in 11 and 7 octal digits, the digits a 12- or 8-byte field holds
// before its NUL.
constexpr std::uint64_t kMaxOctal11 = 077777777777ULL;
constexpr std::uint64_t kMaxOctal7 = 07777777ULL;
// The largest owner number a file can have: uid_t is 32 bits (busybox keeps
// only those), and its highest value means "unchanged" to chown.
constexpr std::uint64_t kMaxOwner = 0xFFFFFFFEULL;
constexpr char kGnuMagic[8] = {'u', 's', 't', 'a', 'r', ' ', ' ', '\0'};
constexpr char kPosixMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};

base::Error Malformed(std::string_view what) {
  return Errorf("read volume archive: %w", base::Error(std::string(what)));
}

// Zero bytes up to the next 512-byte boundary: 0 for 0 or 1024, 511 for 1, 12 for 500.
std::uint64_t Padding(std::uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// A text field: its bytes up to the first NUL.
std::string Field(const char* h, std::size_t offset, std::size_t width) {
  const char* start = h + offset;
  return std::string(start, static_cast<std::size_t>(std::find(start, start + width, '\0') - start));
}

// A numeric header field: octal digits (leading blanks, then blanks or NULs
// to its end), or GNU base-256 (leading byte 0x80, or 0xFF for a negative
// number where allowed).
std::optional<std::int64_t> Number(const char* h, std::size_t offset, std::size_t width, bool negative_ok) {
  const auto* f = reinterpret_cast<const unsigned char*>(h + offset);
  // Positive base-256: the other width - 1 bytes are a big-endian value, refused past 64 bits or
  // past int64. In an 8-byte field, 0x80, six zero bytes and 0x01 give 1.
  if (f[0] == 0x80) {
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < width; ++i) {
      if (value > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      value = (value << 8) | f[i];
    }
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  // Starting from all ones sign-extends the bytes; a top byte other than 0xFF about to be shifted
  // out means the value exceeds 64 bits, and a result that is not negative is refused.
  if (f[0] == 0xFF) {
    if (!negative_ok) return std::nullopt;
    std::uint64_t value = ~0ULL;
    for (std::size_t i = 1; i < width; ++i) {
      if ((value >> 56) != 0xFF) return std::nullopt;
      value = (value << 8) | f[i];
    }
    const auto signed_value = static_cast<std::int64_t>(value);
    if (signed_value >= 0) return std::nullopt;
    return signed_value;
  }
  // Octal: "0000644" then a NUL gives 420, and an all-NUL or all-blank field gives 0; any other
  // byte after the digits is refused.
  std::size_t i = 0;
  while (i < width && f[i] == ' ') ++i;
  std::uint64_t value = 0;
  for (; i < width && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 3)) return std::nullopt;
    value = (value << 3) | static_cast<std::uint64_t>(f[i] - '0');
  }
  for (; i < width; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

// Every byte is summed as unsigned with the eight checksum bytes counted as spaces, as Header
// below computes it.
bool ChecksumValid(const char* h) {
  auto stored = Number(h, 148, 8, false);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    sum += (i >= 148 && i < 156) ? static_cast<unsigned char>(' ') : static_cast<unsigned char>(h[i]);
  }
  return sum == static_cast<std::uint64_t>(*stored);
}

bool AllZero(const char* data, std::size_t length) {
  return std::all_of(data, data + length, [](char c) { return c == '\0'; });
}

std::optional<std::uint64_t> Decimal(std::string_view text) {
  // At most 18 digits keep the value below 10^18, so it cannot overflow; signs and other
  // characters are refused.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// What a pax extended header may say about the entry after it.
struct PaxOverrides {
  std::optional<std::uint64_t> uid;
  std::optional<std::uint64_t> gid;
  std::optional<std::int64_t> mtime;
  bool link = false;
};

// Records that only describe (times, owner names, comments) are accepted;
// owner numbers and the modification time apply to the entry; a link path
// makes the entry a link; anything else (path, size, sparse maps, unknown
// keys) is refused.
base::Status ParsePax(std::string_view text, PaxOverrides& out) {
  while (!text.empty()) {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos) return Fail(Malformed("pax extended header is invalid"));
    auto length = Decimal(text.substr(0, space));
    // The length counts the whole record, its digits and final newline: in "12 uid=1000\n" the
    // space is at 2 and the record becomes "uid=1000". A length that leaves nothing after the
    // space, runs past the text or does not end on a newline is refused.
    if (!length || *length <= space + 1 || *length > text.size() || text[*length - 1] != '\n') {
      return Fail(Malformed("pax extended header is invalid"));
    }
    const std::string_view record = text.substr(space + 1, *length - space - 2);
    text.remove_prefix(*length);
    const std::size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return Fail(Malformed("pax extended header is invalid"));
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "uid" || key == "gid") {
      auto number = Decimal(value);
      if (!number || *number >= (1ULL << 56)) return Fail(Malformed("pax extended header is invalid"));
      (key == "uid" ? out.uid : out.gid) = *number;
    } else if (key == "mtime") {
      // Whole seconds before any fraction are kept, with a leading minus allowed: "-12.5" gives
      // -12.
      std::string_view digits = value.substr(0, value.find('.'));
      const bool negative = digits.starts_with('-');
      if (negative) digits.remove_prefix(1);
      auto number = Decimal(digits);
      if (!number) return Fail(Malformed("pax extended header is invalid"));
      out.mtime = negative ? -static_cast<std::int64_t>(*number) : static_cast<std::int64_t>(*number);
    } else if (key == "linkpath") {
      out.link = true;
    } else if (key != "atime" && key != "ctime" && key != "uname" && key != "gname" && key != "comment" &&
               key != "charset" && key != "hdrcharset") {
      return Fail(Errorf("volume archive contains an unsupported extended header record %q", std::string(key)));
    }
  }
  return {};
}

}  // namespace

struct VolumeTarReader::State {
  StreamReadFunc read;
  std::uint64_t data_left = 0;
  std::uint64_t pad_left = 0;
  bool ended = false;
  std::optional<base::Error> failed;

  // Reads up to length bytes; fewer only at the end of the stream.
  base::Result<std::size_t> ReadUpTo(char* out, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
      auto n = read(std::span<char>(out + done, length - done));
      if (!n) return Fail(Errorf("read volume archive: %w", n.error()));
      if (*n == 0) break;
      done += *n;
    }
    return done;
  }

  base::Status ReadExactly(char* out, std::size_t length) {
    auto n = ReadUpTo(out, length);
    if (!n) return Fail(n.error());
    if (*n != length) return Fail(Malformed("tar stream is truncated"));
    return {};
  }

  base::Status Skip(std::uint64_t length) {
    std::array<char, 16 * 1024> scratch;
    while (length > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
      if (auto st = ReadExactly(scratch.data(), want); !st) return st;
      length -= want;
    }
    return {};
  }

  // The data of an extension record (long name, pax header) with its padding.
  base::Result<std::string> Record(std::uint64_t size, std::uint64_t limit) {
    // An empty or oversized record is refused before its buffer is allocated, so a declared size
    // cannot force a large allocation.
    if (size == 0 || size > limit) return Fail(Malformed("tar extension record is invalid"));
    std::string data(static_cast<std::size_t>(size), '\0');
    if (auto st = ReadExactly(data.data(), data.size()); !st) return Fail(st.error());
    if (auto st = Skip(Padding(size)); !st) return Fail(st.error());
    return data;
  }

  // After the first zero block: nothing but zero bytes up to the end.
  base::Status End() {
    std::array<char, 16 * 1024> scratch;
    for (;;) {
      auto n = ReadUpTo(scratch.data(), scratch.size());
      if (!n) return Fail(n.error());
      if (!AllZero(scratch.data(), *n)) return Fail(Malformed("volume archive contains data after its end marker"));
      // ReadUpTo fills the buffer unless the stream ended, so a short read that was all zeros is
      // the clean end.
      if (*n < scratch.size()) return {};
    }
  }

  base::Result<std::optional<VolumeTarEntry>> Next() {
    // The previous entry's unread data and padding are skipped here, so a caller need not read all
    // of it.
    if (auto st = Skip(data_left + pad_left); !st) return Fail(st.error());
    data_left = pad_left = 0;
    std::optional<std::string> long_name;
    std::optional<PaxOverrides> pax;
    bool link_record = false;
    // Extension records loop back and apply to the next ordinary header; at most one long name and
    // one pax header may precede it, and a zero block while any is pending is refused.
    for (;;) {
      char h[kBlock];
      auto got = ReadUpTo(h, kBlock);
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail(Malformed("tar stream ends without its end marker"));
      if (*got != kBlock) return Fail(Malformed("tar stream is truncated"));
      if (AllZero(h, kBlock)) {
        if (long_name || pax || link_record) return Fail(Malformed("tar extension record has no entry"));
        if (auto st = End(); !st) return Fail(st.error());
        ended = true;
        return std::optional<VolumeTarEntry>();
      }
      if (!ChecksumValid(h)) return Fail(Malformed("tar header checksum is invalid"));
      const bool gnu = std::memcmp(h + 257, kGnuMagic, 8) == 0;
      if (!gnu && std::memcmp(h + 257, kPosixMagic, 8) != 0) {
        return Fail(Malformed("tar header format is unsupported"));
      }
      auto size = Number(h, 124, 12, false);
      if (!size) return Fail(Malformed("tar header is invalid"));
      const auto length = static_cast<std::uint64_t>(*size);
      const char type = h[156];
      if (type == 'L') {
        if (long_name) return Fail(Malformed("tar extension record is invalid"));
        auto data = Record(length, kMaxLongName);
        if (!data) return Fail(data.error());
        long_name = data->substr(0, data->find('\0'));
        continue;
      }
      if (type == 'x') {
        if (pax) return Fail(Malformed("tar extension record is invalid"));
        auto data = Record(length, kMaxPaxHeader);
        if (!data) return Fail(data.error());
        pax.emplace();
        if (auto st = ParsePax(*data, *pax); !st) return Fail(st.error());
        continue;
      }
      if (type == 'K') {
        // A long link name: whatever follows is a link.
        auto data = Record(length, kMaxLongName);
        if (!data) return Fail(data.error());
        link_record = true;
        continue;
      }

      // A long name replaces the name field; a POSIX header joins its prefix field, so prefix
      // "a/b" and name "c" give "a/b/c". GNU headers have no prefix field.
      std::string name = long_name ? *long_name : Field(h, 0, 100);
      if (!long_name && !gnu) {
        const std::string prefix = Field(h, 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      if (!name.empty() && name.back() == '/') name.pop_back();
      // Room for the "./" and "/" the rewritten stream adds.
      if (name.size() > kMaxLongName - 4) return Fail(Malformed("tar entry name is too long"));
      // Any sign of a link counts: a long-link record, a pax link path, a non-empty link name
      // field or a link type.
      const bool has_link = link_record || (pax && pax->link) || h[157] != '\0' || type == '1' || type == '2';
      // The root "." must be a plain directory; other names drop one leading "./" and must pass
      // path validation before their type is checked, leaving only regular files ('0' or NUL) and
      // directories.
      if (name == ".") {
        if (type != '5') return Fail("volume archive root marker is not a directory");
        if (has_link) return Fail(Errorf("volume archive contains a link entry %q", name));
      } else {
        if (name.starts_with("./")) name.erase(0, 2);
        auto checked = validateArchiveMemberPath(name);
        if (!checked) return Fail(Errorf("volume archive path is unsafe: %w", checked.error()));
        if (has_link) return Fail(Errorf("volume archive contains a link entry %q", name));
        if (type == '3' || type == '4' || type == '6') {
          return Fail(Errorf("volume archive contains a special entry %q", name));
        }
        if (type != '0' && type != '\0' && type != '5') {
          return Fail(Errorf("volume archive contains an unsupported entry %q", name));
        }
      }
      auto mode = Number(h, 100, 8, false);
      auto uid = Number(h, 108, 8, false);
      auto gid = Number(h, 116, 8, false);
      auto mtime = Number(h, 136, 12, true);
      if (!mode || !uid || !gid || !mtime || (type == '5' && length != 0)) {
        return Fail(Malformed("tar header is invalid"));
      }
      VolumeTarEntry entry;
      entry.Name = std::move(name);
      entry.Directory = type == '5';
      // Only permission, setuid, setgid and sticky bits are kept.
      entry.Mode = static_cast<std::uint32_t>(*mode & 07777);
      // Pax values replace the header's owner numbers and time, and the owner bound applies to
      // whichever was chosen.
      entry.Uid = pax && pax->uid ? *pax->uid : static_cast<std::uint64_t>(*uid);
      entry.Gid = pax && pax->gid ? *pax->gid : static_cast<std::uint64_t>(*gid);
      entry.ModifiedAt = pax && pax->mtime ? *pax->mtime : *mtime;
      if (entry.Uid > kMaxOwner || entry.Gid > kMaxOwner) return Fail(Malformed("tar entry owner is out of range"));
      entry.Size = length;
      data_left = length;
      pad_left = Padding(length);
      return std::optional<VolumeTarEntry>(std::move(entry));
    }
  }
};

VolumeTarReader::VolumeTarReader(StreamReadFunc read) : state_(std::make_unique<State>()) {
  state_->read = std::move(read);
}
VolumeTarReader::~VolumeTarReader() = default;
VolumeTarReader::VolumeTarReader(VolumeTarReader&&) noexcept = default;
VolumeTarReader& VolumeTarReader::operator=(VolumeTarReader&&) noexcept = default;

base::Result<std::optional<VolumeTarEntry>> VolumeTarReader::Next() {
  if (state_->failed) return Fail(*state_->failed);
  if (state_->ended) return std::optional<VolumeTarEntry>();
  auto next = state_->Next();
  if (!next) state_->failed = next.error();
  return next;
}

base::Result<std::size_t> VolumeTarReader::ReadData(std::span<char> buffer) {
  if (state_->failed) return Fail(*state_->failed);
  // At most what remains of the current entry; zero once it is consumed or for an entry without
  // data.
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), state_->data_left));
  if (want == 0) return std::size_t{0};
  if (auto st = state_->ReadExactly(buffer.data(), want); !st) {
    state_->failed = st.error();
    return Fail(st.error());
  }
  state_->data_left -= want;
  return want;
}

base::Result<std::vector<VolumeTarEntry>> ListVolumeTar(const StreamReadFunc& read) {
  VolumeTarReader reader(read);
  std::vector<VolumeTarEntry> entries;
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (!*next) return entries;
    entries.push_back(std::move(**next));
  }
}

base::Status CheckVolumeTar(const StreamReadFunc& read) {
  VolumeTarReader reader(read);
  for (;;) {
    auto next = reader.Next();
    if (!next) return Fail(next.error());
    if (!*next) return {};
  }
}

// ---- Rewriting

namespace {

// Width - 1 zero-padded digits and a NUL: width 8 and 0644 give "0000644" and a NUL.
void PutOctal(char* field, std::size_t width, std::uint64_t value) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
}

// Octal when it fits in width - 1 digits, else GNU base-256 (two's complement).
void PutNumber(char* field, std::size_t width, std::int64_t value) {
  // A uid of 3000000 exceeds 07777777 (2097151) and goes base-256: bytes fill from the end as
  // big-endian two's complement, shifting in ones for negative values, then the first byte becomes
  // 0x80 or 0xFF.
  const std::uint64_t octal_max = width == 8 ? kMaxOctal7 : kMaxOctal11;
  if (value >= 0 && static_cast<std::uint64_t>(value) <= octal_max) {
    PutOctal(field, width, static_cast<std::uint64_t>(value));
    return;
  }
  auto bits = static_cast<std::uint64_t>(value);
  for (std::size_t i = width; i-- > 0;) {
    field[i] = static_cast<char>(bits & 0xFF);
    bits = value < 0 ? (bits >> 8) | 0xFF00000000000000ULL : bits >> 8;
  }
  field[0] = static_cast<char>(value < 0 ? 0xFF : 0x80);
}

std::string Header(std::string_view name, char type, std::uint32_t mode, std::uint64_t uid, std::uint64_t gid,
                   std::int64_t mtime, std::uint64_t size) {
  std::string block(kBlock, '\0');
  char* h = block.data();
  // The name is cut to 100 bytes, so Begin precedes longer names with a long-name record.
  std::memcpy(h, name.data(), std::min<std::size_t>(name.size(), 100));
  PutOctal(h + 100, 8, mode & 07777);
  PutNumber(h + 108, 8, static_cast<std::int64_t>(uid));
  PutNumber(h + 116, 8, static_cast<std::int64_t>(gid));
  PutNumber(h + 124, 12, static_cast<std::int64_t>(size));
  PutNumber(h + 136, 12, mtime);
  h[156] = type;
  std::memcpy(h + 257, kGnuMagic, 8);
  // The sum is taken with the field as spaces and stored as six digits, a NUL and a space, a form
  // ChecksumValid accepts.
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (char c : block) sum += static_cast<unsigned char>(c);
  std::snprintf(h + 148, 7, "%06o", sum);
  h[154] = '\0';
  h[155] = ' ';
  return block;
}

}  // namespace

// pending holds bytes queued for output (headers, a long-name record, padding or the end blocks)
// and pending_at how many have gone out; in_data is set while the entry's data streams.
struct VolumeTarRewriter::State {
  VolumeTarReader reader;
  std::string pending;
  std::size_t pending_at = 0;
  std::uint64_t data_left = 0;
  std::uint64_t pad = 0;
  bool in_data = false;
  bool done = false;

  explicit State(StreamReadFunc read) : reader(std::move(read)) {}

  void Begin(const VolumeTarEntry& e) {
    std::string name = e.Name == "." ? std::string("./") : "./" + e.Name + (e.Directory ? "/" : "");
    pending.clear();
    pending_at = 0;
    // A name past the header's 100 bytes first goes out as an 'L' record of the name and a NUL: a
    // 150-byte name gives size 151 and 361 padding bytes.
    if (name.size() > 100) {
      pending += Header("././@LongLink", 'L', 0, 0, 0, 0, name.size() + 1);
      pending += name;
      pending += '\0';
      pending.append(static_cast<std::size_t>(Padding(name.size() + 1)), '\0');
    }
    pending += Header(name, e.Directory ? '5' : '0', e.Mode, e.Uid, e.Gid, e.ModifiedAt, e.Size);
    data_left = e.Size;
    pad = Padding(e.Size);
    in_data = !e.Directory;
  }
};

VolumeTarRewriter::VolumeTarRewriter(StreamReadFunc read) : state_(std::make_unique<State>(std::move(read))) {}
VolumeTarRewriter::~VolumeTarRewriter() = default;
VolumeTarRewriter::VolumeTarRewriter(VolumeTarRewriter&&) noexcept = default;
VolumeTarRewriter& VolumeTarRewriter::operator=(VolumeTarRewriter&&) noexcept = default;

base::Result<std::size_t> VolumeTarRewriter::Read(std::span<char> buffer) {
  State& s = *state_;
  std::size_t produced = 0;
  // Pending bytes drain first, then the entry's data is read straight into the buffer, then its
  // padding is queued, then the next entry is fetched. A short count comes back only once the
  // final zero blocks are out, and 0 after that.
  while (produced < buffer.size()) {
    if (s.pending_at < s.pending.size()) {
      const std::size_t n = std::min(buffer.size() - produced, s.pending.size() - s.pending_at);
      std::memcpy(buffer.data() + produced, s.pending.data() + s.pending_at, n);
      s.pending_at += n;
      produced += n;
      continue;
    }
    if (s.in_data) {
      if (s.data_left > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - produced, s.data_left));
        auto n = s.reader.ReadData(buffer.subspan(produced, want));
        if (!n) return Fail(n.error());
        if (*n == 0) return Fail(Malformed("tar stream is truncated"));
        s.data_left -= *n;
        produced += *n;
        continue;
      }
      s.pending.assign(static_cast<std::size_t>(s.pad), '\0');
      s.pending_at = 0;
      s.in_data = false;
      continue;
    }
    if (s.done) break;
    auto next = s.reader.Next();
    if (!next) return Fail(next.error());
    if (!*next) {
      // Two zero blocks close the rewritten stream.
      s.pending.assign(2 * kBlock, '\0');
      s.pending_at = 0;
      s.done = true;
      continue;
    }
    s.Begin(**next);
  }
  return produced;
}

}  // namespace krv::backuparchive
