// A speed-test service of our own on loopback, answering as the edge node's
// speed test expects: GET /servers names the service and lists its servers
// (itself, or none), GET /latency, GET /download?bytes=N, POST /upload.
// A held service keeps every /servers answer back until it is released, so
// a test can keep speed tests running for as long as it needs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

namespace kv::fakes {

class FakeSpeedTest {
 public:
  explicit FakeSpeedTest(bool with_servers = true) {
    server_.Get("/servers", [this, with_servers](const httplib::Request&, httplib::Response& res) {
      WaitUnlessHeld();
      const std::string servers =
          with_servers ? fmt::format(R"([{{"sponsor":"Loopback Sponsor","name":"Here","country":"Nowhere","url":"{}/"}}])", URL())
                       : "[]";
      res.set_content(fmt::format(R"({{"name":"Fake Speed Test","servers":{}}})", servers), "application/json");
    });
    server_.Get("/latency", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
    server_.Get("/download", [this](const httplib::Request& req, httplib::Response& res) {
      ++downloads;
      const size_t bytes = std::stoul(req.get_param_value("bytes"));
      res.set_content(std::string(bytes, 'd'), "application/octet-stream");
    });
    server_.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      uploaded += req.body.size();
      res.set_content("", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~FakeSpeedTest() {
    Release();
    server_.stop();
    thread_.join();
  }

  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until n server lists have been asked for; false after the limit.
  bool WaitForListings(int n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return listings_ >= n; });
  }

  std::atomic<int> downloads = 0;
  std::atomic<size_t> uploaded = 0;

 private:
  void WaitUnlessHeld() {
    std::unique_lock lock(mu_);
    ++listings_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  int listings_ = 0;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace kv::fakes
