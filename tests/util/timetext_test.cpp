// Relative-time and date texts, and the RFC 3339 form of points in time.
#include <cmath>

#include <gtest/gtest.h>

#include "util/util.h"

namespace kv::util {
namespace {

constexpr double kHour = 3600;
constexpr double kDay = 24 * kHour;

// 2024-08-13T10:19:05+02:00
const Time kNow = Time::FromUnix(1'723'537'145, 0, 2 * 3600);

// The instant `seconds` before kNow (negative: after), in the given zone.
Time Before(double seconds, int32_t offset_sec = 2 * 3600) {
  const double whole = std::floor(seconds);
  const auto nsec = static_cast<int32_t>(std::llround((seconds - whole) * 1e9));
  // kNow has no fraction: subtract whole+1 seconds and add back the rest.
  if (nsec == 0) return Time::FromUnix(kNow.unix_sec - static_cast<int64_t>(whole), 0, offset_sec);
  return Time::FromUnix(kNow.unix_sec - static_cast<int64_t>(whole) - 1, 1'000'000'000 - nsec, offset_sec);
}

struct RelativeCase {
  const char* name;
  double seconds_back;
  std::string_view ago;
  std::string_view brief;
};

class RelativeTimeTest : public ::testing::TestWithParam<RelativeCase> {};

TEST_P(RelativeTimeTest, TimeagoAndTimeBrief) {
  const auto& c = GetParam();
  const Time t = Before(c.seconds_back);
  ASSERT_NEAR(kNow.SecondsSince(t), c.seconds_back, 1e-6);
  EXPECT_EQ(Timeago(t, kNow), c.ago);
  EXPECT_EQ(TimeBrief(t, kNow), c.brief);
}

INSTANTIATE_TEST_SUITE_P(
    Spans, RelativeTimeTest,
    ::testing::Values(RelativeCase{"zero_span", 0, "0s ago", "0s"},
                      RelativeCase{"s59_4", 59.4, "59s ago", "59s"},
                      RelativeCase{"s59_5_rounds_to_a_minute", 59.5, "1:00 ago", "1:00"},
                      RelativeCase{"s125", 125, "2:05 ago", "2:05"},
                      RelativeCase{"s3599_4", 3599.4, "59:59 ago", "59:59"},
                      RelativeCase{"s3599_5_rounds_to_an_hour", 3599.5, "1h ago", "1h"},
                      RelativeCase{"h11m59", 11 * kHour + 59 * 60, "11h ago", "11h"},
                      RelativeCase{"h12_is_yesterday", 12 * kHour, "yesterday", "1d"},
                      RelativeCase{"h20", 20 * kHour, "yesterday", "1d"},
                      RelativeCase{"h35m59", 35 * kHour + 59 * 60, "yesterday", "1d"},
                      RelativeCase{"h36", 36 * kHour, "2d ago", "2d"},
                      RelativeCase{"d6h11m59", 6 * kDay + 11 * kHour + 59 * 60, "6d ago", "6d"},
                      RelativeCase{"d6h12_is_a_date", 6 * kDay + 12 * kHour, "2024-08-06", "2024-08-06"},
                      RelativeCase{"future_30s", -30, "-30s ago", "-30s"},
                      RelativeCase{"future_11h59m", -(11 * kHour + 59 * 60), "-43140s ago", "-43140s"},
                      RelativeCase{"future_12h", -12 * kHour, "negative?", "negative?"},
                      RelativeCase{"future_3d", -3 * kDay, "negative?", "negative?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelativeTimeZeroTest, ZeroTimeIsDash) {
  EXPECT_EQ(Timeago(Time{}, kNow), "-");
  EXPECT_EQ(TimeBrief(Time{}, kNow), "-");
  EXPECT_EQ(Timeago(Time{}), "-");
}

TEST(RelativeTimeZeroTest, DateFormUsesTheTimesOwnZone) {
  // 2024-08-06T20:19:05Z is already the 7th at +05:00.
  const Time t = Before(6 * kDay + 12 * kHour, 5 * 3600);
  EXPECT_EQ(Timeago(t, kNow), "2024-08-07");
  EXPECT_EQ(Before(6 * kDay + 12 * kHour, 0).RFC3339(), "2024-08-06T20:19:05Z");
}

TEST(RecentTest, LessThanAnHourAfterRounding) {
  EXPECT_TRUE(Recent(Before(3599.4), kNow));
  EXPECT_FALSE(Recent(Before(3599.5), kNow));
  EXPECT_TRUE(Recent(Before(-5 * kDay), kNow));
  EXPECT_FALSE(Recent(Time{}, kNow));
  EXPECT_TRUE(Recent(Time::Now()));
}

TEST(FormatDateTest, CivilFieldsInOwnZone) {
  // 2024-12-31T23:30:07Z
  const int64_t instant = 1'735'687'807;
  EXPECT_EQ(FormatDate(Time::FromUnix(instant, 0, 0)), "2024-12-31");
  EXPECT_EQ(FormatDate(Time::FromUnix(instant, 0, 3600)), "2025-01-01");
  EXPECT_EQ(FormatDate(Time{}), "0001-01-01");

  const Time t = Time::FromUnix(instant, 0, -5 * 3600 - 1800);  // 18:00:07 at -05:30
  EXPECT_EQ(FormatDatef("", t), "2024-12-31");
  EXPECT_EQ(FormatDatef("%Y-%m-%d %H:%M:%S 100%%", t), "2024-12-31 18:00:07 100%");
  EXPECT_EQ(FormatDatef("%a %d %b %y %I:%M %p %z", t), "Tue 31 Dec 24 06:00 PM -0530");
  EXPECT_EQ(FormatDatef("%F %T %Q", t), "2024-12-31 18:00:07 %Q");
}

TEST(RFC3339Test, RoundTripKeepsInstantAndZone) {
  for (std::string_view text : {"2024-08-13T08:19:05Z", "2024-08-13T10:19:05.5+02:00",
                                "1999-12-31T23:59:59.123456789-05:30", "2024-02-29T00:00:00.000001+14:00",
                                "0001-01-01T00:00:00Z"}) {
    auto t = Time::ParseRFC3339(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error().msg;
    EXPECT_EQ(t->RFC3339(), text);
  }
  auto zero = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(Time{}.RFC3339(), "0001-01-01T00:00:00Z");

  auto east = Time::ParseRFC3339("2024-08-13T10:19:05+02:00");
  auto utc = Time::ParseRFC3339("2024-08-13T08:19:05Z");
  EXPECT_TRUE(east->SameInstant(*utc));
  EXPECT_EQ(east->offset_sec, 7200);
  EXPECT_EQ(east->unix_sec, 1'723'537'145);
  EXPECT_EQ(Time::ParseRFC3339("2024-08-13T08:19:05.250Z")->nsec, 250'000'000);
}

TEST(RFC3339Test, RejectsMalformedText) {
  for (std::string_view text : {"2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-08-13 08:19:05Z",
                                "2024-08-13T08:19:05", "2024-08-13T24:00:00Z", "2024-08-13T08:19:05.Z",
                                "2024-08-13T08:19:05+0200", "2024-08-13T08:19:05Zjunk", ""}) {
    EXPECT_FALSE(Time::ParseRFC3339(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace kv::util
