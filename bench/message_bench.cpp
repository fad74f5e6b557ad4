// Relay message decoding against Boost.JSON's own parse in the same run:
// decodeMessage of a typical NETWORK_QUALITY message with 60 samples (shape
// check, two record decodes, the exact-members rule) and the snapshot's
// validity rules, vs boost::json::parse of the same bytes. The run ends with
// the ratio.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>

#include "core/json.h"
#include "session/message.h"
#include "session/network.h"

namespace {

std::string networkQualityMessage() {
  session::NetworkSnapshot n{1765700000000,
                             {23.25, 24.5, 41.125, 3.75, 1.5, "STABLE"},
                             std::vector<session::LatencySample>{}};
  for (int i = 0; i < 60; ++i) {
    n.Samples->push_back({1765699941000 + i * 1000, 20.0 + i * 0.125, 1.0 + i * 0.0625});
  }
  core::json::Writer w;
  w.beginObject();
  w.key("type");
  w.string(session::msg::NetworkQuality);
  w.key("network");
  core::json::encodeRecord(w, n);
  w.endObject();
  return std::move(w.take().value());
}

const std::string text = networkQualityMessage();

void BM_DecodeMessage(benchmark::State& st) {
  for (auto _ : st) {
    auto m = session::decodeMessage(text);
    benchmark::DoNotOptimize(m);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeMessage);

void BM_DecodeAndValidate(benchmark::State& st) {
  for (auto _ : st) {
    auto m = session::decodeMessage(text);
    bool ok = m && session::validNetwork(m->Network);
    benchmark::DoNotOptimize(ok);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeAndValidate);

void BM_BoostParse(benchmark::State& st) {
  for (auto _ : st) {
    auto v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_BoostParse);

// The console output, then the ratios of CPU time to the bare parse (the mean
// over repetitions; CPU time, because the machine may be shared).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // Single runs, or the means when only aggregates are reported.
      bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type != Run::RT_Iteration && !mean) continue;
      auto& [sum, count] = times_[r.run_name.function_name];
      sum += r.GetAdjustedCPUTime();
      ++count;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto base = times_.find("BM_BoostParse");
    if (base == times_.end()) return;
    double baseMean = base->second.first / base->second.second;
    std::printf("message: %zu bytes, 60 samples\n", text.size());
    for (const auto& [name, t] : times_) {
      if (name == base->first) continue;
      std::printf("%s / BM_BoostParse (CPU time) = %.2fx\n", name.c_str(),
                  t.first / t.second / baseMean);
    }
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
