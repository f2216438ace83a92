// The identity servers tell their caller hook who called, over loopback:
// each caller's own address, for HTTP requests and "IdServer.Identify" calls.
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "netwk/identity_support.h"
#include "netwk/netwk.h"

namespace kv::netwk {
namespace {

using kv::testing::ConnectFrom;
using kv::testing::IdentityServer;
using kv::testing::ReadAll;

// The addresses the hook was told, in order.
class Callers {
 public:
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& address) {
      std::lock_guard lock(mu_);
      seen_.push_back(address);
    };
  }
  // Waits a little for the count: the call server may tell after answering.
  std::vector<std::string> Seen(std::size_t count) {
    for (int i = 0; i < 100 && Size() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::size_t Size() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::mutex mu_;
  std::vector<std::string> seen_;
};

TEST(IdentityCallers, HostIDServerTellsEachRequestsSourceAddress) {
  Callers callers;
  auto options = kv::testing::On("127.0.0.1");
  options.guid = [] { return std::string("g"); };
  options.on_caller = callers.Hook();
  IdentityServer server(static_cast<IdentityServer::Serve>(HostIDServer), options);
  ASSERT_GT(server.port(), 0);

  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    const int fd = ConnectFrom(source, "127.0.0.1", server.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ReadAll(fd).ends_with("g Hello Kalvesta!\n"));
    ::close(fd);
  }
  // A connection that never completes its request is no caller.
  const int idle = ConnectFrom("127.0.0.4", "127.0.0.1", server.port());
  ASSERT_GE(idle, 0);
  EXPECT_EQ(IdentifyRemoteHost("127.0.0.1", {.host_id_port = server.port()}).value_or("?"), "g");
  ::close(idle);
  EXPECT_EQ(callers.Seen(3), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1"}));
}

TEST(IdentityCallers, NodeIDServerTellsEachIdentifyCallersAddress) {
  Callers callers;
  auto options = kv::testing::On("127.0.0.5");
  options.macs = []() -> util::Result<std::string> { return std::string("02:00:00:00:00:01"); };
  options.on_caller = callers.Hook();
  IdentityServer server(static_cast<IdentityServer::Serve>(NodeIDServer), options);
  ASSERT_GT(server.port(), 0);

  // The probe connects from the loopback's own source address, not the
  // server's 127.0.0.5.
  const auto macs = IdentifyRemoteHostRPC("127.0.0.5", "", {.node_id_port = server.port()});
  ASSERT_TRUE(macs.has_value()) << macs.error().msg;
  EXPECT_EQ(*macs, "02:00:00:00:00:01");
  EXPECT_EQ(callers.Seen(1), (std::vector<std::string>{"127.0.0.1"}));
}

}  // namespace
}  // namespace kv::netwk
