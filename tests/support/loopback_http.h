// A web server on a free loopback port for one test, answering POST
// requests on one path pattern with the test's handler and keeping the last
// request it saw.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv::testing {

class LoopbackHttp {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  LoopbackHttp(const std::string& pattern, Answer answer) {
    server_.Post(pattern, [this, answer](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        last_ = req;
      }
      answer(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~LoopbackHttp() {
    server_.stop();
    thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Request last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  httplib::Request last_;
};

}  // namespace kv::testing
