#pragma once
// Test support: a byte source over a string. Not for production code.
#include <algorithm>
#include <string>

#include "backup/stream.h"

namespace krv::backup::testing {

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - offset_);
    std::copy_n(data_.data() + offset_, n, buffer);
    offset_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

}  // namespace krv::backup::testing
