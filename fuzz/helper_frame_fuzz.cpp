// Helper-link frame bodies of any content: the strict frame decoder, the
// acceptance rules on both ends of the link, and the receive-rate window.
//
// A frame the decoder accepts must encode back to itself whenever it can be
// encoded (escaping may make it longer than a frame may be), and the verdicts
// must agree with what each end is allowed to receive. The rate window is
// driven with time steps taken from the input and checked against the rule
// "a window restarts once it is a full window old; the 101st frame in it is
// one too many".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridgecontrol/link.h"
#include "session/command.h"
#include "session/state.h"

namespace {

namespace bc = bridgecontrol;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void checkFrame(const bc::Frame& f) {
  // Decoding the encoding gives the same frame.
  if (auto text = bc::encodeFrame(f)) {
    check(text->size() <= bc::MaxFrameBytes);
    auto again = bc::decodeFrame(*text);
    check(again.ok());
    check(*again == f);
  }

  session::State helperState;
  const bc::Verdict atHelper = bc::classify(bc::Side::Helper, f, helperState);
  session::State hostState;
  const bc::Verdict atHost = bc::classify(bc::Side::Host, f, hostState);

  if (bc::heartbeat(f)) {
    check(atHelper == bc::Verdict::Ignore && atHost == bc::Verdict::Ignore);
    return;
  }
  // A token belongs to the pairing's first frame only.
  if (!f.Token.empty()) check(atHelper == bc::Verdict::End && atHost == bc::Verdict::End);

  // The helper takes commands and nothing else.
  check(atHelper == bc::Verdict::Command || atHelper == bc::Verdict::End);
  if (atHelper == bc::Verdict::Command) {
    check(f.Type == bc::frame::Command && f.Token.empty() && f.State.text.empty() && !f.Failed);
    check(!f.ID.empty() && f.ID.size() <= session::MaxCommandIDBytes);
    check(f.Command == session::command::CreateSession || f.Command == session::command::EndSession);
  }

  // The HOST takes states and results and nothing else.
  check(atHost == bc::Verdict::State || atHost == bc::Verdict::Result || atHost == bc::Verdict::End);
  if (atHost == bc::Verdict::State) {
    check(f.Type == bc::frame::State && f.ID.empty() && f.Command.empty() && f.Token.empty() && !f.Failed);
    check(bc::validState(hostState));
    check(hostState.Role == session::RoleHost && hostState.HelperPairingCode.empty());
    check(hostState.Stats.Active >= 0 && hostState.Stats.Active <= bc::MaxHelperStreams);
  }
  if (atHost == bc::Verdict::Result) {
    check(f.Type == bc::frame::Result && f.Command.empty() && f.State.text.empty() && f.Token.empty());
  }
}

// Each input byte is the time since the previous frame, in milliseconds.
void checkRate(const std::uint8_t* data, std::size_t size) {
  using Clock = bc::RateWindow::Clock;
  constexpr std::chrono::milliseconds window{1000};
  const Clock::time_point start{};
  bc::RateWindow rate(start, window);
  Clock::time_point now = start, windowStart = start;
  std::uint32_t inWindow = 0;
  for (std::size_t i = 0; i < size; ++i) {
    now += std::chrono::milliseconds(data[i] % 64);
    if (now - windowStart >= window) {
      windowStart = now;
      inWindow = 0;
    }
    ++inWindow;
    check(rate.count(now) == (inWindow <= bc::MaxFramesPerWindow));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto f = bc::decodeFrame(body);
  if (size > bc::MaxFrameBytes || size == 0) check(!f.ok());
  if (f) checkFrame(*f);
  checkRate(data, size);
  return 0;
}
