// The edge configuration: exact file forms of the three configuration files,
// how a file is laid over the defaults, and what the holder does with a
// missing, partial or broken file at its creation.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

#include "edgenode/emodels/support.h"
#include "support/temp_dir.h"

namespace kv::emodels {
namespace {

namespace fs = std::filesystem;
using emodels::testing::Entries;
using emodels::testing::Fixture;

// Sets an environment variable for the test's scope, or unsets it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <class T>
std::string DecodeAndWrite(const std::string& text) {
  T record{};
  if (auto decoded = DecodeOver(record, text); !decoded) return "decode error: " + decoded.error().msg;
  return ToJSON(record, Indent::TwoBlanks);
}

// Every value in the fixtures differs from its default, so an equal text
// proves each key was read into its field and written back in its place.
TEST(EmodelsForms, ConfigurationFilesRoundTripByteForByte) {
  const struct {
    const char* file;
    std::function<std::string(const std::string&)> round_trip;
  } cases[] = {
      {"config-edge.json", DecodeAndWrite<EdgeConfig>},
      {"monitor-cfg.json", DecodeAndWrite<MonitorConfig>},
      {"monitor-log.json", DecodeAndWrite<MonitorLog>},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(Fixture(c.file)), Fixture(c.file)) << c.file;

  EdgeConfig config;
  ASSERT_TRUE(DecodeOver(config, Fixture("config-edge.json")).has_value());
  EXPECT_EQ(config.Scan.NoDiscoverSubnets, "10.9.0.0/16");
  EXPECT_EQ(config.Server.Password, "s3cret \"quoted\"");
}

TEST(EmodelsConfig, FileIsLaidOverTheRecordFieldByField) {
  const struct {
    const char* json;
    const char* error;  // part of the error text; empty when it decodes
    std::function<void(const EdgeConfig&)> check;
  } cases[] = {
      {R"({"Scan": {"NoScanSubnets": "10.0.0.0/8"}})", "",
       [](const EdgeConfig& c) { EXPECT_EQ(c.Scan.NoDiscoverSubnets, "10.0.0.0/8"); }},
      {R"({"Scan": {"NoDiscoverSubnets": "10.0.0.0/8", "Interval": 5}})", "",
       [](const EdgeConfig& c) {
         EXPECT_EQ(c.Scan.NoDiscoverSubnets, "keep");
         EXPECT_EQ(c.Scan.Interval, 5);
       }},
      {R"({"server": {"Port": "1"}, "Server": {"Port": "99"}})", "",
       [](const EdgeConfig& c) { EXPECT_EQ(c.Server.Port, "99"); }},
      {R"({"Proxy": {"PortStart": "10", "PortRange": 5}, "Socks": {"Port": 9}})", "Proxy.PortStart",
       [](const EdgeConfig& c) {
         EXPECT_EQ(c.Proxy.PortStart, 10000);
         EXPECT_EQ(c.Proxy.PortRange, 5);
         EXPECT_EQ(c.Socks.Port, 9);
       }},
      {R"({"Proxy": [1], "Monitor": {"Auto": true}})", "Proxy",
       [](const EdgeConfig& c) {
         EXPECT_EQ(c.Proxy.PortStart, 10000);
         EXPECT_TRUE(c.Monitor.Auto);
       }},
      {R"({"Socks": {"Port": 4294967296}, "Scan": {"Workers": 1.5}})", "Socks.Port",
       [](const EdgeConfig& c) {
         EXPECT_EQ(c.Socks.Port, 1080);
         EXPECT_EQ(c.Scan.Workers, 0);
       }},
      {R"({"LocalNet": null, "Server": {"IP": null, "Port": "7"}})", "",
       [](const EdgeConfig& c) {
         EXPECT_EQ(c.LocalNet.Hostname, "keep");
         EXPECT_EQ(c.Server.IP, "0.0.0.0");
         EXPECT_EQ(c.Server.Port, "7");
       }},
      {R"({"Server": {"Port": "7"})", "invalid JSON",
       [](const EdgeConfig& c) { EXPECT_EQ(c.Server.Port, "88"); }},
  };
  for (const auto& c : cases) {
    EdgeConfig config = NewConfig();
    config.Server.Port = "88";
    config.Scan.NoDiscoverSubnets = "keep";
    config.LocalNet.Hostname = "keep";
    const auto decoded = DecodeOver(config, c.json);
    if (*c.error == '\0') {
      EXPECT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error().msg;
    } else {
      ASSERT_FALSE(decoded.has_value()) << c.json;
      EXPECT_NE(decoded.error().msg.find(c.error), std::string::npos) << decoded.error().msg;
    }
    SCOPED_TRACE(c.json);
    c.check(config);
  }
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(EmodelsConfig, HolderCreatesAMissingFileWithThePortOfTheEnvironment) {
  kv::testing::TempDir dir;
  const std::string file = dir.File("etc/config-edge.json");
  ScopedEnv port("HTTPPORT", "8080"), password("KALVESTA_ADMIN_PASSWORD", "from-setup");

  EdgeConfigManager created(file);
  EXPECT_EQ(created.GetConfigInstance()->Server.Port, "8080");
  EXPECT_TRUE(AdminPasswordMatches(created.GetConfigInstance()->Server.Password, "from-setup"));
  EXPECT_EQ(util::ReadFile(file).value().find("from-setup"), std::string::npos) << "the password in the clear";
  EXPECT_EQ(ModeOf(file), 0600u);  // it holds the administrator password's hash
  EXPECT_EQ(ModeOf(dir.File("etc")), 0755u);
  EdgeConfig on_disk;
  ASSERT_TRUE(DecodeOver(on_disk, util::ReadFile(file).value()).has_value());
  EXPECT_EQ(on_disk, *created.GetConfigInstance());

  created.GetConfigInstance()->Server.Port = "99";
  ASSERT_TRUE(created.Save().has_value());
  EXPECT_EQ(EdgeConfigManager(file).GetConfigCopy().Server.Port, "99");  // the file wins over HTTPPORT
}

TEST(EmodelsConfig, HolderKeepsAPartialFileAndFillsTheRestWithDefaults) {
  kv::testing::TempDir dir;
  const std::string file = dir.File("config-edge.json");
  const std::string text = R"({"Server": {"IP": "127.0.0.1", "Port": "8090"}})";
  kv::testing::WriteText(file, text);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  EdgeConfigManager holder(file);
  const EdgeConfig c = holder.GetConfigCopy();
  EXPECT_EQ(c.Server.IP, "127.0.0.1");
  EXPECT_EQ(c.Server.Port, "8090");
  EXPECT_EQ(c.Server.Username, "admin");
  EXPECT_EQ(c.Proxy.PortStart, 10000);
  EXPECT_EQ(c.Proxy.PortRange, 1000);
  EXPECT_EQ(c.Socks.Port, 1080);
  EXPECT_TRUE(c.Scan.Auto && c.Scan.OnvifScan);
  EXPECT_EQ(c.Scan.Interval, 60);

  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(util::ReadFile(file).value(), text);
}

TEST(EmodelsConfig, HolderReplacesABrokenFileAndKeepsItAside) {
  kv::testing::TempDir dir;
  const std::string file = dir.File("config-edge.json");
  const std::string broken = R"({"Server": {"Port": "8090"}, "Proxy": {"PortStart": )";
  kv::testing::WriteText(file, broken);

  EdgeConfigManager holder(file);
  EXPECT_EQ(holder.GetConfigCopy().Proxy.PortStart, 10000);
  EdgeConfig on_disk;
  ASSERT_TRUE(DecodeOver(on_disk, util::ReadFile(file).value()).has_value());
  EXPECT_EQ(on_disk, holder.GetConfigCopy());
  const auto entries = Entries(dir.path());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[1].starts_with("config-edge.json.broken-")) << entries[1];
  EXPECT_EQ(util::ReadFile(dir.File(entries[1])).value(), broken);

  // A later Load of a file that only partly decodes reports it and keeps
  // what did decode.
  kv::testing::WriteText(file, R"({"Server": {"Port": 1}, "Socks": {"Port": 1090}})");
  const auto loaded = holder.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().msg.find("Server.Port"), std::string::npos) << loaded.error().msg;
  EXPECT_EQ(holder.GetConfigCopy().Socks.Port, 1090);
  EXPECT_EQ(holder.GetConfigCopy().Server.Port, on_disk.Server.Port);
}

TEST(EmodelsConfig, AdministratorPasswordOnlyEverMatchesAsAHash) {
  const std::string hash = HashAdminPassword("s3cret").value();
  EXPECT_NE(hash, HashAdminPassword("s3cret").value()) << "salted";
  const struct {
    std::string stored, password;
    bool is_hash, matches;
  } cases[] = {
      {hash, "s3cret", true, true},
      {hash, "s3cret ", true, false},
      {hash, "", true, false},
      {"s3cret", "s3cret", false, false},  // a password in the clear is never compared
      {"", "", false, false},
      {"$argon2id$v=19$m=19456,t=2,p=1$broken", "s3cret", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAdminPasswordHash(c.stored), c.is_hash) << c.stored;
    EXPECT_EQ(AdminPasswordMatches(c.stored, c.password), c.matches) << c.stored << " / " << c.password;
  }
}

// Files of older versions hold the administrator password in the clear: the
// holder replaces it by its hash and writes the file back; a hash, or no
// password, leaves the file as it is.
TEST(EmodelsConfig, HolderHashesAPasswordFoundInTheClear) {
  ScopedEnv unset("KALVESTA_ADMIN_PASSWORD", nullptr);
  const std::string stored_hash = HashAdminPassword("kept").value();
  const struct {
    std::string what, file_password, password;  // the file's Password; what must match then
    bool rewritten;
  } cases[] = {
      {"older file", "clear-pw", "clear-pw", true},
      {"hash", stored_hash, "kept", false},
      {"none", "", "", false},
  };
  for (const auto& c : cases) {
    kv::testing::TempDir dir;
    const std::string file = dir.File("config-edge.json");
    const std::string text = R"({"Server": {"Username": "admin", "Password": ")" + c.file_password + R"("}})";
    kv::testing::WriteText(file, text);

    const std::string held = EdgeConfigManager(file).GetConfigCopy().Server.Password;
    const std::string on_disk = util::ReadFile(file).value();
    EXPECT_EQ(on_disk != text, c.rewritten) << c.what << ": " << on_disk;
    EXPECT_EQ(AdminPasswordMatches(held, c.password), !c.password.empty()) << c.what;
    EdgeConfig reread;
    ASSERT_TRUE(DecodeOver(reread, on_disk).has_value()) << c.what;
    EXPECT_EQ(reread.Server.Password, held) << c.what;
    if (c.rewritten) {
      EXPECT_EQ(on_disk.find(c.file_password), std::string::npos) << c.what << ": in the clear";
    }
  }
}

}  // namespace
}  // namespace kv::emodels
