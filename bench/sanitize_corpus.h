/*
 * Builds the deterministic workload for the sanitize benchmark and driver: secret strings and log
 * lines that embed some of them. MakeSanitizeCorpus draws every random choice from one seeded
 * generator, so equal arguments give equal secrets and text.
 */
#pragma once

// A reproducible redaction workload at the limits: 4,096 secret values of
// 16 to 64 bytes and 4 MiB of log-like text in which some of them occur.

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace krv::bench {

struct SanitizeCorpus {
  std::vector<std::string> secrets;
  std::string text;
};

inline SanitizeCorpus MakeSanitizeCorpus(std::size_t secret_count = 4096,
                                         std::size_t text_bytes = std::size_t{4} << 20,
                                         unsigned seed = 1234) {
  std::mt19937 rng(seed);
  // Modulo of a 32-bit draw; n must be non-zero.
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string base64 = alnum + "+/";
  const std::string hex = "0123456789abcdef";

  SanitizeCorpus corpus;
  for (std::size_t i = 0; i < secret_count; ++i) {
    // 16 plus 0 to 48, so lengths run from 16 to 64 bytes.
    const std::size_t length = 16 + pick(49);
    // Alphabets rotate by index: hex, then base64, then alphanumeric.
    const std::string& chars = i % 3 == 0 ? hex : (i % 3 == 1 ? base64 : alnum);
    // Every fifth secret starts with sk-, which counts toward its length.
    std::string s = i % 5 == 0 ? "sk-" : "";
    while (s.size() < length) s.push_back(chars[pick(chars.size())]);
    corpus.secrets.push_back(std::move(s));
  }

  const char* services[] = {"core", "frontend", "qdrant", "embedding", "catalog-db"};
  const char* levels[] = {"info", "debug", "warn", "error"};
  const char* messages[] = {
      "request handled path=/api/v1/sessions status=200 duration_ms=",
      "connected to upstream host=qdrant:6333 pool_size=",
      "agent session started workspace=main model=gpt-4o tokens_used=",
      "embedding batch finished documents=128 elapsed_ms=",
      "checkpoint written wal_bytes=",
      "retrying request attempt=",
  };
  std::size_t line = 0;
  while (corpus.text.size() < text_bytes) {
    corpus.text += "2024-06-11T10:";
    corpus.text += std::to_string(10 + line / 3600 % 50) + ":" + std::to_string(10 + line % 50) + ".";
    corpus.text += std::to_string(100000 + line % 900000) + "Z ";
    corpus.text += services[pick(std::size(services))];
    corpus.text += " | ";
    corpus.text += levels[pick(std::size(levels))];
    corpus.text += " ";
    corpus.text += messages[pick(std::size(messages))];
    corpus.text += std::to_string(pick(100000));
    if (line % 40 == 0) {
      corpus.text += " header=Bearer ";
      corpus.text += corpus.secrets[pick(corpus.secrets.size())];
    }
    if (line % 97 == 0) {
      corpus.text += " payload={\"auth\":\"";
      corpus.text += corpus.secrets[pick(corpus.secrets.size())];
      corpus.text += "\"}";
    }
    corpus.text += "\n";
    ++line;
  }
  // Trimming to text_bytes can cut the last line, and a secret in it, short.
  corpus.text.resize(text_bytes);
  return corpus;
}

}  // namespace krv::bench
