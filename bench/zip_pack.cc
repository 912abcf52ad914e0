// Packs one input into a ZIP the way a backup packs a payload: read in 128 KiB
// blocks, hashed with SHA-256 and compressed by the parallel writer.
//
//   zip_pack pack OUTPUT NAME INPUT|-      (- reads standard input)
//   zip_pack generate OUTPUT|- BYTES       mixed data: text and random bytes, 1 MiB each in turn
//   zip_pack verify ARCHIVE                reads every member back through restore's reader
//                                          and SHA-256, as a backup does before publishing
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "backuparchive/sha256.h"
#include "backuparchive/zip_reader.h"
#include "zip/zip_writer.h"

namespace {

// Prints the reason to standard error and gives exit status 1.
int Fail(const std::string& what) {
  std::fprintf(stderr, "zip_pack: %s\n", what.c_str());
  return 1;
}

// Loops over partial writes. A failed or zero-byte write returns false, and EINTR counts as
// failure as well.
bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes exactly bytes of data in alternating 1 MiB blocks, text first, cutting the last block to
// what remains. Example: 2.5 MiB gives text, random, then half a text block. The fixed seed
// repeats the output across runs.
int Generate(const char* out_path, unsigned long long bytes) {
  int fd = std::strcmp(out_path, "-") == 0 ? 1 : ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Fail("open output");
  static const char* const kWords[] = {"the ", "backup ", "of ", "volume ", "archive ", "restore ",
                                       "service ", "korvane ", "core ", "\n", "session ", "model ",
                                       "2026-12-16T23:50:04Z ", "id=", "status: ok ", "error ",
                                       "{\"key\": ", "\"value\"}, ", "workspace ", "registry "};
  std::mt19937_64 rng(42);
  std::string block;
  unsigned long long done = 0;
  for (int i = 0; done < bytes; ++i) {
    block.clear();
    if (i % 2 == 0) {
      // Words are appended until the block reaches 1 MiB, then the overshoot is cut off.
      while (block.size() < (1u << 20)) {
        block += kWords[rng() % 20];
        // About one word in seven is followed by a number below 100,000.
        if (rng() % 7 == 0) block += std::to_string(rng() % 100000) + " ";
      }
      block.resize(1u << 20);
    } else {
      block.resize(1u << 20);
      for (std::size_t j = 0; j < block.size(); j += 8) {
        const std::uint64_t v = rng();
        std::memcpy(block.data() + j, &v, 8);
      }
    }
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(block.size(), bytes - done));
    if (!WriteAll(fd, block.data(), n)) return Fail("write");
    done += n;
  }
  // Standard output is left open; only a file is closed.
  return fd == 1 ? 0 : (::close(fd) == 0 ? 0 : Fail("close"));
}

// Hashes and packs the input in one pass of 128 KiB reads, as a backup does, then closes the
// archive and syncs the file.
int Pack(const char* out_path, const char* name, const char* in_path) {
  int in = std::strcmp(in_path, "-") == 0 ? 0 : ::open(in_path, O_RDONLY);
  int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) return Fail("open");
  krv::zip::FdSink sink(out);
  krv::zip::Options options;
  // Overrides the compression level; atoi turns text that is not a number into 0.
  if (const char* level = std::getenv("ZIP_PACK_LEVEL")) options.Level = std::atoi(level);
  auto writer = krv::zip::Writer::New(sink, options);
  if (!writer) return Fail(writer.error().Message());
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  // All input goes into this one member, begun before the first Write.
  if (!(*writer)->Begin(name, 0600)) return Fail("begin");
  std::string buf(128 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) return Fail("read");
    if (n == 0) break;
    EVP_DigestUpdate(sha, buf.data(), static_cast<std::size_t>(n));
    if (auto st = (*writer)->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
      return Fail(st.error().Message());
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha, digest, &len);
  EVP_MD_CTX_free(sha);
  // End finishes the member and reports its sizes. Close then completes the archive, and only
  // after that is the file synced.
  auto info = (*writer)->End();
  if (!info) return Fail(info.error().Message());
  if (auto st = (*writer)->Close(); !st) return Fail(st.error().Message());
  // EINVAL is tolerated, since a file that does not support syncing reports it.
  if (::fsync(out) != 0 && errno != EINVAL) return Fail("fsync");
  ::close(out);
  std::fprintf(stderr, "zip_pack: %llu -> %llu bytes\n", static_cast<unsigned long long>(info->UncompressedSize),
               static_cast<unsigned long long>(info->CompressedSize));
  return 0;
}

// Reads each member to its end through restore's ZipReader and SHA-256, in 128 KiB reads. The
// first error from opening or reading any member ends with status 1.
int Verify(const char* path) {
  int fd = ::open(path, O_RDONLY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return Fail("open archive");
  auto reader = krv::backuparchive::ZipReader::Open(fd, static_cast<std::uint64_t>(st.st_size), 10000);
  if (!reader) return Fail(reader.error().Message());
  std::string buf(128 * 1024, '\0');
  for (std::size_t i = 0; i < reader->Members().size(); ++i) {
    auto member = reader->OpenMember(i);
    if (!member) return Fail(member.error().Message());
    krv::backuparchive::Sha256 hash;
    for (;;) {
      auto n = (*member)->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) return Fail(n.error().Message());
      if (*n == 0) break;
      hash.Update(std::string_view(buf.data(), *n));
    }
    if (hash.Finish().empty()) return Fail("hash");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "pack") == 0) return Pack(argv[2], argv[3], argv[4]);
  // strtoull yields 0 for text that is not a number, and Generate then writes nothing.
  if (argc == 4 && std::strcmp(argv[1], "generate") == 0) return Generate(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (argc == 3 && std::strcmp(argv[1], "verify") == 0) return Verify(argv[2]);
  std::fprintf(stderr, "usage: zip_pack verify ARCHIVE | zip_pack pack OUTPUT NAME INPUT|- | zip_pack generate OUTPUT|- BYTES\n");
  return 2;
}
