// Sanitize at its limits: 4,096 secrets over 4 MiB of log-like text.

#include <benchmark/benchmark.h>

#include "bench/sanitize_corpus.h"
#include "output/sanitize.h"

namespace {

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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.text.size()));
}
BENCHMARK(BM_SanitizeMaximum)->Unit(benchmark::kMillisecond);

void BM_AssignmentPassOnly(benchmark::State& state) {
  const auto& corpus = Corpus();
  for (auto _ : state) {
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
    bool fast = krv::output::detail::ReplaceSecretsFast(corpus.text, corpus.secrets, out);
    benchmark::DoNotOptimize(fast);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(corpus.text.size()));
}
BENCHMARK(BM_SecretPassOnly)->Unit(benchmark::kMillisecond);

void BM_SanitizeDetailShort(benchmark::State& state) {
  const auto& corpus = Corpus();
  const std::string detail = corpus.text.substr(0, 2000);
  for (auto _ : state) {
    std::string out = krv::output::SanitizeDetail(detail, corpus.secrets);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SanitizeDetailShort)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
