// Times at the ends of their types: civil fields, differences and RFC 3339
// text without overflow, and a text that always parses back.
#include <gtest/gtest.h>

#include <limits>

#include "util/util.h"

namespace kv::util {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
constexpr int32_t kMax32 = std::numeric_limits<int32_t>::max(), kMin32 = std::numeric_limits<int32_t>::min();

TEST(TimeLimits, CivilFieldsAtBothEndsWithAnOffset) {
  // 2^63 - 1 seconds: year 292277026596, Dec 4, 15:30:07 UTC.
  const struct {
    Time t;
    Time::Civil want;
  } cases[] = {
      {{kMax, 0, 3600}, {292277026596, 12, 4, 16, 30, 7}},
      {{kMax, 0, 0}, {292277026596, 12, 4, 15, 30, 7}},
      {{kMin, 0, -3600}, {-292277022657, 1, 27, 7, 29, 52}},
      {{kMin, 0, 0}, {-292277022657, 1, 27, 8, 29, 52}},
      {{-1, 0, 0}, {1969, 12, 31, 23, 59, 59}},
      {{-86400, 0, 86399}, {1969, 12, 31, 23, 59, 59}},
      {{0, 0, kMin32}, {1901, 12, 13, 20, 45, 52}},
  };
  for (const auto& c : cases) {
    const Time::Civil got = c.t.ToCivil();
    EXPECT_EQ(got.year, c.want.year) << c.t.unix_sec << " " << c.t.offset_sec;
    EXPECT_EQ(std::tie(got.month, got.day, got.hour, got.minute, got.second),
              std::tie(c.want.month, c.want.day, c.want.hour, c.want.minute, c.want.second))
        << c.t.unix_sec << " " << c.t.offset_sec;
  }
}

TEST(TimeLimits, RFC3339TextAlwaysParsesBack) {
  const struct {
    Time t;
    const char* text;
  } cases[] = {
      {{kMax, 0, 3600}, "9999-12-31T23:59:59.999999999+01:00"},
      {{kMin, 0, -3600}, "0000-01-01T00:00:00-01:00"},
      {{kMax, kMax32, kMax32}, "9999-12-31T23:59:59.999999999+23:59"},
      {{kMin, kMin32, kMin32}, "0000-01-01T00:00:00-23:59"},
      {{1723537145, -500'000'000, 0}, "2024-08-13T08:19:04.5Z"},         // nanoseconds below zero
      {{1723537145, 1'500'000'000, 0}, "2024-08-13T08:19:06.5Z"},        // and past the second
      {{1723537145, 0, 3601}, "2024-08-13T09:19:05+01:00"},              // offset seconds cut
      {{1723537145, 0, -59}, "2024-08-13T08:19:05Z"},
      {{1723537145, 0, 90000}, "2024-08-14T08:18:05+23:59"},             // offset beyond a day
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
      {{253402300800, 0, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{-62167219200, 0, 0}, "0000-01-01T00:00:00Z"},
      {{-62167219201, 5, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const std::string text = c.t.RFC3339();
    EXPECT_EQ(text, c.text);
    auto back = Time::ParseRFC3339(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().msg;
    EXPECT_EQ(back->RFC3339(), text);
  }
}

TEST(TimeLimits, SecondsBetweenTheEnds) {
  const Time late{kMax, 999'999'999, 0}, early{kMin, 0, 0};
  EXPECT_DOUBLE_EQ(late.SecondsSince(early), 18446744073709551615.0);
  EXPECT_DOUBLE_EQ(early.SecondsSince(late), -18446744073709551615.0);
  EXPECT_DOUBLE_EQ(Time({5, kMax32, 0}).SecondsSince(Time{4, kMin32, 0}), 1 + 4294967295 / 1e9);
  EXPECT_DOUBLE_EQ(Time::FromUnix(1723537145, 500'000'000).SecondsSince(Time::FromUnix(1723537140)), 5.5);
}

}  // namespace
}  // namespace kv::util
