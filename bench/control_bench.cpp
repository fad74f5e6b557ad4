// Control-channel costs against Boost.JSON's own in the same run:
//   DecodeCommand of a typical line vs boost::json::parse of the same bytes;
//   encoding a full State vs boost::json::serialize of an equivalent value.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "core/json.h"
#include "session/command.h"
#include "session/state.h"

namespace {

// Times four loops over two inputs: a fixed command line and one filled state. The command line
// goes through the session decoder in one loop and through Boost's generic parser in another. The
// state is encoded by the project's encoder, and that encoder's own output, parsed back into a
// Boost value, is what Boost serializes. Inputs are built before the timed loops, so the loops pay
// only for converting them and for destroying each result.
const std::string commandLine = R"({"id":"cmd-000042","type":"JOIN_SESSION","code":"VANT-ABC234"})";

void BM_DecodeCommand(benchmark::State& st) {
  for (auto _ : st) {
    auto r = session::DecodeCommand(commandLine);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecodeCommand);

void BM_BoostParseCommand(benchmark::State& st) {
  for (auto _ : st) {
    auto v = boost::json::parse(commandLine);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BoostParseCommand);

// A state as a busy HOST publishes it: vehicle, network snapshot, telemetry.
session::State fullState() {
  session::State s = session::initialState("HOST");
  s.TelemetryReceivedAt = 1765700000123;
  // Samples is filled through a pointer-like access below, so it needs this empty vector in place
  // before the first push_back.
  session::NetworkSnapshot n{1765700000000, {23.25, 24.5, 41.125, 3.75, 1.5, "STABLE"}, std::vector<session::LatencySample>{}};
  for (int i = 0; i < 60; ++i) {
    // One sample a second, ending exactly at the snapshot's own time: i = 59 gives 1765699941000 +
    // 59000 = 1765700000000, with values 27.375 and 4.6875.
    n.Samples->push_back({1765699941000 + i * 1000, 20.0 + i * 0.125, 1.0 + i * 0.0625});
  }
  s.Network = n;
  s.Stats = {2, 123456, 654321, 98765, "EOF"};
  s.Telemetry = telemetry::Empty("OK");
  s.Telemetry.Timestamp = 1765700000100;
  s.Telemetry.UpdatedAt = telemetry::FieldTimes{1765700000000, 1765700000001, 1765700000002};
  s.Telemetry.Sample.BatteryVoltage = 12.62;
  s.Telemetry.Sample.Ignition = "ON";
  s.Telemetry.Sample.EngineState = "RUNNING";
  s.Telemetry.Sample.RPM = 812.5;
  s.Telemetry.MeasuredAt = 1765700000002;
  s.Telemetry.Source = "HSFZ_KL15";
  s.Telemetry.Support = telemetry::Support{"", false, "SUPPORTED", "SUPPORTED", "SUPPORTED"};
  s.BridgeStatus = "UNSUPPORTED";
  s.Vehicle = enet::Identity{"WBA12345678901234", "00:1A:37:12:34:56", "169.254.10.20", "en7", "169.254.10.1",
                             "DOIP", enet::DoIPIdentity{2, 0x1010, "001A37123456", "001A37123456", 0, 0}, ""};
  s.DiscoveryStatus = "FOUND";
  s.Status = "CONNECTED";
  s.Code = "VANT-ABC234";
  s.PeerConnected = true;
  s.RTT = 23.25;
  s.Quality = "Excellent";
  s.MeasuredAt = 1765700000000;
  s.StartedAt = 1765699000000;
  s.ExpiresAt = 1765702600000;
  return s;
}

void BM_EncodeState(benchmark::State& st) {
  const session::State s = fullState();
  for (auto _ : st) {
    auto text = core::json::encode(s);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeState);

void BM_BoostSerializeState(benchmark::State& st) {
  // Parsing the encoder's text gives Boost the same fields and values to write, so the two results
  // can be compared. The encode and the parse both happen once, outside the timing.
  const boost::json::value v = boost::json::parse(*core::json::encode(fullState()));
  for (auto _ : st) {
    auto text = boost::json::serialize(v);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_BoostSerializeState);

}  // namespace

BENCHMARK_MAIN();
