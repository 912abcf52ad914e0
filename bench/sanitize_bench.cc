// Sanitize at its limits: 4,096 secrets over 4 MiB of log-like text.

#include <benchmark/benchmark.h>

#include "bench/sanitize_corpus.h"
#include "output/sanitize.h"

namespace {

// Built on first use and shared by every benchmark. Each benchmark fetches it before its timed
// loop, so building the 4 MiB corpus is never timed.
const krv::bench::SanitizeCorpus& Corpus() {
  static const krv::bench::SanitizeCorpus corpus = krv::bench::MakeSanitizeCorpus();
  return corpus;
}

void BM_SanitizeMaximum(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    std::string out = krv::output::Sanitize(corpus.text, corpus.secrets);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts the whole input text once per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.text.size()));
}
BENCHMARK(BM_SanitizeMaximum)->Unit(benchmark::kMillisecond);

void BM_AssignmentPassOnly(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    // With an empty secret list Sanitize has no values to match, so this times the rest of its
    // work alone.
    std::string out = krv::output::Sanitize(corpus.text, {});
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.text.size()));
}
BENCHMARK(BM_AssignmentPassOnly)->Unit(benchmark::kMillisecond);

void BM_SecretPassOnly(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    std::string out;
    // Fills out and returns a flag; both are kept so neither the call nor its result is optimized
    // away.
    bool fast = krv::output::detail::ReplaceSecretsFast(corpus.text, corpus.secrets, out);
    benchmark::DoNotOptimize(fast);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.text.size()));
}
BENCHMARK(BM_SecretPassOnly)->Unit(benchmark::kMillisecond);

// Texts of growing size through the free function (which picks its method
// by size) and through a prepared Sanitizer.
void BM_SanitizeBySize(benchmark::State& state) {
  const auto& corpus = Corpus();
  // Each run times a prefix of the corpus whose length is the range argument.
  const std::string text = corpus.text.substr(0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = krv::output::Sanitize(text, corpus.secrets);
    benchmark::DoNotOptimize(out);
  }
}
// Multiplier 4 from 256 to 1 MiB gives seven sizes: 256, 1 KiB, 4 KiB, 16 KiB, 64 KiB, 256 KiB and
// 1 MiB.
BENCHMARK(BM_SanitizeBySize)->RangeMultiplier(4)->Range(256, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_SequentialBySize(benchmark::State& state) {
  const auto& corpus = Corpus();
  const std::string text = corpus.text.substr(0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = krv::output::detail::ReplaceSecretsSequential(text, corpus.secrets);
    benchmark::DoNotOptimize(out);
  }
}
// Stops at 64 KiB, five sizes from 256.
BENCHMARK(BM_SequentialBySize)->RangeMultiplier(4)->Range(256, 65536)->Unit(benchmark::kMicrosecond);

void BM_PreparedBySize(benchmark::State& state) {
  const auto& corpus = Corpus();
  // Built outside the loop, so only Sanitize on the prepared object is timed; BM_PrepareSanitizer
  // times the construction alone.
  const krv::output::Sanitizer sanitizer(corpus.secrets);
  const std::string text = corpus.text.substr(0, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = sanitizer.Sanitize(text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PreparedBySize)->RangeMultiplier(4)->Range(256, 1 << 20)->Unit(benchmark::kMicrosecond);

void BM_PrepareSanitizer(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
    krv::output::Sanitizer sanitizer(corpus.secrets);
    benchmark::DoNotOptimize(sanitizer);
  }
}
BENCHMARK(BM_PrepareSanitizer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
