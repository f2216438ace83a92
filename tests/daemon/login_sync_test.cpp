// The login at the central server, the sync task's outcomes, and the
// service pieces that need no running agent.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/fresh_config.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace kv::daemon {
namespace {

using nlohmann::json;

class Login : public ::testing::Test {
 protected:
  models::ConfigManager& Manager(const std::string& server) {
    return config_.Fresh(server, [](models::Config& cfg) {
      cfg.Username = "old";
      cfg.AuthToken = "old-token";
      cfg.Authenticated = true;
    });
  }
  models::Config Stored() const { return config_.Stored(); }
  testing::FreshConfig config_;
};

common::ValueMap Args(bool auth_only = false) {
  common::ValueMap args{{"Username", std::string("Ann")}, {"Password", std::string("pw")}};
  if (auth_only) args["AuthOnly"] = true;
  return args;
}

TEST_F(Login, AcceptedStoresUserAndTokenAndStartsTheFollowUp) {
  testing::LoopbackHttp central("/api/client/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Error":"","Username":"ann","AuthToken":"t-1","Extra":7})", "application/json");
  });
  models::ConfigManager& manager = Manager(central.url());
  int notified = 0, followed = 0;
  common::ValueMap reply;
  auto done = LoginCentral(manager, Args(), reply, {.after_login = [&] { ++followed; }, .notify = [&] { ++notified; }});
  ASSERT_TRUE(done.has_value()) << done.error().msg;
  EXPECT_EQ(central.last().body, R"({"Password":"pw","Username":"Ann"})");
  EXPECT_EQ(central.last().get_header_value("Content-Type"), "application/json, charset=UTF-8");
  EXPECT_EQ(std::get<bool>(reply["Authenticated"]), true);
  EXPECT_EQ(std::get<std::string>(reply["Username"]), "ann");
  EXPECT_EQ(std::get<int64_t>(reply["Extra"]), 7);
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(followed, 1);
  const models::Config stored = Stored();
  EXPECT_EQ(stored.Username, "ann");
  EXPECT_EQ(stored.AuthToken, "t-1");
  EXPECT_TRUE(stored.Authenticated);
}

TEST_F(Login, RefusedAnswersFalseAndKeepsTheFile) {
  testing::LoopbackHttp central("/api/client/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Error":"invalid password"})", "application/json");
  });
  models::ConfigManager& manager = Manager(central.url());
  common::ValueMap reply;
  int followed = 0;
  ASSERT_TRUE(LoginCentral(manager, Args(), reply, {.after_login = [&] { ++followed; }}).has_value());
  EXPECT_FALSE(std::get<bool>(reply["Authenticated"]));
  EXPECT_EQ(std::get<std::string>(reply["Username"]), "");
  EXPECT_EQ(std::get<std::string>(reply["Error"]), "invalid password");
  EXPECT_EQ(followed, 0);
  EXPECT_EQ(Stored().AuthToken, "old-token");
  EXPECT_EQ(manager.GetConfigCopyClient().AuthToken, "");  // cleared in memory only
}

TEST_F(Login, EmptyTokenFailsAndIsSaved) {
  testing::LoopbackHttp central("/api/client/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Error":"","Username":"ann","AuthToken":""})", "application/json");
  });
  models::ConfigManager& manager = Manager(central.url());
  common::ValueMap reply;
  auto done = LoginCentral(manager, Args(), reply, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().msg, "login failed");
  EXPECT_FALSE(Stored().Authenticated);
  EXPECT_EQ(Stored().AuthToken, "");
}

TEST_F(Login, AuthOnlyChangesNothing) {
  testing::LoopbackHttp central("/api/client/login", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Error":"","Username":"tech","AuthToken":"t-9"})", "application/json");
  });
  models::ConfigManager& manager = Manager(central.url());
  common::ValueMap reply;
  ASSERT_TRUE(LoginCentral(manager, Args(true), reply, {}).has_value());
  EXPECT_TRUE(std::get<bool>(reply["Authenticated"]));
  EXPECT_EQ(Stored().AuthToken, "old-token");
  EXPECT_EQ(manager.GetConfigCopy().Username, "old");
}

TEST_F(Login, FailuresNameTheirCause) {
  struct Case {
    std::string what;
    int status;
    std::string body, error_start;
  } cases[] = {
      {"html", 200, "<html>", "invalid character '<'"},
      {"status 500", 500, "{}", "server http://127.0.0.1:"},
      {"error not a text", 200, R"({"Error":5})", "login: the server's answer has no text \"Error\""},
      {"token missing", 200, R"({"Error":"","Username":"ann"})", "login: the server's answer has no text \"AuthToken\""},
  };
  for (const auto& c : cases) {
    testing::LoopbackHttp central("/api/client/login", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "text/html");
    });
    models::ConfigManager& manager = Manager(central.url());
    common::ValueMap reply;
    auto done = LoginCentral(manager, Args(), reply, {});
    ASSERT_FALSE(done.has_value()) << c.what;
    EXPECT_TRUE(done.error().msg.starts_with(c.error_start)) << c.what << ": " << done.error().msg;
    EXPECT_EQ(Stored().AuthToken, "old-token") << c.what;
  }
  common::ValueMap reply;
  auto no_server = LoginCentral(Manager(""), Args(), reply, {});
  ASSERT_FALSE(no_server.has_value());
  EXPECT_EQ(no_server.error().msg, "no config server defined ''");
  auto no_user = LoginCentral(Manager("http://127.0.0.1:1"), {{"Username", int64_t{5}}}, reply, {});
  ASSERT_FALSE(no_user.has_value());
  auto unreachable = LoginCentral(Manager("http://127.0.0.1:1"), Args(), reply, {});
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_TRUE(unreachable.error().msg.starts_with("failed to contact server http://127.0.0.1:1: "));
}

// ---------------------------------------------------------------- sync outcomes

class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<models::ConfigManager>(dir_.File("config.json"), [] {
      models::Config cfg = models::NewConfigWithGUID("guid-1");
      cfg.AuthToken = "t";
      cfg.Authenticated = true;
      return cfg;
    });
    models::GetAppStateManager().SetSync("Waiting");
    hooks_.manager = manager_.get();
    hooks_.tunnel_up = [this] { return tunnel_up_; };
    hooks_.internet_up = [this] { return internet_up_; };
    hooks_.download = [this] {
      ++downloads_;
      return download_result_;
    };
    hooks_.apply = [this](const models::Config&) { ++applied_; };
    hooks_.tunnel_stop = [this] { ++stops_; };
    hooks_.notify = [this] { ++notified_; };
    hooks_.now = util::Time::Now;
  }
  void SetLogin(bool authenticated, const std::string& token) {
    std::unique_lock lock(manager_->StoreMutex());
    manager_->GetConfigInstance()->Authenticated = authenticated;
    manager_->GetConfigInstance()->AuthToken = token;
    ASSERT_TRUE(manager_->SaveWhileLocked().has_value());
  }
  std::string Outcome() {
    auto done = SyncTask(hooks_);
    return done ? "complete" : done.error().msg;
  }

  testing::TempDir dir_;
  std::unique_ptr<models::ConfigManager> manager_;
  SyncHooks hooks_;
  bool tunnel_up_ = true, internet_up_ = true;
  util::Status download_result_;
  int downloads_ = 0, applied_ = 0, stops_ = 0, notified_ = 0;
};

TEST_F(Sync, CompleteRunAppliesSavesAndNotifies) {
  EXPECT_EQ(Outcome(), "complete");
  EXPECT_EQ(downloads_, 1);
  EXPECT_EQ(applied_, 1);
  EXPECT_EQ(notified_, 1);
  EXPECT_EQ(models::GetAppStateManager().GetSync(), "Waiting");
  EXPECT_EQ(models::GetAppStateManager().GetInternet(), "Online");
  EXPECT_EQ(models::GetAppStateManager().GetTunnel(), "Running");
}

TEST_F(Sync, WaitingOutcomes) {
  internet_up_ = false;
  EXPECT_EQ(Outcome(), "sync - no Internet - waiting");
  EXPECT_EQ(models::GetAppStateManager().GetInternet(), "Offline");
  internet_up_ = true;

  models::GetAppStateManager().SetSync("Scanning");
  EXPECT_EQ(Outcome(), "sync - already running");
  EXPECT_EQ(models::GetAppStateManager().GetSync(), "Scanning");
  models::GetAppStateManager().SetSync("Waiting");

  tunnel_up_ = false;
  EXPECT_EQ(Outcome(), "sync - no tunnel - waiting");
  EXPECT_EQ(stops_, 0);

  SetLogin(false, "");
  EXPECT_EQ(Outcome(), "sync - not authenticated - waiting");
  EXPECT_EQ(stops_, 0) << "a stopped tunnel is left alone";
  tunnel_up_ = true;
  EXPECT_EQ(Outcome(), "sync - not authenticated - waiting");
  EXPECT_EQ(stops_, 1) << "a logged-out node's tunnel goes down";
  EXPECT_EQ(downloads_, 0);

  SetLogin(true, "t");
  download_result_ = util::Fail("sync - server x returned status code 500");
  EXPECT_EQ(Outcome(), "sync - cannot download config - waiting");
  EXPECT_EQ(models::GetAppStateManager().GetSync(), "Waiting");
  EXPECT_EQ(applied_, 0);
}

TEST(Service, IntervalFallsBackToAMinute) {
  models::Config cfg;
  cfg.SyncInterval = 15;
  EXPECT_EQ(SyncIntervalOf(cfg), std::chrono::seconds(15));
  for (int64_t bad : {0, -5}) {
    cfg.SyncInterval = bad;
    EXPECT_EQ(SyncIntervalOf(cfg), std::chrono::seconds(60));
  }
}

TEST(Service, UnitPaths) {
  EXPECT_EQ(UnitPath(), "/etc/systemd/system/kalvesta.service");
  EXPECT_EQ(PackagedUnitPath(), "/lib/systemd/system/kalvesta.service");
}

TEST(Service, LoopKeepsOneTickDueDuringALongSync) {
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<Clock::time_point> starts, ends;
  SyncLoop loop(std::chrono::milliseconds(300), [&] {
    std::unique_lock lock(mu);
    starts.push_back(Clock::now());
    const bool first = starts.size() == 1;
    lock.unlock();
    // The first sync outlasts three ticks.
    if (first) std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    lock.lock();
    ends.push_back(Clock::now());
  });
  std::thread running([&] { loop.Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  loop.Exit();
  running.join();
  std::lock_guard lock(mu);
  ASSERT_GE(starts.size(), 3u);
  // Exactly one sync follows at once...
  EXPECT_LT(starts[1] - ends[0], std::chrono::milliseconds(60));
  // ...and the next waits for its tick instead of running off the backlog.
  EXPECT_GT(starts[2] - ends[1], std::chrono::milliseconds(60));
}

TEST(Service, LoopSyncsOnRequestAndEndsOnExit) {
  std::atomic<int> syncs{0};
  SyncLoop loop(std::chrono::hours(1), [&] { ++syncs; });
  std::thread running([&] { loop.Run(); });
  while (syncs.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  loop.Request();  // returns once the loop took it
  for (int i = 0; i < 200 && syncs.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(syncs.load(), 2);
  loop.Exit();
  running.join();
  loop.Request();  // after the end: returns at once
  EXPECT_EQ(syncs.load(), 2);
}

TEST(Service, StopGivesARunningSyncAboutFiveSeconds) {
  SetTaskRunning(true);
  Program program(nullptr);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(program.Stop().has_value());
  const auto waited = std::chrono::steady_clock::now() - started;
  SetTaskRunning(false);
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(9));
  EXPECT_EQ(models::GetAppStateManager().GetAgent(), "Stopped");
}

}  // namespace
}  // namespace kv::daemon
