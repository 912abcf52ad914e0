// Command-line driver for comparing Sanitize with other tools.
//
//   sanitize_driver generate DIR      writes DIR/patterns.txt (one secret per
//                                     line) and DIR/text.txt
//   sanitize_driver run PATTERNS TEXT sanitizes TEXT with the secrets of
//                                     PATTERNS, writes the result to standard
//                                     output and the Sanitize time to standard error

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "bench/sanitize_corpus.h"
#include "output/sanitize.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out.clear();
  char chunk[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// The text is mapped rather than copied, as a tool reading a pipe into a
// reused buffer would not pay for fresh memory either.
struct MappedFile {
  const char* data = nullptr;
  std::size_t size = 0;
  ~MappedFile() {
    if (data != nullptr) munmap(const_cast<char*>(data), size);
  }
};

bool MapFile(const std::string& path, MappedFile& out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return st.st_size == 0;
  }
  void* p = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  out.data = static_cast<const char*>(p);
  out.size = static_cast<std::size_t>(st.st_size);
  return true;
}

int Generate(const std::string& dir) {
  const krv::bench::SanitizeCorpus corpus = krv::bench::MakeSanitizeCorpus();
  std::ofstream patterns(dir + "/patterns.txt", std::ios::binary);
  for (const std::string& s : corpus.secrets) patterns << s << '\n';
  std::ofstream text(dir + "/text.txt", std::ios::binary);
  text << corpus.text;
  if (!patterns || !text) {
    std::cerr << "sanitize_driver: cannot write to " << dir << "\n";
    return 1;
  }
  return 0;
}

int Run(const std::string& patterns_path, const std::string& text_path) {
  std::string patterns_text;
  MappedFile mapped;
  if (!ReadFile(patterns_path, patterns_text) || !MapFile(text_path, mapped)) {
    std::cerr << "sanitize_driver: cannot read input\n";
    return 1;
  }
  std::vector<std::string> secrets;
  std::istringstream lines(patterns_text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) secrets.push_back(line);
  }
  const auto start = std::chrono::steady_clock::now();
  const std::string_view text(mapped.data == nullptr ? "" : mapped.data, mapped.size);
  const std::string out = krv::output::Sanitize(text, secrets);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fprintf(stderr, "sanitize: %zu secrets, %zu bytes in %.1f ms\n", secrets.size(), text.size(),
               std::chrono::duration<double, std::milli>(elapsed).count());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "generate") return Generate(args[1]);
  if (args.size() == 3 && args[0] == "run") return Run(args[1], args[2]);
  std::cerr << "usage: sanitize_driver generate DIR | run PATTERNS TEXT\n";
  return 2;
}
