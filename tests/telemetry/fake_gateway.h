// A scripted gateway on 127.0.0.1 for the diagnostic channel's tests: it
// accepts one connection and plays a script of steps, checking every byte the
// channel sends against the script. Whatever arrives after the script (until
// the channel closes) is reported as unexpected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "telemetry/profiles.h"

namespace telemetrytest {

using Bytes = std::vector<std::uint8_t>;

// A built-in profile the channel accepts: tester 0xF4 (HSFZ) or 0x0EF4 (DoIP),
// ECU 0x12 with one identification DID (0xF190) and a battery DID (`batteryDID`,
// `batterySize` bytes), and an ignition DID 0x1234 at ECU 0x40.
telemetry::EcuProfile profileFor(std::string protocol, std::uint16_t batteryDID = 0x5815, int batterySize = 1);

// "00 00 00 05 00 01" to bytes (blanks ignored).
Bytes hx(std::string_view text);
std::string hexText(const Bytes& bytes);

struct Step {
  enum class Kind {
    Expect,  // read exactly these bytes from the channel
    Send,    // write these bytes
    Reset,   // drop the connection rudely (RST)
    Stall,   // send nothing more; wait for the channel to close its end
  };
  Kind kind;
  Bytes bytes;
};

inline Step expect(std::string_view hex) { return {Step::Kind::Expect, hx(hex)}; }
inline Step send(std::string_view hex) { return {Step::Kind::Send, hx(hex)}; }
inline Step send(Bytes bytes) { return {Step::Kind::Send, std::move(bytes)}; }
inline Step reset() { return {Step::Kind::Reset, {}}; }
inline Step stall() { return {Step::Kind::Stall, {}}; }

class FakeGateway {
 public:
  explicit FakeGateway(std::vector<Step> script);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the script to end (the channel closed, or the gateway reset it).
  void join();
  // Mismatches and unexpected bytes, in order; empty when the channel sent
  // exactly what the script expects.
  std::vector<std::string> problems();
  // The number of steps played so far.
  int stepsDone() const { return steps_.load(); }
  // The channel's end of the connection was seen closed.
  bool sawClose() const { return closed_.load(); }

 private:
  void run(std::vector<Step> script);
  void problem(std::string text);

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> steps_{0};
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::vector<std::string> problems_;
  std::thread thread_;
};

}  // namespace telemetrytest
