// Restore preflight plus private staging over one archive, for
// restore_preflight.sh.
//
//   restore_preflight make ARCHIVE MIB   writes a valid backup archive whose
//                                        volume tar holds MIB MiB of mixed text
//                                        and random bytes
//   restore_preflight run ARCHIVE        preflights and stages it into a
//                                        throw-away installation; prints the
//                                        seconds taken and the peak RSS in KiB
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "backuparchive/preflight.h"
#include "backuparchive/sha256.h"
#include "backuparchive/testing/archive_builder.h"

namespace ba = krv::backuparchive;
namespace bt = krv::backuparchive::testing;

namespace {

// Streams one Deflate member into out and records its central directory facts.
struct MemberWriter {
  // Each member writes straight to out, and nothing seeks, so the stream position must equal
  // offset when Begin runs. A writer goes through Begin, any number of Writes, End and then
  // Directory, in that order.
  std::FILE* out;
  std::string name;
  // offset is where the local header starts and usize counts input bytes. csize holds the header
  // length between Begin and End, then the compressed length.
  std::uint64_t offset = 0, usize = 0, csize = 0;
  std::uint32_t crc = 0;
  z_stream z{};
  // Covers the uncompressed bytes; Make turns it into the manifest digest for the volume.
  ba::Sha256 sha;
  // A 1 MiB output buffer that Pump fills and writes out, reused for every call.
  std::string buffer = std::string(1 << 20, '\0');

  // Writes a 30-byte local header and the name, with CRC and both sizes zero, since none is known
  // until the data has been compressed. The directory entry written later carries them.
  void Begin(std::uint64_t at) {
    offset = at;
    std::string h;
    bt::Put32(h, 0x04034b50);
    bt::Put16(h, 45);
    bt::Put16(h, 8);  // sizes follow in the directory
    bt::Put16(h, 8);
    bt::Put32(h, 0);
    bt::Put32(h, 0);
    bt::Put32(h, 0);
    bt::Put32(h, 0);
    bt::Put16(h, name.size());
    bt::Put16(h, 0);
    h += name;
    std::fwrite(h.data(), 1, h.size(), out);
    csize = h.size();  // counted back out in End
    // Level 1 with a negative window size gives raw Deflate, with no zlib header or trailer, as
    // ZIP members store it.
    deflateInit2(&z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  // Runs deflate into the buffer and writes whatever it produced, repeating while the buffer came
  // back full, because a full buffer means deflate may still hold output. With Z_FINISH this
  // drains the stream to its end.
  void Pump(int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      deflate(&z, flush);
      std::fwrite(buffer.data(), 1, buffer.size() - z.avail_out, out);
    } while (z.avail_out == 0);
  }
  // CRC-32 and SHA-256 are taken over the uncompressed bytes. Pump only returns once deflate left
  // output space, so the input has been consumed and data need not outlive the call.
  void Write(const std::string& data) {
    crc = static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    sha.Update(data);
    usize += data.size();
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    Pump(Z_NO_FLUSH);
  }
  // Returns the offset just past this member. Example: a member at 0 named volumes/settings.tar
  // has a 50-byte header (30 plus 20 name bytes); with 1,000 compressed bytes End returns 1,050,
  // where the next member begins.
  std::uint64_t End() {
    z.avail_in = 0;
    Pump(Z_FINISH);
    const std::uint64_t header = csize;
    csize = z.total_out;
    deflateEnd(&z);
    return offset + header + csize;
  }
  // Appends this member's central directory entry to d. The 32-bit sizes and offset are all
  // 0xFFFFFFFF, so readers take the real values from the ZIP64 extra block built first.
  void Directory(std::string& d, std::uint32_t mode) const {
    std::string extra;
    // Extra block id 1 of 24 bytes: uncompressed size, compressed size and local header offset, 8
    // bytes each, in that order.
    bt::Put16(extra, 1);
    bt::Put16(extra, 24);
    bt::Put64(extra, usize);
    bt::Put64(extra, csize);
    bt::Put64(extra, offset);
    bt::Put32(d, 0x02014b50);
    // Marks a Unix host, so the external attributes below carry a file mode.
    bt::Put16(d, (3 << 8) | 45);
    bt::Put16(d, 45);
    bt::Put16(d, 8);
    bt::Put16(d, 8);
    bt::Put32(d, 0);
    bt::Put32(d, crc);
    bt::Put32(d, 0xFFFFFFFF);
    bt::Put32(d, 0xFFFFFFFF);
    bt::Put16(d, name.size());
    bt::Put16(d, extra.size());
    bt::Put16(d, 0);
    bt::Put16(d, 0);
    bt::Put16(d, 0);
    // Regular-file type bits joined with mode, in the upper 16 bits; mode 0600 gives 0100600
    // there.
    bt::Put32(d, static_cast<std::uint64_t>(0100000 | mode) << 16);
    bt::Put32(d, 0xFFFFFFFF);
    d += name;
    d += extra;
  }
};

// Lets BuildTar make a 512-byte header for an empty file, then patches the size field at offset
// 124 and recomputes the checksum over the whole block.
std::string TarHeader(const std::string& name, char type, std::uint64_t size) {
  std::string one = bt::BuildTar({{name, type, std::string(), ""}}, false);
  // Eleven octal digits and a NUL. Example: 1 MiB, 1,048,576 bytes, becomes 00004000000.
  std::snprintf(one.data() + 124, 12, "%011llo", static_cast<unsigned long long>(size));
  // The checksum is summed with its own 8-byte field counted as spaces, then stored as six octal
  // digits and a NUL, leaving the last byte a space.
  std::memset(one.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (int i = 0; i < 512; ++i) sum += static_cast<unsigned char>(one[i]);
  std::snprintf(one.data() + 148, 8, "%06o", sum);
  return one;
}

// Writes the volume member, then the manifest, whose entry needs the volume's digest and size,
// then the directory and end records. Each member's offset is the previous End's return value.
int Make(const std::string& path, std::uint64_t mib) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return 1;
  MemberWriter volume{out, "volumes/settings.tar"};
  volume.Begin(0);
  volume.Write(TarHeader("./", '5', 0));
  // A fixed seed makes the same MIB give byte-identical archives.
  std::mt19937_64 rng(42);
  const std::string text =
      "Korvane keeps the operator's data safe; every backup is read back before it is trusted.\n";
  std::string chunk(1 << 20, '\0');
  for (std::uint64_t i = 0; i < mib; ++i) {
    // Half text, half random bytes: a file per MiB.
    for (std::size_t k = 0; k < chunk.size() / 2; ++k) chunk[k] = text[k % text.size()];
    // Fills the second half 8 bytes per draw, which divides 512 KiB evenly.
    for (std::size_t k = chunk.size() / 2; k < chunk.size(); k += 8) {
      const std::uint64_t r = rng();
      std::memcpy(&chunk[k], &r, 8);
    }
    // Each MiB becomes one regular file ./file-N of exactly 1 MiB, a multiple of 512, so its data
    // needs no tar padding.
    volume.Write(TarHeader("./file-" + std::to_string(i), '0', chunk.size()));
    volume.Write(chunk);
  }
  // Two zero blocks end the tar archive.
  volume.Write(std::string(1024, '\0'));
  std::uint64_t at = volume.End();
  const std::string volume_digest = ba::FormatDigest(volume.sha.Finish());

  ba::Manifest m;
  m.SchemaVersion = 1;
  m.InstallationID = "bench";
  m.CreatedAt = ba::Timestamp::FromTimePoint(std::chrono::system_clock::now());
  m.SourceRevision = std::string(40, 'a');
  m.ComposeProject = "korvane-bench";
  m.Volumes = {ba::VolumeMetadata{"settings", "korvane-bench_settings", "local", {}}};
  m.Entries = {ba::Entry{"volumes/settings.tar", "volume", "volume:settings", "settings", "", volume_digest,
                         static_cast<std::int64_t>(volume.usize), 0600, true, false}};
  MemberWriter manifest{out, "manifest.json"};
  // manifest.json starts where the volume member ended.
  manifest.Begin(at);
  manifest.Write(*m.JSON());
  at = manifest.End();

  std::string directory;
  volume.Directory(directory, 0600);
  manifest.Directory(directory, 0600);
  std::string end;
  // ZIP64 end record: 44 bytes follow its size field, two entries on this disk and in all, then
  // the directory's size and its offset, which is where the manifest member ended.
  bt::Put32(end, 0x06064b50);
  bt::Put64(end, 44);
  bt::Put16(end, 45);
  bt::Put16(end, 45);
  bt::Put32(end, 0);
  bt::Put32(end, 0);
  bt::Put64(end, 2);
  bt::Put64(end, 2);
  bt::Put64(end, directory.size());
  bt::Put64(end, at);
  // Locator for the record above, which starts right after the directory.
  bt::Put32(end, 0x07064b50);
  bt::Put32(end, 0);
  bt::Put64(end, at + directory.size());
  bt::Put32(end, 1);
  // Classic end record with every count, size and offset saturated, which sends readers to the
  // ZIP64 record.
  bt::Put32(end, 0x06054b50);
  bt::Put16(end, 0);
  bt::Put16(end, 0);
  bt::Put16(end, 0xFFFF);
  bt::Put16(end, 0xFFFF);
  bt::Put32(end, 0xFFFFFFFF);
  bt::Put32(end, 0xFFFFFFFF);
  bt::Put16(end, 0);
  std::fwrite(directory.data(), 1, directory.size(), out);
  std::fwrite(end.data(), 1, end.size(), out);
  // fclose flushes buffered output, so a failed final write also yields 1.
  return std::fclose(out) == 0 ? 0 : 1;
}

// Builds a throw-away installation under a fresh /tmp directory, preflights the archive with
// stubbed checks and stages it. Seconds and peak RSS are printed only when both steps succeed.
int Run(const std::string& archive) {
  char tmpl[] = "/tmp/krv-restore-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  krv::config::Installation installation;
  installation.Path = root + "/bench/korvane-installation.yaml";
  installation.ProjectDirectory = root + "/project";
  std::filesystem::create_directories(installation.ControlDirectory());
  // Walks up from the control directory by cutting the last path component, setting each level to
  // 0700. It stops at root, which mkdtemp already created with mode 0700.
  for (std::string dir = installation.ControlDirectory(); dir != root; dir = dir.substr(0, dir.rfind('/'))) {
    ::chmod(dir.c_str(), 0700);
  }
  ba::PreflightDependencies deps;
  // Counts space an unprivileged user may take: f_bavail blocks times f_frsize, so 1,000,000
  // blocks of 4,096 bytes report 4,096,000,000.
  deps.FreeSpace = [](const std::string& path) -> krv::base::Result<std::uint64_t> {
    struct statvfs st{};
    if (::statvfs(path.c_str(), &st) != 0) return krv::base::Fail("restore filesystem capacity is unavailable");
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  };
  // Target, volume and image checks always pass, so the measurement covers reading the archive and
  // staging.
  deps.Targets = [](const krv::config::Installation&, const ba::Manifest&) -> krv::base::Status { return {}; };
  deps.Volumes = [](const krv::base::Context&, const krv::config::Installation&, const ba::Manifest&) -> krv::base::Status {
    return {};
  };
  deps.Images = deps.Volumes;
  // The clock spans Preflight and staging; Close runs after the reading.
  const auto start = std::chrono::steady_clock::now();
  auto result = ba::Preflight(krv::base::Context::Background(), deps, installation, {.Archive = archive});
  int rc = 0;
  if (!result) {
    std::fprintf(stderr, "restore_preflight: %s\n", result.error().Message().c_str());
    rc = 1;
  } else {
    auto staged = ba::stageArchive(krv::base::Context::Background(), *result);
    if (!staged) {
      std::fprintf(stderr, "restore_preflight: %s\n", staged.error().Message().c_str());
      rc = 1;
    } else {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      struct rusage usage{};
      ::getrusage(RUSAGE_SELF, &usage);
      // ru_maxrss is in KiB on Linux and covers the process's whole life, not only the timed span.
      std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
      (void)staged->Close();
    }
  }
  // Reached on every path after mkdtemp succeeded, so the temporary tree never stays behind.
  std::filesystem::remove_all(root);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "make") == 0) return Make(argv[2], std::stoull(argv[3]));
  if (argc == 3 && std::strcmp(argv[1], "run") == 0) return Run(argv[2]);
  std::fprintf(stderr, "usage: restore_preflight make ARCHIVE MIB | run ARCHIVE\n");
  return 2;
}
