#include <regex>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "uuid/uuid.h"

namespace kv::uuid {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;
using kv::testing::WriteText;

TEST(RootUUIDFromFstab, FindsOnlyTheRootLineInUUIDForm) {
  struct Case {
    const char* fstab;
    const char* want;
  } cases[] = {
      {"UUID=1234-abcd / ext4 defaults 0 1\n", "1234-abcd"},
      {"UUID=aaaa /boot ext4 defaults 0 2\nUUID=bbbb / ext4 defaults 0 1\n", "bbbb"},
      {"/dev/sda1 / ext4 defaults 0 1\n", ""},
      {"LABEL=root / ext4 defaults 0 1\nPARTUUID=99 / ext4 0 1\n", ""},
      {"UUID=ab=cd / ext4 defaults 0 1\n", "ab"},
      {"UUID=lonely\nUUID=next / ext4 0 1\n", "next"},  // no mount point: skipped
      {"  UUID=indented / ext4 0 1\n", ""},               // must begin the line
      {"UUID=tab\t/\text4\n", "tab"},
      {"UUID=crlf / ext4 defaults 0 1\r\n", "crlf"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RootUUIDFromFstab(c.fstab), c.want) << c.fstab;
}

TEST(GetUUIDFrom, FallsBackToTheIdFileWithoutBlanksAround) {
  TempDir dir;
  WriteText(dir.File("fstab"), "/dev/sda1 / ext4 defaults 0 1\n");
  for (const char* text : {"saved-id", "saved-id\n", "  saved-id \r\n", "\tsaved-id\n\n"}) {
    WriteText(dir.File("system.guid"), text);
    EXPECT_EQ(GetUUIDFrom(dir.File("fstab"), dir.File("system.guid")), "saved-id") << '"' << text << '"';
  }
}

TEST(GetUUIDFrom, FstabWinsOverTheIdFile) {
  TempDir dir;
  WriteText(dir.File("fstab"), "UUID=1234-abcd / ext4 defaults 0 1\n");
  WriteText(dir.File("system.guid"), "saved-id");
  EXPECT_EQ(GetUUIDFrom(dir.File("fstab"), dir.File("system.guid")), "1234-abcd");
}

TEST(GetUUIDFrom, MakesAndKeepsANewIdentity) {
  TempDir dir;
  const std::string guid_file = dir.File("system.guid");
  const std::string first = GetUUIDFrom(dir.File("missing-fstab"), guid_file);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << first;
  EXPECT_EQ(ReadText(guid_file), first);
  EXPECT_EQ(kv::testing::Mode(guid_file), 0644u);
  EXPECT_EQ(GetUUIDFrom(dir.File("missing-fstab"), guid_file), first);
}

TEST(GetUUIDFrom, UnsavableIdentityIsStillReturned) {
  TempDir dir;
  const std::string id = GetUUIDFrom(dir.File("missing-fstab"), dir.File("no-such-dir/system.guid"));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_NE(NewRandomUUID(), NewRandomUUID());
}

}  // namespace
}  // namespace kv::uuid
