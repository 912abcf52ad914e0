#pragma once

// A strict reader of ZIP archives (Store and Deflate, ZIP64) over an open
// file descriptor. It reads with pread at explicit offsets, so several readers
// and members may share one descriptor; it never owns the descriptor.
//
// Opening checks the end records and the whole central directory, read record
// by record without its comments so that memory stays flat in its size: every
// record inside the file, the declared counts and sizes exact, names of at
// most 4096 bytes, every member's local header naming the member exactly as
// the directory does, local headers and data inside the file, before the
// directory, and members not overlapping. Member readers inflate while streaming and refuse data
// longer or shorter than declared and a wrong CRC-32; a member of 1 MiB or more is inflated on
// a thread of its own a few chunks ahead of its reader.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace krv::backuparchive {

struct ZipMember {
  std::string Name;
  std::uint16_t Method = 0;  // 0 Store, 8 Deflate
  std::uint16_t Flags = 0;
  std::uint32_t CRC32 = 0;
  std::uint64_t CompressedSize = 0;
  std::uint64_t UncompressedSize = 0;
  std::uint64_t LocalHeaderOffset = 0;
  // File mode from the external attributes: Unix creators give the Unix mode;
  // MS-DOS style creators give a directory flag and read-only bit.
  std::uint32_t Mode = 0;  // permission bits (low 9)
  bool IsDirectory = false;
  bool IsSymlink = false;
};

// Streams one member's uncompressed bytes.
class MemberReader {
 public:
  virtual ~MemberReader() = default;
  // Fills up to buffer.size() bytes; 0 at the end of the member (after the
  // size and CRC-32 were checked).
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

// The number of members from the end records alone (the ZIP64 record when
// the classic count is 0xFFFF). Errors are "read backup archive directory: ...".
base::Result<std::uint64_t> CountZipMembers(int fd, std::uint64_t size);

class ZipReader {
 public:
  // Reads and checks the directory of the size bytes of fd. Refuses more than
  // max_members members before reading them.
  static base::Result<ZipReader> Open(int fd, std::uint64_t size, std::uint64_t max_members);

  const std::vector<ZipMember>& Members() const { return members_; }
  // Opens the member at index (of Members()).
  base::Result<std::unique_ptr<MemberReader>> OpenMember(std::size_t index) const;

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::vector<ZipMember> members_;
  std::vector<std::uint64_t> data_offsets_;
};

}  // namespace krv::backuparchive
