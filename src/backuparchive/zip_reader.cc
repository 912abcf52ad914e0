/*
 * Reads ZIP archives through a file descriptor using pread. ReadEnd finds the classic end record
 * in the file's last 64 KiB plus 22 bytes and, when any of its fields is saturated, follows the
 * ZIP64 locator to the ZIP64 end record. ZipReader::Open then walks the central directory record
 * by record into ZipMember entries, checks every local header and that member spans do not
 * overlap, and keeps each member's data offset. OpenMember builds a StoredOrDeflated reader, which
 * streams stored or inflated bytes and checks size and CRC-32 at the end, and wraps it in a
 * ReadAhead thread for members of 1 MiB or more.
 */
#include "backuparchive/zip_reader.h"

#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "zip/format.h"

namespace krv::backuparchive {
namespace {

using base::Fail;

constexpr std::uint64_t kEndLen = 22;
constexpr std::uint64_t kZip64LocatorLen = 20;
// Fixed part of the ZIP64 end record; its size field at offset 4 counts the 44 bytes after the
// first 12.
constexpr std::uint64_t kZip64EndMinLen = 56;
constexpr std::uint64_t kCentralLen = 46;
constexpr std::uint64_t kLocalLen = 30;
// The classic record is 22 bytes plus a comment of at most 65535 bytes, so it must start within
// this many bytes of the end of the file.
constexpr std::uint64_t kMaxEndSearch = kEndLen + 65535;
// Longer member names cannot be restored (PATH_MAX) and are refused.
constexpr std::size_t kMaxMemberName = 4096;

// Little-endian decoders; p must point at 2, 4 or 8 readable bytes.
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const unsigned char* p) {
  return static_cast<std::uint64_t>(U32(p)) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}

base::Error Invalid() { return base::Error("zip: not a valid zip file"); }
base::Error NameMismatch() { return base::Error("zip: a local header names its member differently"); }

// Reads exactly length bytes at offset, retrying on EINTR and on short reads; reaching end of file
// first is an error, and length 0 reads nothing.
base::Status ReadAt(int fd, std::uint64_t offset, unsigned char* buffer, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, buffer + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(base::Error(std::string(std::strerror(errno))));
    }
    if (n == 0) return Fail("unexpected end of file");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct EndRecord {
  std::uint64_t position = 0;  // of the classic end record
  // Equals position for a classic archive and the ZIP64 record's offset otherwise, since the
  // directory must end right before whichever record follows it.
  std::uint64_t directory_end = 0;  // where the central directory must end
  std::uint64_t count = 0;
  std::uint64_t directory_size = 0;
  std::uint64_t directory_offset = 0;
  bool zip64 = false;
};

base::Error DirectoryError(std::string_view what) {
  return base::Error(base::Sprintf("read backup archive directory: %s", what));
}

// Finds and reads the end records. The classic record must end exactly at
// the end of the file (its comment included).
base::Result<EndRecord> ReadEnd(int fd, std::uint64_t size) {
  if (size < kEndLen) return Fail(DirectoryError("archive is too small"));
  // Example: a 100-byte file reads all 100 bytes; a 1 MiB file reads only its last 65557.
  const std::uint64_t tail_len = std::min(size, kMaxEndSearch);
  std::string tail(tail_len, '\0');
  auto* t = reinterpret_cast<unsigned char*>(tail.data());
  if (auto st = ReadAt(fd, size - tail_len, t, tail_len); !st) {
    return Fail(base::Errorf("read backup archive directory: %w", st.error()));
  }
  std::optional<std::uint64_t> found;
  // Scanning backwards from the last position with room for 22 bytes, the first hit is the one
  // nearest the end whose comment length (offset 20) makes it end exactly at the file's end.
  // Example: tail_len 30 tries i = 8 first and stops after 0.
  for (std::uint64_t i = tail_len - kEndLen + 1; i-- > 0;) {
    if (U32(t + i) == zip::kEndSignature && i + kEndLen + U16(t + i + 20) == tail_len) {
      found = i;
      break;
    }
  }
  if (!found) return Fail(DirectoryError("end record is missing"));
  const unsigned char* e = t + *found;
  EndRecord end;
  // Converts the index in tail into a file offset.
  end.position = size - tail_len + *found;
  end.directory_end = end.position;
  const std::uint16_t disk = U16(e + 4);
  const std::uint16_t directory_disk = U16(e + 6);
  const std::uint16_t disk_count = U16(e + 8);
  end.count = U16(e + 10);
  end.directory_size = U32(e + 12);
  end.directory_offset = U32(e + 16);
  // A field at its all-ones value means the real value lives in the ZIP64 record; otherwise the
  // classic record is final.
  if (end.count != 0xFFFF && end.directory_size != 0xFFFFFFFF && end.directory_offset != 0xFFFFFFFF) {
    // The value read as disk_count must equal the total count, as it does for an archive on a
    // single disk.
    if (disk != 0 || directory_disk != 0 || disk_count != end.count) {
      return Fail(DirectoryError("multi-disk archives are not supported"));
    }
    return end;
  }
  end.zip64 = true;
  // The 20-byte locator sits immediately before the classic record.
  if (end.position < kZip64LocatorLen) return Fail(DirectoryError("ZIP64 locator is missing"));
  unsigned char locator[kZip64LocatorLen];
  if (auto st = ReadAt(fd, end.position - kZip64LocatorLen, locator, sizeof locator); !st) {
    return Fail(base::Errorf("read backup archive directory: %w", st.error()));
  }
  if (U32(locator) != zip::kZip64LocatorSignature) return Fail(DirectoryError("ZIP64 locator is invalid"));
  const std::uint64_t record_at = U64(locator + 8);
  const std::uint64_t locator_at = end.position - kZip64LocatorLen;
  if (U32(locator + 4) != 0 || U32(locator + 16) > 1) {
    return Fail(DirectoryError("multi-disk archives are not supported"));
  }
  // The record must start before the locator with room for its 56 fixed bytes; testing record_at >
  // locator_at first keeps the subtraction from wrapping.
  if (record_at > locator_at || locator_at - record_at < kZip64EndMinLen) {
    return Fail(DirectoryError("ZIP64 record is invalid"));
  }
  unsigned char record[kZip64EndMinLen];
  if (auto st = ReadAt(fd, record_at, record, sizeof record); !st) {
    return Fail(base::Errorf("read backup archive directory: %w", st.error()));
  }
  const std::uint64_t record_size = U64(record + 4);
  // record_size excludes the first 12 bytes, so it must cover the 44 fixed bytes and end by the
  // locator; locator_at - record_at is at least 56 here, so subtracting 12 cannot wrap.
  if (U32(record) != zip::kZip64EndSignature || record_size < 44 || record_size > locator_at - record_at - 12) {
    return Fail(DirectoryError("ZIP64 record is invalid"));
  }
  // Both disk numbers must be 0 and the entries on this disk must equal the total.
  if (U32(record + 16) != 0 || U32(record + 20) != 0 || U64(record + 24) != U64(record + 32)) {
    return Fail(DirectoryError("multi-disk archives are not supported"));
  }
  end.count = U64(record + 32);
  end.directory_size = U64(record + 40);
  end.directory_offset = U64(record + 48);
  end.directory_end = record_at;
  return end;
}

// The mode bits and kind of a central directory record, read the way the
// common ZIP tools write them.
void DecodeMode(std::uint16_t version_made_by, std::uint32_t external, ZipMember& m) {
  // The high byte of the version made by names the creating system; for any other system Mode
  // stays 0 and only a trailing slash can mark a directory.
  switch (version_made_by >> 8) {
    case 3:   // Unix
    case 19: {  // macOS
      // Unix creators keep st_mode in the upper 16 bits of the external attributes; only the bits
      // 0777 are kept, so setuid, setgid and sticky are dropped.
      const std::uint32_t unix_mode = external >> 16;
      m.Mode = unix_mode & 0777;
      const std::uint32_t type = unix_mode & S_IFMT;
      m.IsDirectory = type == S_IFDIR;
      m.IsSymlink = type == S_IFLNK;
      break;
    }
    case 0:    // MS-DOS
    case 11:   // NTFS
    case 14:   // VFAT
      // Bit 0x10 is the DOS directory attribute and bit 0x01 read-only: a read-only file gets
      // 0444, others 0666.
      if (external & 0x10) {
        m.IsDirectory = true;
        m.Mode = 0777;
      } else {
        m.Mode = (external & 0x01) ? 0444 : 0666;
      }
      break;
    default:
      break;
  }
  if (!m.Name.empty() && m.Name.back() == '/') m.IsDirectory = true;
}

// Streams one member from its data offset: Method 0 copies CompressedSize bytes, Method 8 feeds
// them through raw inflate. Read counts the output and runs a CRC-32 over it, comparing both with
// the directory when a read returns 0; any error is stored and returned again by every later call.
class StoredOrDeflated final : public MemberReader {
 public:
  StoredOrDeflated(int fd, const ZipMember& member, std::uint64_t data_offset)
      : fd_(fd), member_(member), offset_(data_offset), remaining_(member.CompressedSize) {}
  ~StoredOrDeflated() override {
    if (inflating_) inflateEnd(&stream_);
  }

  // Must run before Read for a Deflate member; negative window bits select raw deflate without a
  // zlib header. Stored members need no setup.
  base::Status Init() {
    if (member_.Method == 8) {
      std::memset(&stream_, 0, sizeof stream_);
      if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return Fail("zip: inflater is unavailable");
      inflating_ = true;
      input_.resize(64 * 1024);
    }
    return {};
  }

  base::Result<std::size_t> Read(std::span<char> buffer) override {
    // A failure sticks, so a caller cannot read on past damage.
    if (failed_) return Fail(*failed_);
    if (done_ || buffer.empty()) return std::size_t{0};
    auto n = member_.Method == 8 ? Inflate(buffer) : Stored(buffer);
    if (!n) {
      failed_ = n.error();
      return n;
    }
    produced_ += *n;
    crc_ = libdeflate_crc32(crc_, buffer.data(), *n);
    // Checked on every read, so output beyond the declared size fails as soon as it passes it, not
    // at the end.
    if (produced_ > member_.UncompressedSize) return Stick(Invalid());
    // A zero return is the only point where size and CRC are compared. Example: 10 declared bytes
    // that arrive as 6 and then 0 fail with unexpected EOF.
    if (*n == 0) {
      done_ = true;
      if (produced_ != member_.UncompressedSize) return Stick(base::Error("unexpected EOF"));
      if (crc_ != member_.CRC32) return Stick(base::Error("zip: checksum error"));
    }
    return n;
  }

 private:
  base::Result<std::size_t> Stick(base::Error e) {
    failed_ = e;
    return Fail(std::move(e));
  }

  base::Result<std::size_t> Stored(std::span<char> buffer) {
    // Bounds each read by the compressed bytes left; once they are consumed this returns 0, which
    // ends the member.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_));
    if (want == 0) return std::size_t{0};
    if (auto st = ReadAt(fd_, offset_, reinterpret_cast<unsigned char*>(buffer.data()), want); !st) {
      return Fail(st.error());
    }
    offset_ += want;
    remaining_ -= want;
    return want;
  }

  base::Result<std::size_t> Inflate(std::span<char> buffer) {
    if (stream_end_) {
      return std::size_t{0};
    }
    stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    // avail_out is a 32-bit uInt, so one call fills at most 1 GiB.
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
    // Keeps going until inflate writes at least one byte, the stream ends or an error returns,
    // refilling input from the file in 64 KiB pieces whenever it runs dry.
    while (stream_.avail_out == static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30))) {
      if (stream_.avail_in == 0 && remaining_ > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), remaining_));
        if (auto st = ReadAt(fd_, offset_, input_.data(), want); !st) return Fail(st.error());
        offset_ += want;
        remaining_ -= want;
        stream_.next_in = input_.data();
        stream_.avail_in = static_cast<uInt>(want);
      }
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
        // A stream that ends before its declared compressed size hides bytes.
        if (stream_.avail_in != 0 || remaining_ != 0) return Fail(Invalid());
        break;
      }
      // Z_BUF_ERROR with nothing left to read means the compressed data stopped before the
      // stream's end; with input left the loop simply refills and retries.
      if (rc == Z_BUF_ERROR && stream_.avail_in == 0 && remaining_ == 0) {
        return Fail(base::Error("unexpected EOF"));
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return Fail(base::Error("flate: corrupt input"));
    }
    // Bytes written by this call: the capped output size minus what inflate left unused.
    return static_cast<std::size_t>(std::min<std::size_t>(buffer.size(), 1u << 30) - stream_.avail_out);
  }

  int fd_;
  ZipMember member_;
  // offset_ is the next file offset to read; remaining_ counts compressed bytes not yet read.
  std::uint64_t offset_;
  std::uint64_t remaining_;
  z_stream stream_{};
  bool inflating_ = false;
  bool stream_end_ = false;
  std::vector<unsigned char> input_;
  // Output bytes so far and their running CRC-32, seeded with 0 as libdeflate_crc32 expects.
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  std::optional<base::Error> failed_;
};

// Reads a member on a thread of its own, a few chunks ahead of the caller:
// inflating and the CRC-32 run on one core while the caller hashes and
// parses what it gets on another. Memory stays at kAheadChunks chunks.
class ReadAhead final : public MemberReader {
 public:
  explicit ReadAhead(std::unique_ptr<MemberReader> inner) : inner_(std::move(inner)) {}
  // Sets stop_ under the lock and wakes a producer waiting for room, then joins, so inner_ is not
  // used after destruction; a producer inside inner_->Read first finishes that read.
  ~ReadAhead() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    room_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // False when no thread could be started; the caller then reads directly.
  bool Start() {
    try {
      // The thread captures this, so the object must not move after Start; OpenMember keeps it in
      // a unique_ptr.
      thread_ = std::thread([this] { produce(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  base::Result<std::size_t> Read(std::span<char> buffer) override {
    if (buffer.empty()) return std::size_t{0};
    // Refills only when the current chunk is used up; taken_ counts the bytes already handed out
    // from it.
    if (current_.data.size() == taken_) {
      std::unique_lock lock(mu_);
      // The producer always ends with an empty chunk or an error chunk, so this wait ends even for
      // an empty member.
      ready_cv_.wait(lock, [&] { return !chunks_.empty(); });
      // The end and an error stay at the front: every later call sees them.
      const Chunk& front = chunks_.front();
      if (front.error) return Fail(*front.error);
      if (front.data.empty()) return std::size_t{0};
      current_ = std::move(chunks_.front());
      chunks_.pop_front();
      lock.unlock();
      // Frees a slot for the producer, which waits while four chunks are queued.
      room_cv_.notify_one();
      taken_ = 0;
    }
    // Example: a 256 KiB chunk read with a 100000-byte buffer gives 100000, 100000, then 62144.
    const std::size_t n = std::min(buffer.size(), current_.data.size() - taken_);
    std::memcpy(buffer.data(), current_.data.data() + taken_, n);
    taken_ += n;
    return n;
  }

 private:
  static constexpr std::size_t kChunk = 256 * 1024;
  // Memory held is at most these four queued chunks, the one being consumed and the one being
  // filled.
  static constexpr std::size_t kAheadChunks = 4;

  struct Chunk {
    std::vector<char> data;  // empty: the end
    std::optional<base::Error> error;
  };

  // Fills 256 KiB chunks from the inner reader until it fails or returns 0; a short chunk is the
  // last one.
  void produce() {
    for (;;) {
      Chunk chunk;
      chunk.data.resize(kChunk);
      std::size_t filled = 0;
      while (filled < kChunk) {
        auto n = inner_->Read(std::span<char>(chunk.data).subspan(filled));
        if (!n) {
          chunk.error = n.error();
          break;
        }
        if (*n == 0) break;
        filled += *n;
      }
      // Example: a 600 KiB member gives two full chunks, an 88 KiB last chunk and then an empty
      // end chunk.
      const bool last = chunk.error || filled < kChunk;
      chunk.data.resize(filled);
      std::vector<Chunk> out;
      if (chunk.error && filled > 0) {
        // The bytes before an error are delivered first.
        Chunk error{{}, chunk.error};
        chunk.error.reset();
        out.push_back(std::move(chunk));
        out.push_back(std::move(error));
      } else {
        out.push_back(std::move(chunk));
        // An empty last chunk already marks the end, so no second marker is added.
        if (last && !out.back().data.empty()) out.push_back(Chunk{});
      }
      for (Chunk& c : out) {
        std::unique_lock lock(mu_);
        // Waits for room; stop_ from the destructor ends the thread without queuing anything more.
        room_cv_.wait(lock, [&] { return stop_ || chunks_.size() < kAheadChunks; });
        if (stop_) return;
        chunks_.push_back(std::move(c));
        lock.unlock();
        ready_cv_.notify_one();
      }
      if (last) return;
    }
  }

  std::unique_ptr<MemberReader> inner_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::condition_variable room_cv_;
  std::deque<Chunk> chunks_;
  bool stop_ = false;
  // current_ and taken_ belong to the consumer alone and are used outside the lock.
  Chunk current_;
  std::size_t taken_ = 0;
};

// Members smaller than this are read directly: a thread is not worth it.
constexpr std::uint64_t kReadAheadFrom = 1 << 20;

}  // namespace

// Reads only the end records, so it can succeed on an archive whose directory Open would refuse.
base::Result<std::uint64_t> CountZipMembers(int fd, std::uint64_t size) {
  auto end = ReadEnd(fd, size);
  if (!end) return Fail(end.error());
  return end->count;
}

base::Result<ZipReader> ZipReader::Open(int fd, std::uint64_t size, std::uint64_t max_members) {
  auto end = ReadEnd(fd, size);
  if (!end) return Fail(end.error());
  // The declared count is refused before any record is read, which bounds memory by max_members
  // names.
  if (end->count > max_members) return Fail("backup archive exceeds the configured member limit");
  // The directory must fill exactly the bytes from its offset to directory_end, leaving nothing
  // between it and the end records.
  if (end->directory_offset > end->directory_end ||
      end->directory_end - end->directory_offset != end->directory_size) {
    return Fail(Invalid());
  }

  // The directory is read record by record: comments are never read, and
  // only names (bounded) stay in memory, so memory does not grow with the
  // size of the directory.
  ZipReader reader;
  reader.fd_ = fd;
  reader.size_ = size;
  const std::uint64_t directory_end = end->directory_end;
  std::uint64_t pos = end->directory_offset;
  unsigned char h[kCentralLen];
  std::vector<unsigned char> extra;
  while (pos < directory_end) {
    // A record beyond the declared count is invalid even if bytes remain.
    if (reader.members_.size() >= end->count) return Fail(Invalid());
    if (directory_end - pos < kCentralLen) return Fail(Invalid());
    if (auto st = ReadAt(fd, pos, h, kCentralLen); !st) return Fail(st.error());
    if (U32(h) != zip::kCentralHeaderSignature) return Fail(Invalid());
    const std::size_t name_len = U16(h + 28);
    const std::size_t extra_len = U16(h + 30);
    const std::size_t comment_len = U16(h + 32);
    // directory_end - pos is at least 46 here, so the subtraction cannot wrap; name, extra and
    // comment must all fit before directory_end.
    if (directory_end - pos - kCentralLen < name_len + extra_len + comment_len) return Fail(Invalid());
    if (name_len > kMaxMemberName) return Fail("zip: member name is too long");
    ZipMember m;
    m.Flags = U16(h + 8);
    m.Method = U16(h + 10);
    m.CRC32 = U32(h + 16);
    // 0xFFFFFFFF in any of these three 32-bit fields means the ZIP64 extra field carries the
    // value.
    m.CompressedSize = U32(h + 20);
    m.UncompressedSize = U32(h + 24);
    m.LocalHeaderOffset = U32(h + 42);
    m.Name.assign(name_len, '\0');
    extra.resize(extra_len);
    if (auto st = ReadAt(fd, pos + kCentralLen, reinterpret_cast<unsigned char*>(m.Name.data()), name_len); !st) {
      return Fail(st.error());
    }
    if (auto st = ReadAt(fd, pos + kCentralLen + name_len, extra.data(), extra_len); !st) return Fail(st.error());
    const bool need_usize = m.UncompressedSize == 0xFFFFFFFF;
    const bool need_csize = m.CompressedSize == 0xFFFFFFFF;
    const bool need_offset = m.LocalHeaderOffset == 0xFFFFFFFF;
    bool have_zip64 = false;
    // Walks extra fields as 4-byte id and length headers followed by their data; each must fit
    // inside extra_len.
    for (std::size_t e = 0; e < extra_len;) {
      if (extra_len - e < 4) return Fail(Invalid());
      const std::uint16_t id = U16(&extra[e]);
      const std::size_t len = U16(&extra[e + 2]);
      e += 4;
      if (extra_len - e < len) return Fail(Invalid());
      // Only the first ZIP64 field counts; its 8-byte values appear only for saturated fields, in
      // the order uncompressed size, compressed size, local header offset. Example: if only the
      // offset is saturated, it is the first 8 bytes.
      if (id == 0x0001 && !have_zip64) {
        have_zip64 = true;
        std::size_t f = 0;
        auto take = [&](std::uint64_t& field) {
          if (len - f < 8) return false;
          field = U64(&extra[e + f]);
          f += 8;
          return true;
        };
        if ((need_usize && !take(m.UncompressedSize)) || (need_csize && !take(m.CompressedSize)) ||
            (need_offset && !take(m.LocalHeaderOffset))) {
          return Fail(Invalid());
        }
      }
      e += len;
    }
    if ((need_usize || need_csize || need_offset) && !have_zip64) return Fail(Invalid());
    // The disk start field at offset 34 must be 0, as on a single disk.
    if (U16(h + 34) != 0) return Fail(Invalid());
    DecodeMode(U16(h + 4), U32(h + 38), m);
    reader.members_.push_back(std::move(m));
    pos += kCentralLen + name_len + extra_len + comment_len;
  }
  // Fewer records than declared fail as well.
  if (reader.members_.size() != end->count) return Fail(Invalid());

  // Every member's local header and data lie before the directory and no two
  // overlap; the local header names the member exactly as the directory does,
  // since another reader of the archive would go by that name.
  reader.data_offsets_.resize(reader.members_.size());
  // Each span runs from a local header to the end of its compressed data.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  spans.reserve(reader.members_.size());
  std::string local_name;
  for (std::size_t i = 0; i < reader.members_.size(); ++i) {
    const ZipMember& m = reader.members_[i];
    // The local header must start before the directory with room for its 30 bytes.
    if (m.LocalHeaderOffset > end->directory_offset || end->directory_offset - m.LocalHeaderOffset < kLocalLen) {
      return Fail(Invalid());
    }
    unsigned char local[kLocalLen];
    if (auto st = ReadAt(fd, m.LocalHeaderOffset, local, sizeof local); !st) return Fail(st.error());
    if (U32(local) != zip::kLocalHeaderSignature) return Fail(Invalid());
    // Data begins after the 30-byte header, the local name and the local extra field, whose
    // lengths sit at offsets 26 and 28; the local extra may differ in length from the directory's.
    const std::uint64_t data = m.LocalHeaderOffset + kLocalLen + U16(local + 26) + U16(local + 28);
    // The compressed data must end by the start of the directory.
    if (data > end->directory_offset || end->directory_offset - data < m.CompressedSize) return Fail(Invalid());
    if (U16(local + 26) != m.Name.size()) return Fail(NameMismatch());
    local_name.assign(m.Name.size(), '\0');
    if (auto st = ReadAt(fd, m.LocalHeaderOffset + kLocalLen, reinterpret_cast<unsigned char*>(local_name.data()),
                         local_name.size());
        !st) {
      return Fail(st.error());
    }
    if (local_name != m.Name) return Fail(NameMismatch());
    reader.data_offsets_[i] = data;
    spans.emplace_back(m.LocalHeaderOffset, data + m.CompressedSize);
  }
  // Sorted by start, any overlap shows as a span starting before the previous one ends; spans that
  // only touch are allowed.
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].second) return Fail(Invalid());
  }
  return reader;
}

// Each call builds a new reader from the stored member and data offset, so several members can be
// read at once.
base::Result<std::unique_ptr<MemberReader>> ZipReader::OpenMember(std::size_t index) const {
  if (index >= members_.size()) return Fail("zip: no such member");
  const ZipMember& m = members_[index];
  // Bit 0 of the flags marks encryption.
  if (m.Flags & 0x1) return Fail("zip: encrypted members are not supported");
  if (m.Method != 0 && m.Method != 8) return Fail("zip: unsupported compression algorithm");
  // A stored member's sizes must match, so the stored reads stop exactly at the declared size.
  if (m.Method == 0 && m.CompressedSize != m.UncompressedSize) return Fail(Invalid());
  auto reader = std::make_unique<StoredOrDeflated>(fd_, m, data_offsets_[index]);
  if (auto st = reader->Init(); !st) return Fail(st.error());
  // A member of 1 MiB or more goes through ReadAhead; if its thread cannot start, OpenMember
  // returns an error.
  if (m.UncompressedSize >= kReadAheadFrom) {
    auto ahead = std::make_unique<ReadAhead>(std::move(reader));
    if (ahead->Start()) return std::unique_ptr<MemberReader>(std::move(ahead));
    return Fail("zip: member reader thread is unavailable");
  }
  return std::unique_ptr<MemberReader>(std::move(reader));
}

}  // namespace krv::backuparchive
