// Text and list helpers: trimming and cutting, casing, yes/no words, sizes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "util/util.h"

namespace kv::util {
namespace {

TEST(EllipsisTest, TrimsThenCutsToWidthInBytes) {
  const std::string forty = "The quick brown fox jumps over the lazy!";  // 40 bytes
  ASSERT_EQ(forty.size(), 40u);
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"  short text \t\n", 35, "short text"},
      {forty, 40, forty},
      {forty, 35, "The quick brown fox jumps over t..."},  // first 32 bytes
      {forty, 34, "The quick brown fox jumps over..."},    // cut lands on a blank: trimmed again
      {"abcdef", 5, "ab..."},
      {"abcdef", 3, "..."},
      {"abcdef", 2, "ab"},
      {"", 0, ""},
      {"héllo wörld", 6, "hé..."},  // bytes, not characters
  };
  for (const auto& c : cases) {
    const std::string got = Ellipsis(c.text, c.width);
    EXPECT_EQ(got, c.want) << '"' << c.text << "\" width " << c.width;
    EXPECT_LE(got.size(), static_cast<size_t>(std::max(c.width, 0))) << c.text;
  }
}

TEST(NameCaseTest, CapitalisesEachWordAndCollapsesBlanks) {
  EXPECT_EQ(NameCase("  hELLO   wORLD\tagain\n "), "Hello World Again");
  EXPECT_EQ(NameCase("élan VITAL"), "Élan Vital");
  EXPECT_EQ(NameCase("ÉCOLE ΑΛΦΑ"), "École Αλφα");
  EXPECT_EQ(NameCase("x"), "X");
  EXPECT_EQ(NameCase("   "), "");
}

TEST(YesNoToBoolTest, KnownWordsAndErrorWithTextAsGiven) {
  struct Case {
    std::string_view text;
    bool want;
  } known[] = {{" YES ", true}, {"y", true},         {"On", true},         {"1", true},
               {"Enable", true}, {"enabled", true},  {"ACTIVE", true},     {"true", true},
               {"Disabled", false}, {"n", false},    {"No", false},        {"off", false},
               {"0", false},     {"disable", false}, {"inactive", false},  {"\tFALSE\n", false}};
  for (const auto& c : known) {
    auto got = YesNoToBool(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  for (std::string_view bad : {"maybe", " Maybe ", "", "yes please", "2"}) {
    auto got = YesNoToBool(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().msg, "invalid input: " + std::string(bad));
  }
}

TEST(ListTest, IntsToCSVAndIsInSlice) {
  EXPECT_EQ(IntsToCSV({22, 80, 443}), "22,80,443");
  EXPECT_EQ(IntsToCSV({}), "");
  EXPECT_EQ(IntsToCSV({-1, 0}), "-1,0");

  const std::vector<std::string> names{"eth0", "wlan0"};
  EXPECT_TRUE(IsInSlice("wlan0", names));
  EXPECT_FALSE(IsInSlice("ETH0", names));
  EXPECT_FALSE(IsInSlice("eth", names));
  EXPECT_FALSE(IsInSlice("", {}));
}

TEST(SplitTest, KeepsEveryPieceEmptyOnesIncluded) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Split("a,b", ','), (V{"a", "b"}));
  EXPECT_EQ(Split("a,,b,", ','), (V{"a", "", "b", ""}));
  EXPECT_EQ(Split("", ','), (V{""}));
  EXPECT_EQ(Split(",", ','), (V{"", ""}));
  EXPECT_EQ(Split("1: kwg0: <UP>", ' '), (V{"1:", "kwg0:", "<UP>"}));
}

TEST(ErrorMatchTest, CaseInsensitiveContainment) {
  const Error err{"Dial TCP 10.0.0.1:443: Connection REFUSED"};
  EXPECT_TRUE(ErrorMatch(err, {"timeout", "connection refused"}));
  EXPECT_TRUE(ErrorMatch(err, {"Refused"}));
  EXPECT_FALSE(ErrorMatch(err, {"reset", "timeout"}));
  EXPECT_FALSE(ErrorMatch(err, {}));
  EXPECT_TRUE(ErrorMatch(err, {""}));
}

TEST(FormatKTest, StepsOf1024WithOneDecimal) {
  constexpr int64_t kKi = 1024;
  struct Case {
    int64_t n;
    std::string_view want;
  } cases[] = {
      {0, "0.0\n"},
      {512, "512.0\n"},
      {1023, "1023.0\n"},
      {kKi, "1.0K\n"},
      {1536, "1.5K\n"},
      {kKi * kKi - 1, "1024.0K\n"},
      // Exact powers: a floating-point logarithm lands just below the index.
      {kKi * kKi, "1.0M\n"},
      {kKi * kKi * kKi, "1.0G\n"},
      {kKi * kKi * kKi * kKi, "1.0T\n"},
      {kKi * kKi * kKi * kKi * kKi, "1024.0T\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatK(c.n), c.want) << c.n;
}

TEST(PprintTest, IndentsByTwoAndReportsEncodingErrors) {
  ::testing::internal::CaptureStdout();
  const auto printed = Pprint(nlohmann::json{{"a", 1}, {"b", {1, 2}}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_TRUE(printed.has_value());

  ::testing::internal::CaptureStdout();
  const auto failed = Pprint(nlohmann::json("bad \xff utf-8"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().msg.find("UTF-8"), std::string::npos) << failed.error().msg;
}

}  // namespace
}  // namespace kv::util
