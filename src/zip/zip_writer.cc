#include "zip/zip_writer.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "zip/format.h"

namespace krv::zip {
namespace {

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::uint16_t kVersionMadeByUnix = (3 << 8) | kVersionZip64;
constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::size_t kStoredBlockMax = 65535;
// A final fixed-Huffman block holding only its end code; valid at a byte boundary.
constexpr char kFinalEmptyBlock[] = {0x03, 0x00};
// Bytes of a block sampled to decide whether compressing it is worth the time.
constexpr std::size_t kSampleBytes = 8 * 1024;

void Put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t Clamp32(std::uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<std::uint32_t>(v); }

// MS-DOS date and time of a Unix time (UTC), clamped to 1980..2107.
void DosTime(std::int64_t unix_seconds, std::uint16_t& time, std::uint16_t& date) {
  constexpr std::int64_t k1980 = 315532800;
  constexpr std::int64_t k2107 = 4354819199;
  const time_t t = static_cast<time_t>(std::clamp(unix_seconds, k1980, k2107));
  struct tm tm {};
  gmtime_r(&t, &tm);
  time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Appends data as non-final stored blocks (the stream is byte-aligned here).
void AppendStored(std::string& out, std::string_view data) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kStoredBlockMax);
    out.push_back(0x00);
    Put16(out, static_cast<std::uint16_t>(n));
    Put16(out, static_cast<std::uint16_t>(~n & 0xFFFF));
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  }
}

std::uint64_t StoredSize(std::uint64_t n) {
  return n + 5 * ((n + kStoredBlockMax - 1) / kStoredBlockMax);
}

// One block of a member on its way through a worker.
struct Block {
  std::string input;
  std::string output;  // raw Deflate: non-final blocks ending byte-aligned; empty when stored
  bool stored = false;
  bool done = false;
  std::optional<base::Error> error;
};

// The bit positions of a complete raw Deflate stream that joining it to
// others needs: where its final block's header starts and where the stream
// ends. zlib's inflate stops at every block boundary when asked (Z_BLOCK)
// and reports the unused bits of the last byte it took. The stream must
// decode to exactly expected; anything else leaves the block to be stored.
class Boundaries {
 public:
  Boundaries() { ok_ = inflateInit2(&zs_, -15) == Z_OK; }
  ~Boundaries() {
    if (ok_) inflateEnd(&zs_);
  }
  Boundaries(const Boundaries&) = delete;
  Boundaries& operator=(const Boundaries&) = delete;

  struct Bits {
    std::uint64_t final_header = 0;
    std::uint64_t end = 0;
  };

  std::optional<Bits> Find(std::string_view stream, std::string_view expected) {
    if (!ok_ || inflateReset(&zs_) != Z_OK) return std::nullopt;
    if (scratch_.size() < expected.size() + 1) scratch_.resize(expected.size() + 1);
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    zs_.avail_in = static_cast<uInt>(stream.size());
    zs_.next_out = reinterpret_cast<Bytef*>(scratch_.data());
    zs_.avail_out = static_cast<uInt>(expected.size() + 1);
    const auto bit = [&] { return 8 * zs_.total_in - static_cast<std::uint64_t>(zs_.data_type & 7); };
    Bits bits;
    bool ended = false;
    for (;;) {
      const int rc = inflate(&zs_, Z_BLOCK);
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK) return std::nullopt;
      // Stopped at a block boundary: before the next block's header, or
      // after the final block (64), before the padding of its last byte.
      if (zs_.data_type & 128) {
        if (zs_.data_type & 64) {
          bits.end = bit();
          ended = true;
        } else {
          bits.final_header = bit();
        }
      }
    }
    if (!ended || zs_.avail_in != 0 || zs_.total_out != expected.size() ||
        std::memcmp(scratch_.data(), expected.data(), expected.size()) != 0) {
      return std::nullopt;
    }
    return bits;
  }

 private:
  z_stream zs_{};
  bool ok_ = false;
  std::string scratch_;
};

// Compresses blocks with libdeflate, one compressor per worker. libdeflate
// writes a complete stream for each block; its final-block bit is cleared and
// an empty stored block after its end brings the next block to a byte
// boundary (the marker of a zlib sync flush), so that the blocks of a member
// join into one stream. Each block starts without the previous one as its
// dictionary, which costs a little ratio at the start of each block.
class Deflater {
 public:
  explicit Deflater(int level)
      : compressor_(level > 0 ? libdeflate_alloc_compressor(level) : nullptr),
        sampler_(level > 0 ? libdeflate_alloc_compressor(1) : nullptr),
        store_only_(level == 0) {}
  ~Deflater() {
    if (compressor_) libdeflate_free_compressor(compressor_);
    if (sampler_) libdeflate_free_compressor(sampler_);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Compress(Block& block) {
    if (store_only_ || !worthCompressing(block.input)) {
      block.stored = true;
      return;
    }
    if (!compressor_) {
      block.error = base::Error("initialize Deflate compressor");
      return;
    }
    // Never more than its stored form: a longer result is not kept.
    const std::size_t limit = StoredSize(block.input.size());
    std::string& out = block.output;
    out.resize(limit + 8);
    const std::size_t produced =
        libdeflate_deflate_compress(compressor_, block.input.data(), block.input.size(), out.data(), limit);
    std::optional<Boundaries::Bits> bits;
    if (produced != 0) bits = boundaries_.Find(std::string_view(out.data(), produced), block.input);
    if (!bits) {
      out.clear();
      block.stored = true;
      return;
    }
    const auto final_bit = static_cast<unsigned char>(1u << (bits->final_header % 8));
    if ((static_cast<unsigned char>(out[bits->final_header / 8]) & final_bit) == 0) {
      out.clear();
      block.stored = true;
      return;
    }
    out[bits->final_header / 8] = static_cast<char>(static_cast<unsigned char>(out[bits->final_header / 8]) & ~final_bit);
    out.resize(static_cast<std::size_t>((bits->end + 7) / 8));
    const unsigned used = static_cast<unsigned>(bits->end % 8);
    if (used != 0) out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) & ((1u << used) - 1));
    // The empty stored block: three header bits of zero (in the last byte
    // when they fit), padding to the byte boundary, then LEN 0 and NLEN.
    if (used == 0 || 8 - used < 3) out.push_back('\0');
    out.append("\x00\x00\xff\xff", 4);
    if (out.size() >= limit) {
      out.clear();
      block.stored = true;
    }
  }

 private:
  // Incompressible data (random bytes, compressed files) is stored outright:
  // a fast trial on a sample decides.
  bool worthCompressing(const std::string& input) {
    if (input.size() < 2 * kSampleBytes || !sampler_) return true;
    char out[kSampleBytes];
    const std::size_t produced =
        libdeflate_deflate_compress(sampler_, input.data() + input.size() / 2, kSampleBytes, out, sizeof out);
    return produced != 0 && produced * 100 < kSampleBytes * 97;
  }

  libdeflate_compressor* compressor_;
  libdeflate_compressor* sampler_;
  bool store_only_;
  Boundaries boundaries_;
};

struct CentralRecord {
  std::string name;
  std::uint32_t mode = 0;
  std::uint16_t flags = 0;
  std::uint16_t time = 0;
  std::uint16_t date = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t offset = 0;
};

class ParallelWriter final : public Writer {
 public:
  ParallelWriter(Sink& sink, Options options) : sink_(sink), options_(options) {
    max_inflight_ = 2 * options_.Threads + 1;
    workers_.reserve(options_.Threads);
    for (unsigned i = 0; i < options_.Threads; ++i) workers_.emplace_back([this] { work(); });
  }

  ~ParallelWriter() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    queued_cv_.notify_all();
    for (auto& t : workers_) t.join();
  }

  base::Status Begin(std::string_view name, std::uint32_t mode, std::int64_t mtime) override {
    if (failed_) return base::Fail(*failed_);
    if (open_ || closed_) return fail(base::Error("zip member cannot start now"));
    if (name.empty() || name.size() > kMax16) return fail(base::Error("zip member name is invalid"));
    CentralRecord rec;
    rec.name = std::string(name);
    rec.mode = mode & 07777;
    rec.flags = kFlagDataDescriptor | (IsAscii(name) ? 0 : kFlagUtf8);
    DosTime(mtime, rec.time, rec.date);
    rec.offset = written_;

    std::string header;
    Put32(header, kLocalHeaderSignature);
    Put16(header, kVersionZip64);
    Put16(header, rec.flags);
    Put16(header, kMethodDeflate);
    Put16(header, rec.time);
    Put16(header, rec.date);
    Put32(header, 0);  // CRC-32, sizes: in the data descriptor
    Put32(header, 0);
    Put32(header, 0);
    Put16(header, static_cast<std::uint16_t>(rec.name.size()));
    Put16(header, 20);
    header.append(rec.name);
    // The ZIP64 field announces 8-byte sizes in the data descriptor.
    Put16(header, kZip64ExtraId);
    Put16(header, 16);
    Put64(header, 0);
    Put64(header, 0);
    if (auto st = emit(header); !st) return st;

    current_ = std::move(rec);
    open_ = true;
    crc_ = 0;
    uncompressed_ = 0;
    compressed_ = 0;
    pending_.clear();
    return {};
  }

  base::Status Write(std::string_view bytes) override {
    if (failed_) return base::Fail(*failed_);
    if (!open_) return fail(base::Error("zip member is not open"));
    while (!bytes.empty()) {
      const std::size_t room = options_.BlockBytes - pending_.size();
      const std::size_t n = std::min(room, bytes.size());
      if (pending_.capacity() < options_.BlockBytes) pending_.reserve(options_.BlockBytes);
      pending_.append(bytes.substr(0, n));
      crc_ = libdeflate_crc32(crc_, bytes.data(), n);
      uncompressed_ += n;
      bytes.remove_prefix(n);
      if (pending_.size() == options_.BlockBytes) {
        if (auto st = submit(); !st) return st;
      }
    }
    return {};
  }

  base::Result<MemberInfo> End() override {
    if (failed_) return base::Fail(*failed_);
    if (!open_) return base::Fail(fail(base::Error("zip member is not open")).error());
    if (!pending_.empty()) {
      if (auto st = submit(); !st) return base::Fail(st.error());
    }
    if (auto st = drain(0); !st) return base::Fail(st.error());
    if (auto st = emitData(std::string_view(kFinalEmptyBlock, sizeof kFinalEmptyBlock)); !st) {
      return base::Fail(st.error());
    }
    current_.crc = crc_;
    current_.uncompressed = uncompressed_;
    current_.compressed = compressed_;

    std::string descriptor;
    Put32(descriptor, kDataDescriptorSignature);
    Put32(descriptor, current_.crc);
    Put64(descriptor, current_.compressed);
    Put64(descriptor, current_.uncompressed);
    if (auto st = emit(descriptor); !st) return base::Fail(st.error());

    MemberInfo info{current_.name, current_.mode, current_.uncompressed, current_.compressed,
                    current_.crc};
    central_.push_back(std::move(current_));
    current_ = {};
    open_ = false;
    std::string().swap(pending_);
    return info;
  }

  base::Status Close() override {
    if (failed_) return base::Fail(*failed_);
    if (open_ || closed_) return fail(base::Error("zip archive cannot be closed now"));
    const std::uint64_t directory_offset = written_;
    for (const CentralRecord& rec : central_) {
      std::string extra;
      if (rec.uncompressed >= kMax32) Put64(extra, rec.uncompressed);
      if (rec.compressed >= kMax32) Put64(extra, rec.compressed);
      if (rec.offset >= kMax32) Put64(extra, rec.offset);
      std::string h;
      Put32(h, kCentralHeaderSignature);
      Put16(h, kVersionMadeByUnix);
      Put16(h, kVersionZip64);
      Put16(h, rec.flags);
      Put16(h, kMethodDeflate);
      Put16(h, rec.time);
      Put16(h, rec.date);
      Put32(h, rec.crc);
      Put32(h, Clamp32(rec.compressed));
      Put32(h, Clamp32(rec.uncompressed));
      Put16(h, static_cast<std::uint16_t>(rec.name.size()));
      Put16(h, static_cast<std::uint16_t>(extra.empty() ? 0 : extra.size() + 4));
      Put16(h, 0);  // comment
      Put16(h, 0);  // disk
      Put16(h, 0);  // internal attributes
      Put32(h, (static_cast<std::uint32_t>(S_IFREG) | rec.mode) << 16);
      Put32(h, Clamp32(rec.offset));
      h.append(rec.name);
      if (!extra.empty()) {
        Put16(h, kZip64ExtraId);
        Put16(h, static_cast<std::uint16_t>(extra.size()));
        h.append(extra);
      }
      if (auto st = emit(h); !st) return st;
    }
    const std::uint64_t directory_size = written_ - directory_offset;
    const std::uint64_t count = central_.size();
    const bool zip64 = count >= kMax16 || directory_size >= kMax32 || directory_offset >= kMax32;
    std::string tail;
    if (zip64) {
      const std::uint64_t record_offset = written_;
      Put32(tail, kZip64EndSignature);
      Put64(tail, 44);
      Put16(tail, kVersionMadeByUnix);
      Put16(tail, kVersionZip64);
      Put32(tail, 0);
      Put32(tail, 0);
      Put64(tail, count);
      Put64(tail, count);
      Put64(tail, directory_size);
      Put64(tail, directory_offset);
      Put32(tail, kZip64LocatorSignature);
      Put32(tail, 0);
      Put64(tail, record_offset);
      Put32(tail, 1);
    }
    const auto count16 = static_cast<std::uint16_t>(count >= kMax16 ? kMax16 : count);
    Put32(tail, kEndSignature);
    Put16(tail, 0);
    Put16(tail, 0);
    Put16(tail, count16);
    Put16(tail, count16);
    Put32(tail, Clamp32(directory_size));
    Put32(tail, Clamp32(directory_offset));
    Put16(tail, 0);
    if (auto st = emit(tail); !st) return st;
    if (auto st = sink_.Flush(); !st) return fail(st.error());
    closed_ = true;
    return {};
  }

  std::uint64_t Members() const override { return central_.size(); }
  std::uint64_t BytesWritten() const override { return written_; }

 private:
  base::Status fail(base::Error err) {
    if (!failed_) failed_ = std::move(err);
    return base::Fail(*failed_);
  }

  base::Status emit(std::string_view bytes) {
    if (auto st = sink_.Write(bytes); !st) return fail(st.error());
    written_ += bytes.size();
    return {};
  }

  base::Status emitData(std::string_view bytes) {
    compressed_ += bytes.size();
    return emit(bytes);
  }

  // Hands the pending bytes to the workers as the next block of the member.
  base::Status submit() {
    auto block = std::make_shared<Block>();
    block->input = std::move(pending_);
    pending_ = std::string();
    {
      std::lock_guard lock(mu_);
      queued_.push_back(block);
      inflight_.push_back(block);
    }
    queued_cv_.notify_one();
    return drain(max_inflight_);
  }

  // Writes finished blocks in order until at most keep are in flight.
  base::Status drain(std::size_t keep) {
    for (;;) {
      std::shared_ptr<Block> front;
      {
        std::unique_lock lock(mu_);
        if (inflight_.size() <= keep) return {};
        done_cv_.wait(lock, [&] { return inflight_.front()->done; });
        front = inflight_.front();
        inflight_.pop_front();
      }
      if (front->error) return fail(*front->error);
      if (auto st = place(*front); !st) return st;
    }
  }

  // Writes one block, as stored blocks whenever its compressed form would take
  // the member's running ratio above the limit.
  base::Status place(Block& block) {
    const std::uint64_t u = block.input.size();
    const std::uint64_t c = block.output.size();
    const std::uint64_t limit = options_.MaxRatio;
    const bool over = u + (uncompressed_done_) > limit * (compressed_ + c);
    uncompressed_done_ += u;
    if (!block.stored && !over) return emitData(block.output);
    std::string stored;
    stored.reserve(StoredSize(u));
    AppendStored(stored, block.input);
    return emitData(stored);
  }

  void work() {
    Deflater deflater(options_.Level);
    for (;;) {
      std::shared_ptr<Block> block;
      {
        std::unique_lock lock(mu_);
        queued_cv_.wait(lock, [&] { return stop_ || !queued_.empty(); });
        if (stop_ && queued_.empty()) return;
        block = queued_.front();
        queued_.pop_front();
      }
      deflater.Compress(*block);
      {
        std::lock_guard lock(mu_);
        block->done = true;
      }
      done_cv_.notify_all();
    }
  }

  Sink& sink_;
  Options options_;
  std::size_t max_inflight_ = 1;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable queued_cv_;
  std::condition_variable done_cv_;
  std::deque<std::shared_ptr<Block>> queued_;
  std::deque<std::shared_ptr<Block>> inflight_;
  bool stop_ = false;

  std::optional<base::Error> failed_;
  bool open_ = false;
  bool closed_ = false;
  std::uint64_t written_ = 0;
  std::vector<CentralRecord> central_;
  CentralRecord current_;
  std::uint32_t crc_ = 0;
  std::uint64_t uncompressed_ = 0;       // bytes written into the member
  std::uint64_t uncompressed_done_ = 0;  // of those, bytes already placed
  std::uint64_t compressed_ = 0;
  std::string pending_;
};

}  // namespace

FdSink::FdSink(int fd, std::size_t buffer_bytes) : fd_(fd), capacity_(std::max<std::size_t>(buffer_bytes, 1)) {
  buffer_.reserve(capacity_);
}

base::Status FdSink::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = base::Error(base::Sprintf("write: %s", std::strerror(errno)));
      return base::Fail(*failed_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Status FdSink::Write(std::string_view bytes) {
  if (failed_) return base::Fail(*failed_);
  offset_ += bytes.size();
  if (buffer_.size() + bytes.size() <= capacity_) {
    buffer_.append(bytes);
    return {};
  }
  if (auto st = Flush(); !st) return st;
  if (bytes.size() >= capacity_) return writeAll(bytes);
  buffer_.append(bytes);
  return {};
}

base::Status FdSink::Flush() {
  if (failed_) return base::Fail(*failed_);
  if (buffer_.empty()) return {};
  auto st = writeAll(buffer_);
  buffer_.clear();
  return st;
}

base::Result<std::unique_ptr<Writer>> Writer::New(Sink& sink, Options options) {
  if (options.Threads == 0) options.Threads = std::max(1u, std::thread::hardware_concurrency());
  if (options.BlockBytes == 0) options.BlockBytes = Options{}.BlockBytes;
  if (options.BlockBytes < 64 * 1024 || options.BlockBytes > 16 * 1024 * 1024 || options.Level < 0 ||
      options.Level > 12 || options.MaxRatio < 2) {
    return base::Fail("zip writer options are invalid");
  }
  return std::unique_ptr<Writer>(new ParallelWriter(sink, options));
}

}  // namespace krv::zip
