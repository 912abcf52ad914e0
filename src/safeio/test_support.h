#pragma once

// Helpers for the safeio and lifecycle tests: a temporary directory under
// /tmp, small file utilities, scripted random sources and a fork helper.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "safeio/files.h"

#include "base/error.h"
#include "base/random.h"

// Every refusal must be the package's one error, by identity and by text.
#define EXPECT_UNSAFE(expr)                                                  \
  do {                                                                       \
    auto result_ = (expr);                                                   \
    ASSERT_FALSE(result_.has_value()) << #expr;                              \
    EXPECT_TRUE(result_.error().Is(::krv::safeio::ErrUnsafeFile())) << #expr; \
    EXPECT_EQ(result_.error().Message(), "unsafe file") << #expr;            \
  } while (0)

namespace krv::safeio::testing {

// A fresh directory (root-owned, 0700 as made by mkdtemp) removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/krv-safeio-XXXXXX";
    char* made = ::mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& contents, mode_t mode = 0600) {
  ::unlink(path.c_str());
  std::ofstream(path, std::ios::binary) << contents;
  ::chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void MakeDir(const std::string& path, mode_t mode = 0700) {
  ::mkdir(path.c_str(), mode);
  ::chmod(path.c_str(), mode);
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline std::size_t CountEntries(const std::string& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Always answers with the same bytes, so every temporary name is the same.
class FixedRandom final : public base::RandomSource {
 public:
  explicit FixedRandom(char byte = '\x5a') : byte_(byte) {}
  base::Result<std::string> Bytes(std::size_t count) override {
    ++calls;
    return std::string(count, byte_);
  }
  int calls = 0;

 private:
  char byte_;
};

class FailingRandom final : public base::RandomSource {
 public:
  base::Result<std::string> Bytes(std::size_t) override {
    return base::Fail("random source is unavailable");
  }
};

// Runs fn in a forked child and returns its exit code (-1 when it did not exit).
inline int RunInChild(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = fn();
    ::_exit(code);
  }
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace krv::safeio::testing
