// Level names both ways and the plain line form.
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "logging/test_support.h"

namespace kv::logging {
namespace {

[[maybe_unused]] auto* const kLocalZone =
    ::testing::AddGlobalTestEnvironment(new testing::LocalZoneEnv);

struct ParseCase {
  std::string_view text;
  Level want;
};

TEST(ParseLevel, AcceptsEveryNameInAnyCase) {
  const ParseCase cases[] = {
      {"panic", Level::Panic}, {"FATAL", Level::Fatal},   {"Error", Level::Error},
      {"warn", Level::Warn},   {"WARNING", Level::Warn},  {"info", Level::Info},
      {"dEbUg", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseLevel, RejectsOtherTexts) {
  for (std::string_view text : {"verbose", "", " info", "info ", "warnings", "4", "err"}) {
    auto got = ParseLevel(text);
    ASSERT_FALSE(got.has_value()) << '"' << text << '"';
    EXPECT_EQ(got.error().msg, fmt::format("not a valid log level: \"{}\"", text));
  }
}

TEST(LevelName, NumbersAndWrittenNamesRoundTrip) {
  const std::string_view written[] = {"panic", "fatal", "error", "warning",
                                      "info",  "debug", "trace"};
  for (int n = 0; n <= 6; ++n) {
    const auto level = static_cast<Level>(n);
    EXPECT_EQ(LevelName(level), written[n]);
    EXPECT_EQ(ParseLevel(LevelName(level)).value(), level);
  }
}

TEST(LevelName, WarnSetAndReadBackIsWarning) {
  SetLevel(ParseLevel("warn").value());
  EXPECT_EQ(LevelName(GetLevel()), "warning");
  SetLevel(Level::Info);
}

struct LineCase {
  std::string_view when;  // RFC 3339, with the zone the line must use
  std::string_view msg;
  std::string_view want;
};

TEST(TsMsgFormatter, WritesTheTimesOwnZoneThenTheMessage) {
  const LineCase cases[] = {
      {"2024-08-13T08:19:05+02:00", "sync - starting", "2024/08/13 08:19:05 sync - starting\n"},
      // Late evening west of UTC is already the next day in UTC.
      {"2024-01-02T23:59:59.999-05:00", "x", "2024/01/02 23:59:59 x\n"},
      {"2024-02-29T00:00:00+05:30", "", "2024/02/29 00:00:00 \n"},
      {"0999-12-31T07:08:09Z", "a %s {}", "0999/12/31 07:08:09 a %s {}\n"},
  };
  for (const auto& c : cases) {
    const util::Time when = util::Time::ParseRFC3339(c.when).value();
    EXPECT_EQ(TsMsgFormatter::Format(when, c.msg), c.want) << c.when;
  }
}

}  // namespace
}  // namespace kv::logging
