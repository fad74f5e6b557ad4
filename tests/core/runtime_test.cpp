// Log line format, hex text, the random source and the clocks.
#include <cstdint>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/hex.h"
#include "core/log.h"
#include "core/random.h"

namespace {

std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogTest, FormatsOneLinePerMessage) {
  struct Case {
    std::tm when;
    std::string message;
    std::string want;
  };
  const std::vector<Case> cases = {
      {at(2024, 3, 7, 9, 5, 2), "obd: polling", "2024/03/07 09:05:02 obd: polling\n"},
      {at(1999, 12, 31, 23, 59, 59), "done\n", "1999/12/31 23:59:59 done\n"},
      {at(2024, 1, 1, 0, 0, 0), "", "2024/01/01 00:00:00 \n"},
      // A line break inside a message must not start a forged second line.
      {at(2024, 1, 1, 0, 0, 0), "a\nb\r\nc", "2024/01/01 00:00:00 a b  c\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::FormatLogLine(c.when, c.message), c.want) << c.message;
  }
}

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(core::HexEncode({}), "");
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(core::HexEncode(bytes), "00017f80abff");
}

TEST(RandomTest, HexTokensHaveTheAskedLengthAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = core::RandomHex(16);
    ASSERT_TRUE(token.ok()) << token.error().message();
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 8u);
  auto empty = core::RandomHex(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
}

TEST(RandomTest, BytesFillTheWholeBuffer) {
  // 4096 zero bytes left as they were would mean a part of the buffer was skipped.
  std::vector<std::uint8_t> buf(4096, 0);
  ASSERT_TRUE(core::RandomBytes(buf).ok());
  std::size_t zeros = 0;
  for (auto b : buf) zeros += b == 0;
  EXPECT_LT(zeros, 64u);  // about 16 expected
  EXPECT_TRUE(core::RandomByte().ok());
}

// The C library's own reading of the Unix time, in milliseconds. Not
// std::time(): that reads the coarse clock, which may lag a tick behind.
std::int64_t unixMsFromC() {
  std::timespec ts{};
  EXPECT_EQ(std::timespec_get(&ts, TIME_UTC), TIME_UTC);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

TEST(ClockTest, WallClockIsUnixMillisecondsAndMonotonicNeverGoesBack) {
  const std::int64_t before = unixMsFromC();
  const std::int64_t now = core::NowMs();
  const std::int64_t after = unixMsFromC();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);

  std::int64_t last = core::MonotonicMs();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t t = core::MonotonicMs();
    EXPECT_GE(t, last);
    last = t;
  }
}

}  // namespace
