/*
 * Builds ZIP and tar archives in memory, plus one sparse ZIP written straight to a file
 * descriptor, with every header field open to the test. BuildZip appends each member's local
 * header and body to the output while collecting its central record in a second string, then
 * appends that directory and the end records, where TestZipOptions can replace counts, sizes and
 * offsets. Put16, Put32 and Put64 write the little-endian integers and RawDeflate makes the
 * compressed bodies. BuildTar emits ustar headers from TestTarEntry values, and PaxRecord formats
 * records a test places in an 'x' entry's data.
 */
#pragma once

// Test support: ZIP and tar bytes built field by field, so tests can write
// the lies a real writer never produces (sizes, counts, modes, ZIP64 records).
// Not for production code.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "zip/format.h"

namespace krv::backuparchive::testing {

struct TestMember {
  std::string name;
  std::string data;
  std::uint16_t method = 8;          // 0 Store, 8 Deflate
  std::uint32_t mode = 0600;         // permission bits
  std::uint32_t type = S_IFREG;      // Unix file type bits
  std::uint16_t creator = 3;         // version-made-by high byte (3 Unix)
  // An override replaces the value computed from data in both headers; with zip64 set the values
  // go to the extra field instead and the 32-bit fields hold 0xFFFFFFFF.
  std::optional<std::uint64_t> usize;  // declared sizes and CRC (default: the truth)
  std::optional<std::uint64_t> csize;
  std::optional<std::uint32_t> crc;
  bool zip64 = false;                // sizes and offset through the ZIP64 extra field
  std::optional<std::string> compressed;  // raw member data instead of compressing data
  std::optional<std::string> local_name;  // the local header's name (default: name)
};

struct TestZipOptions {
  std::optional<std::uint64_t> count;         // declared member count
  bool zip64_end = false;                     // ZIP64 end record and locator
  std::optional<std::uint64_t> zip64_count;   // count in the ZIP64 record
  std::optional<std::uint64_t> zip64_record_offset;  // locator's pointer
  std::optional<std::uint64_t> directory_size;
  std::optional<std::uint64_t> directory_offset;
  std::string comment;
  std::string trailing;                       // bytes after the end record
};

// Only the low 16 bits are kept, low byte first: Put16(out, 0x12345) appends 0x45, 0x23. Put32 and
// Put64 write their low half first.
inline void Put16(std::string& out, std::uint64_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint64_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, (v >> 16) & 0xFFFF);
}
inline void Put64(std::string& out, std::uint64_t v) {
  Put32(out, v & 0xFFFFFFFF);
  Put32(out, v >> 32);
}

// Negative window bits produce raw deflate data with no zlib header or trailer, the form a method
// 8 member holds. The buffer is deflateBound plus slack so a single Z_FINISH call can finish, and
// the string is then cut to total_out.
inline std::string RawDeflate(const std::string& data, int level = 6) {
  z_stream s{};
  deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, data.size()) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

struct WrittenZip {
  std::uint64_t size = 0;            // 0 when a write failed
  std::uint64_t directory_size = 0;
};

// Writes to fd a ZIP of stored one-byte members ("m/0", "m/1", ...)
// whose central-directory records each carry a comment of comment_size
// bytes, left as holes: a directory of members * comment_size bytes that
// costs almost nothing on disk.
inline WrittenZip WriteCommentedDirectoryZip(int fd, int members, std::uint64_t comment_size) {
  const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("x"), 1));
  std::vector<std::uint64_t> offsets;
  std::uint64_t at = 0;
  bool ok = true;
  // The offset advances even after a failed write, so the layout of later records stays the same;
  // ok stays false once any write is short or fails.
  const auto put = [&](const std::string& bytes) {
    ok = ok && ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(bytes.size());
    at += bytes.size();
  };
  for (int i = 0; i < members; ++i) {
    const std::string name = "m/" + std::to_string(i);
    std::string local;
    Put32(local, zip::kLocalHeaderSignature);
    for (std::uint64_t v : {20, 0, 0, 0, 0}) Put16(local, v);
    Put32(local, crc);
    Put32(local, 1);
    Put32(local, 1);
    Put16(local, name.size());
    Put16(local, 0);
    offsets.push_back(at);
    put(local + name + "x");
  }
  const std::uint64_t directory = at;
  for (int i = 0; i < members; ++i) {
    const std::string name = "m/" + std::to_string(i);
    std::string record;
    Put32(record, zip::kCentralHeaderSignature);
    for (std::uint64_t v : {(3 << 8) | 20, 20, 0, 0, 0, 0}) Put16(record, v);
    Put32(record, crc);
    Put32(record, 1);
    Put32(record, 1);
    // Name length, extra length 0, comment length, disk 0 and internal attributes. Only the low 16
    // bits of comment_size are stored, so it must stay at or below 0xFFFF for the declared comment
    // to match the gap skipped below.
    for (std::uint64_t v : {std::uint64_t{name.size()}, std::uint64_t{0}, comment_size, std::uint64_t{0}, std::uint64_t{0}}) {
      Put16(record, v);
    }
    Put32(record, static_cast<std::uint64_t>(S_IFREG | 0600) << 16);
    Put32(record, offsets[static_cast<std::size_t>(i)]);
    put(record + name);
    // Nothing is written here; the next pwrite lands past the gap, so the file reads zeros there.
    // Example: two members with comment_size 1000 give 34-byte local entries, directory offset 68,
    // records of 46 + 3 + 1000 bytes, directory_size 2098 and, with the 22-byte end record, a
    // 2188-byte file.
    at += comment_size;  // the comment: a hole of zeros
  }
  const std::uint64_t directory_size = at - directory;
  std::string end;
  Put32(end, zip::kEndSignature);
  for (std::uint64_t v : {0, 0, members, members}) Put16(end, v);
  Put32(end, directory_size);
  Put32(end, directory);
  Put16(end, 0);
  put(end);
  if (!ok) return {};
  return {at, directory_size};
}

inline std::string BuildZip(const std::vector<TestMember>& members, const TestZipOptions& options = {}) {
  std::string out;
  std::string directory;
  for (const TestMember& m : members) {
    // A supplied compressed string is written as is whatever the method, while the CRC and
    // uncompressed size still come from data unless overridden, so declared and real contents can
    // disagree.
    const std::string body = m.compressed ? *m.compressed : (m.method == 8 ? RawDeflate(m.data) : m.data);
    const std::uint32_t crc = m.crc ? *m.crc
                                    : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()),
                                                                       static_cast<uInt>(m.data.size())));
    const std::uint64_t usize = m.usize ? *m.usize : m.data.size();
    const std::uint64_t csize = m.csize ? *m.csize : body.size();
    const std::uint64_t offset = out.size();
    std::string extra;
    // The ZIP64 extra field (id 0x0001, 24 bytes) always carries all three values and is attached
    // only to the central record; the local header's extra length is 0.
    if (m.zip64) {
      Put16(extra, 0x0001);
      Put16(extra, 24);
      Put64(extra, usize);
      Put64(extra, csize);
      Put64(extra, offset);
    }
    // Local header.
    Put32(out, zip::kLocalHeaderSignature);
    Put16(out, 45);
    Put16(out, 0);
    Put16(out, m.method);
    Put32(out, 0);
    Put32(out, crc);
    Put32(out, m.zip64 ? 0xFFFFFFFF : csize);
    Put32(out, m.zip64 ? 0xFFFFFFFF : usize);
    const std::string& local_name = m.local_name ? *m.local_name : m.name;
    Put16(out, local_name.size());
    Put16(out, 0);
    out += local_name;
    out += body;
    // Central directory record.
    Put32(directory, zip::kCentralHeaderSignature);
    Put16(directory, (static_cast<std::uint64_t>(m.creator) << 8) | 45);
    Put16(directory, 45);
    Put16(directory, 0);
    Put16(directory, m.method);
    Put32(directory, 0);
    Put32(directory, crc);
    Put32(directory, m.zip64 ? 0xFFFFFFFF : csize);
    Put32(directory, m.zip64 ? 0xFFFFFFFF : usize);
    Put16(directory, m.name.size());
    Put16(directory, extra.size());
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    // With a Unix creator the type and permission bits fill the high 16 bits: S_IFREG | 0600 is
    // 0100600 octal, stored shifted left by 16. Any other creator stores mode unshifted.
    Put32(directory, m.creator == 3 ? (static_cast<std::uint64_t>(m.type | m.mode) << 16) : m.mode);
    Put32(directory, m.zip64 ? 0xFFFFFFFF : offset);
    directory += m.name;
    directory += extra;
  }
  // These overrides change only what the end records declare, not where the directory is written.
  const std::uint64_t directory_offset = options.directory_offset ? *options.directory_offset : out.size();
  const std::uint64_t directory_size = options.directory_size ? *options.directory_size : directory.size();
  out += directory;
  const std::uint64_t count = options.count ? *options.count : members.size();
  if (options.zip64_end) {
    const std::uint64_t record = out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    const std::uint64_t c64 = options.zip64_count ? *options.zip64_count : count;
    Put64(out, c64);
    Put64(out, c64);
    Put64(out, directory_size);
    Put64(out, directory_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, options.zip64_record_offset ? *options.zip64_record_offset : record);
    Put32(out, 1);
  }
  Put32(out, zip::kEndSignature);
  Put16(out, 0);
  Put16(out, 0);
  // With a ZIP64 end the classic fields hold all ones so a reader must follow the locator;
  // otherwise count is cut to 16 bits and size and offset to 32.
  Put16(out, options.zip64_end ? 0xFFFF : count);
  Put16(out, options.zip64_end ? 0xFFFF : count);
  Put32(out, options.zip64_end ? 0xFFFFFFFF : directory_size);
  Put32(out, options.zip64_end ? 0xFFFFFFFF : directory_offset);
  Put16(out, options.comment.size());
  out += options.comment;
  out += options.trailing;
  return out;
}

struct TestTarEntry {
  std::string name;
  // '0' file, '5' directory, '1' hard link, '2' symlink, '3' '4' devices, '6'
  // FIFO; records with data: 'x' pax header, 'L' GNU long name, 'K' long link
  char type = '0';
  std::string data{};
  std::string link{};
  std::optional<std::uint64_t> size{};  // the declared size (default: the data's)
};

// One pax extended header record, "LEN key=value\n".
inline std::string PaxRecord(const std::string& key, const std::string& value) {
  // The length prefix counts its own digits, so lengths are tried until digits plus body match:
  // key uid and value 0 give the 7-byte body " uid=0\n" and "8 uid=0\n"; a 9-byte body skips 10
  // and settles on 11.
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// Each entry gets a 512-byte POSIX header (magic "ustar", version "00"), mode 0755 for directories
// and 0644 otherwise, zero owners and time. Without end_marker the two closing zero blocks are
// left out.
inline std::string BuildTar(const std::vector<TestTarEntry>& entries, bool end_marker = true) {
  std::string out;
  for (const TestTarEntry& e : entries) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::memcpy(h, e.name.data(), std::min<std::size_t>(e.name.size(), 100));
    std::snprintf(h + 100, 8, "%07o", e.type == '5' ? 0755u : 0644u);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    // A regular file always gets a data area, even empty; other types only when data is given, as
    // pax and long-name records are. A size override changes just the declared size, while padding
    // follows the real data.
    const bool has_data = e.type == '0' || !e.data.empty();
    std::snprintf(h + 124, 12, "%011llo",
                  static_cast<unsigned long long>(e.size ? *e.size : has_data ? e.data.size() : 0));
    std::snprintf(h + 136, 12, "%011o", 0u);
    // The sum is taken with the checksum field as eight spaces; the six digits and NUL written
    // over it leave byte 155 a space.
    std::memset(h + 148, ' ', 8);
    h[156] = e.type;
    std::memcpy(h + 157, e.link.data(), std::min<std::size_t>(e.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    out.append(h, sizeof h);
    if (has_data) {
      out += e.data;
      out.append((512 - e.data.size() % 512) % 512, '\0');
    }
  }
  if (end_marker) out.append(1024, '\0');
  return out;
}

}  // namespace krv::backuparchive::testing
