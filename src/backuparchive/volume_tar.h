#pragma once

// The one reading of a Docker volume's tar stream (the volume member of a
// backup), used both to check the stream and to write the stream that the
// volume import unpacks. The reader is strict: every header's checksum and
// format, names that pass the strict archive member path rule, the root
// marker "./" a directory, only directories and regular files, no link name
// anywhere (ustar field, pax "linkpath", GNU "K" record), no pax record that
// changes what a header says (size, path, ...), owner numbers a file can
// have (below 2^32 - 1), and after the end-of-archive marker nothing but zero
// bytes.
//
// The import never receives the archive's bytes: VolumeTarRewriter writes a
// fresh stream of exactly the entries the reader accepted (directories and
// regular files with their mode, owner and modification time), in the form
// the volume export itself produces.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace krv::backuparchive {

// Pulls the next bytes of the stream into buffer; 0 at its end.
using StreamReadFunc = std::function<base::Result<std::size_t>(std::span<char> buffer)>;

// One accepted entry of a volume tar stream.
struct VolumeTarEntry {
  std::string Name;  // "." for the root marker, else the strict member path
  bool Directory = false;
  std::uint32_t Mode = 0;  // permission bits (07777)
  std::uint64_t Uid = 0;
  std::uint64_t Gid = 0;
  std::int64_t ModifiedAt = 0;  // Unix seconds
  std::uint64_t Size = 0;       // 0 for directories
  bool operator==(const VolumeTarEntry&) const = default;
};

// Reads a volume tar stream entry by entry.
class VolumeTarReader {
 public:
  explicit VolumeTarReader(StreamReadFunc read);
  ~VolumeTarReader();
  VolumeTarReader(VolumeTarReader&&) noexcept;
  VolumeTarReader& operator=(VolumeTarReader&&) noexcept;

  // The next entry (its data not yet read), or nullopt once the end marker
  // and the zero bytes after it were read. The data left of the previous
  // entry is skipped. Errors: "read volume archive: %w", "volume archive root
  // marker is not a directory", "volume archive path is unsafe: %w", "volume
  // archive contains a link entry %q", "volume archive contains a special
  // entry %q", "volume archive contains an unsupported entry %q" and "volume
  // archive contains an unsupported extended header record %q".
  base::Result<std::optional<VolumeTarEntry>> Next();
  // The current entry's data; 0 at its end.
  base::Result<std::size_t> ReadData(std::span<char> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads the whole stream; the first refusal is returned.
base::Status CheckVolumeTar(const StreamReadFunc& read);

// Every entry of an accepted stream, in order.
base::Result<std::vector<VolumeTarEntry>> ListVolumeTar(const StreamReadFunc& read);

// The stream the volume import receives: for each entry the reader accepts,
// a GNU-format tar header (a "././@LongLink" name record before names longer
// than 100 bytes; base-256 numbers where octal does not fit), its data, then
// the end marker. Names are written "./NAME" ("./NAME/" for directories, "./"
// for the root). A refusal of the reader is the read error of the stream.
class VolumeTarRewriter {
 public:
  explicit VolumeTarRewriter(StreamReadFunc read);
  ~VolumeTarRewriter();
  VolumeTarRewriter(VolumeTarRewriter&&) noexcept;
  VolumeTarRewriter& operator=(VolumeTarRewriter&&) noexcept;

  // Fills up to buffer.size() bytes of the rewritten stream; 0 at its end.
  base::Result<std::size_t> Read(std::span<char> buffer);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace krv::backuparchive
