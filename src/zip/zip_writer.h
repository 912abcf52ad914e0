#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace krv::zip {

// Where the archive bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Status Write(std::string_view bytes) = 0;
  // Hands every buffered byte to the layer below.
  virtual base::Status Flush() = 0;
};

// Buffers writes (4096 bytes by default; larger writes pass straight through)
// and writes them to a file descriptor it does not own. Short writes and EINTR
// are retried; every other failure is returned and sticks.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd, std::size_t buffer_bytes = 4096);
  base::Status Write(std::string_view bytes) override;
  base::Status Flush() override;
  // Bytes accepted so far (buffered or written).
  std::uint64_t Offset() const { return offset_; }

 private:
  base::Status writeAll(std::string_view bytes);
  int fd_;
  std::string buffer_;
  std::size_t capacity_;
  std::uint64_t offset_ = 0;
  std::optional<base::Error> failed_;
};

// Tuning of the Deflate compressor.
struct Options {
  // Worker threads; 0 takes one per online processor.
  unsigned Threads = 0;
  // Each member is cut into blocks of this size, compressed in parallel and
  // joined in order (64 KiB .. 16 MiB). Blocks are compressed independently,
  // so a larger block loses less ratio at its start.
  std::size_t BlockBytes = 1024 * 1024;
  // libdeflate compression level 1..12, or 0: stored blocks only (still
  // Deflate members), for archives that are read once and then removed.
  // Level 4 packs a backup's mixed data within a few percent of level 6 in
  // three quarters of the time.
  int Level = 4;
  // Every member keeps uncompressed size <= MaxRatio * compressed size: a block
  // that would push the running ratio above it is written as stored blocks.
  // Readers of this tool's archives refuse members above 100:1.
  std::uint64_t MaxRatio = 90;
};

// What was written for one member.
struct MemberInfo {
  std::string Name;
  std::uint32_t Mode = 0;  // permission bits
  std::uint64_t UncompressedSize = 0;
  std::uint64_t CompressedSize = 0;
  std::uint32_t CRC32 = 0;
};

// A streaming ZIP writer: regular-file members only, every member Deflate
// with a data descriptor, ZIP64 records wherever a size, offset or count needs
// them. Memory stays bounded whatever the member sizes: at most a few blocks
// per worker are in flight. Not safe for concurrent use by several callers.
//
// Failure sticks: after the first error every call returns it again.
class Writer {
 public:
  // sink must outlive the writer.
  static base::Result<std::unique_ptr<Writer>> New(Sink& sink, Options options = {});
  virtual ~Writer() = default;

  // Starts a member. The previous member must have been ended. name is stored
  // as given (the caller checks it); mode holds the permission bits; the
  // modification time is a Unix time in seconds (0: 1980-01-01).
  virtual base::Status Begin(std::string_view name, std::uint32_t mode, std::int64_t mtime = 0) = 0;
  // Adds bytes to the open member.
  virtual base::Status Write(std::string_view bytes) = 0;
  // Finishes the open member: the last block, the data descriptor.
  virtual base::Result<MemberInfo> End() = 0;
  // Writes the central directory and end records and flushes the sink. Refused
  // while a member is open.
  virtual base::Status Close() = 0;

  // Members ended so far and archive bytes produced so far.
  virtual std::uint64_t Members() const = 0;
  virtual std::uint64_t BytesWritten() const = 0;
};

}  // namespace krv::zip
