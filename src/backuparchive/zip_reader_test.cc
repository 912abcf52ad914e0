// Member reading: large members are inflated on a thread of their own ahead
// of the caller; what the caller sees must not change by it.
#include "backuparchive/zip_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/unique_fd.h"
#include "zip/zip_writer.h"

namespace krv::backuparchive {
namespace {

// Text and random bytes, 3 MiB and a little: read ahead, in many chunks.
std::string Payload() {
  std::mt19937 rng(5);
  std::string data;
  while (data.size() < (3u << 20) + 1234) {
    for (int i = 0; i < 3000; ++i) data += "member " + std::to_string(rng() % 1000) + "\n";
    for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>(rng()));
  }
  return data;
}

struct Written {
  base::UniqueFd fd;
  std::string bytes;
};

Written WriteOne(const std::string& data, int level) {
  Written w{base::UniqueFd(::memfd_create("archive", MFD_CLOEXEC)), {}};
  zip::FdSink sink(w.fd.Get());
  auto writer = zip::Writer::New(sink, zip::Options{.Threads = 2, .BlockBytes = 256 * 1024, .Level = level});
  EXPECT_TRUE(writer && (*writer)->Begin("volumes/v.tar", 0600) && (*writer)->Write(data) && (*writer)->End() &&
              (*writer)->Close());
  const off_t size = ::lseek(w.fd.Get(), 0, SEEK_END);
  w.bytes.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(::pread(w.fd.Get(), w.bytes.data(), w.bytes.size(), 0), size);
  return w;
}

void Overwrite(const Written& w, std::size_t at, char byte) {
  ASSERT_EQ(::pwrite(w.fd.Get(), &byte, 1, static_cast<off_t>(at)), 1);
}

// Reads the member in chunks of step bytes: what arrived, and the error that ended it.
std::pair<std::string, std::string> ReadAll(const Written& w, std::size_t step) {
  auto zip = ZipReader::Open(w.fd.Get(), w.bytes.size(), 10);
  if (!zip) return {"", zip.error().Message()};
  auto member = zip->OpenMember(0);
  if (!member) return {"", member.error().Message()};
  std::string got, buffer(step, '\0');
  for (;;) {
    auto n = (*member)->Read(std::span<char>(buffer));
    if (!n) {
      // The failure sticks.
      auto again = (*member)->Read(std::span<char>(buffer));
      EXPECT_FALSE(again);
      if (!again) {
        EXPECT_EQ(again.error().Message(), n.error().Message());
      }
      return {got, n.error().Message()};
    }
    if (*n == 0) break;
    got.append(buffer.data(), *n);
  }
  auto after = (*member)->Read(std::span<char>(buffer));
  EXPECT_TRUE(after && *after == 0);
  return {got, ""};
}

TEST(ZipReader, LargeMembersReadTheSameInAnyChunkSize) {
  const std::string data = Payload();
  for (int level : {0, 4}) {
    SCOPED_TRACE(level);
    const Written w = WriteOne(data, level);
    for (std::size_t step : {std::size_t{7}, std::size_t{65536}, std::size_t{5} << 20}) {
      SCOPED_TRACE(step);
      const auto [got, error] = ReadAll(w, step);
      EXPECT_EQ(error, "");
      EXPECT_TRUE(got == data);
    }
  }
}

TEST(ZipReader, DamageInALargeMemberFailsItAfterTheBytesBeforeIt) {
  const std::string data = Payload();
  struct Case {
    const char* label;
    int level;
    bool in_directory;  // the damage: the CRC-32 in the directory, else a byte of the data
    std::string error;
  };
  const Case cases[] = {
      {"stored data", 0, false, "zip: checksum error"},
      {"directory CRC of stored data", 0, true, "zip: checksum error"},
      {"directory CRC of compressed data", 4, true, "zip: checksum error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Written w = WriteOne(data, c.level);
    const std::size_t directory = w.bytes.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(directory, std::string::npos);
    const std::size_t at = c.in_directory ? directory + 16 : w.bytes.size() / 2;
    Overwrite(w, at, static_cast<char>(w.bytes[at] ^ 0x20));
    const auto [got, error] = ReadAll(w, 100000);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(got.size(), data.size()) << "every byte arrives before the check at the end";
  }
  // A reader left part way through ends its thread when it goes.
  const Written w = WriteOne(data, 4);
  auto zip = ZipReader::Open(w.fd.Get(), w.bytes.size(), 10);
  ASSERT_TRUE(zip);
  auto member = zip->OpenMember(0);
  ASSERT_TRUE(member);
  std::string buffer(1000, '\0');
  ASSERT_TRUE((*member)->Read(std::span<char>(buffer)));
  member->reset();
}

}  // namespace
}  // namespace krv::backuparchive
