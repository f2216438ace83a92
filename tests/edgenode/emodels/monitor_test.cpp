// The monitor's files: made when missing, read afresh, and a broken file
// gives the defaults without being touched until the next save, which keeps
// it aside.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "edgenode/emodels/support.h"
#include "support/temp_dir.h"

namespace kv::emodels {
namespace {

using emodels::testing::Entries;

TEST(EmodelsMonitor, MissingFilesAreCreatedWithTheDefaults) {
  kv::testing::TempDir dir;
  const MonitorConfig monitor = GetMonitor(dir.File("monitor-cfg.json"));
  EXPECT_EQ(monitor.Name, "SmartPlug");
  EXPECT_EQ(monitor.ErrorLimit, 3);
  EXPECT_EQ(monitor.BootTime, 300);
  const MonitorLog log = GetMonitorLog(dir.File("monitor-log.json"));
  EXPECT_EQ(log.Status, "Inactive");
  EXPECT_FALSE(log.Updated.IsZero());
  EXPECT_EQ(util::ReadFile(dir.File("monitor-log.json")).value(), ToJSON(log, Indent::TwoBlanks));
  EXPECT_NE(util::ReadFile(dir.File("monitor-log.json")).value().find("\"Log\": null"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("monitor-cfg.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Read afresh: a change on disk shows at the next call.
  MonitorConfig changed = monitor;
  changed.PollTime = 7;
  ASSERT_TRUE(Save(changed, dir.File("monitor-cfg.json")).has_value());
  EXPECT_EQ(GetMonitor(dir.File("monitor-cfg.json")), changed);
}

TEST(EmodelsMonitor, BrokenLogGivesDefaultsAndIsKeptAsideAtTheNextSave) {
  kv::testing::TempDir dir;
  const std::string file = dir.File("monitor-log.json");
  for (const std::string text : {"not json at all", R"({"Status": "Up", "ErrorCount": "two"})"}) {
    kv::testing::WriteText(file, text);
    MonitorLog log = GetMonitorLog(file);
    EXPECT_EQ(log.Status, text.starts_with("{") ? "Up" : "Inactive") << text;
    EXPECT_EQ(log.ErrorCount, 0) << text;
    EXPECT_EQ(util::ReadFile(file).value(), text);  // untouched by reading

    log.ErrorCount = 1;
    ASSERT_TRUE(Save(log, file).has_value());
    EXPECT_EQ(GetMonitorLog(file), log);
  }
  const auto entries = Entries(dir.path());
  ASSERT_EQ(entries.size(), 3u);  // the log and the two broken texts kept aside
  EXPECT_TRUE(entries[1].starts_with("monitor-log.json.broken-") && entries[2].starts_with("monitor-log.json.broken-"));
}

TEST(EmodelsMonitor, SavingIntoAMissingFolderFailsWithoutMakingIt) {
  kv::testing::TempDir dir;
  const auto saved = Save(NewMonitor(), dir.File("gone/monitor-cfg.json"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(saved.error().msg.find("no such file or directory"), std::string::npos) << saved.error().msg;
  EXPECT_FALSE(std::filesystem::exists(dir.File("gone")));
}

}  // namespace
}  // namespace kv::emodels
