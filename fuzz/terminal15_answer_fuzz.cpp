// Terminal-15 answers of any content: the parser accepts exactly the
// seven-byte answers with payload length 1 and control word 0x0010 whose
// status bits say on or off, and reads nothing past the answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "telemetry/hsfz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that reading past them is caught.
  const std::vector<std::uint8_t> answer(data, data + size);
  auto got = telemetry::ParseTerminal15(answer);
  const bool frame = size == 7 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 && data[4] == 0 &&
                     data[5] == 0x10;
  const bool known = frame && (data[6] & 0x0C) <= 0x04;
  if (got.ok() != known) __builtin_trap();
  if (got.ok() && *got != ((data[6] & 0x04) != 0 ? telemetry::IgnitionOn : telemetry::IgnitionOff)) {
    __builtin_trap();
  }
  if (!got.ok() && got.error().message() != (frame ? telemetry::ErrUnknownTerminal15 : telemetry::ErrInvalidTerminal15)) {
    __builtin_trap();
  }
  return 0;
}
