// The service unit as the packages ship it: its exposure under the service
// manager's own security review, a clean verification, the restart policy,
// and the settings file beside it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <regex>

#include "config/config.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "unitfile/unitfile.h"
#include "util/util.h"

namespace kv::unitfile {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ShippedUnit(std::string_view kind) {
  return fmt::format("{}/packaging/units/{}/kalvesta.service", KV_BINARY_DIR, kind);
}

TEST(ServiceUnit, ShippedUnitsStayWithinTheirExposureTargets) {
  struct Row {
    std::string_view kind;
    double target;
  };
  for (const Row& row : {Row{"Client", 4.5}, Row{"EdgeNode", 5.5}}) {
    auto review = util::RunUnchecked({"systemd-analyze", "security", "--offline=true", "--no-pager", ShippedUnit(row.kind)});
    ASSERT_TRUE(review.has_value()) << review.error().msg;
    std::smatch found;
    const std::regex overall(R"(Overall exposure level for kalvesta\.service: ([0-9.]+))");
    ASSERT_TRUE(std::regex_search(review->out, found, overall)) << review->out << review->err;
    const double score = std::stod(found[1]);
    std::printf("%s unit exposure: %.1f (target %.1f)\n", std::string(row.kind).c_str(), score, row.target);
    EXPECT_LE(score, row.target) << review->out;
  }
}

TEST(ServiceUnit, VerifiesCleanAndRestartsOnlyAFailedAgent) {
  testing::TempDir dir;
  for (NodeKind kind : {NodeKind::Client, NodeKind::EdgeNode}) {
    const std::string text = RenderUnit("/bin/true", kind);
    std::ofstream(dir.File("kalvesta.service")) << text;
    auto verified = util::RunUnchecked({"systemd-analyze", "verify", dir.File("kalvesta.service")});
    ASSERT_TRUE(verified.has_value()) << verified.error().msg;
    EXPECT_EQ(verified->exit_code, 0) << verified->err;
    EXPECT_EQ(verified->out + verified->err, "");
    // A crash (a signal, an exit status other than 0) is restarted within
    // seconds, a stop is not, and a crash loop ends.
    for (const char* line : {"\nRestart=on-failure\n", "\nRestartSec=5\n", "\nStartLimitBurst=5\n"})
      EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("SuccessExitStatus"), std::string::npos);
    // The Debian file is read last, so it wins over the older path.
    EXPECT_LT(text.find("EnvironmentFile=-/etc/sysconfig/kalvesta"), text.find("EnvironmentFile=-/etc/default/kalvesta"));
  }
}

TEST(ServiceUnit, SettingsFileNamesEveryReadmeSettingAndSetsNone) {
  const std::string settings = ReadText(std::string(KV_SOURCE_DIR) + "/packaging/kalvesta.default");
  EXPECT_TRUE(config::ParseSettingsFile(settings).empty()) << "every setting stays commented out";
  const std::string readme = ReadText(std::string(KV_SOURCE_DIR) + "/README.md");
  const std::string table = readme.substr(readme.find("## Settings"), readme.find("## Commands") - readme.find("## Settings"));
  const std::regex name(R"(`([A-Z][A-Z_]+)`)");
  int names = 0;
  for (std::sregex_iterator it(table.begin(), table.end(), name), end; it != end; ++it) {
    const std::string variable = (*it)[1];
    if (variable == "NAME") continue;
    ++names;
    EXPECT_NE(settings.find("\n#" + variable + "="), std::string::npos) << variable;
  }
  EXPECT_GE(names, 15);
}

}  // namespace
}  // namespace kv::unitfile
