// The SOCKS service of the real EdgeNode agent, switched on from the tools
// page: what a mesh peer reaches through it, and the site's answers to the
// LAN while one peer holds as many connections as it can.
//
//   b_ (mesh peer) ── kwg0 ── a_ (EdgeNode, 10.77.0.1) ── LAN bridge ── device 10.77.0.50
//                                                                   └── central 10.77.0.254
// The stored LAN network is the device's 10.77.0.48/30, so the central
// namespace is a LAN host for the site and a host beyond the LAN for SOCKS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mesh.h"
#include "support/build_paths.h"

namespace kv::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDeviceIP = "10.77.0.50";
constexpr const char* kLanNetwork = "10.77.0.48/30";
constexpr int kDevicePort = 8080;  // answers "device-8080"
constexpr int kSilentPort = 9000;  // accepts and never answers
constexpr int kSocksPort = 1080;
constexpr std::size_t kPerClientBound = 64;  // the service's default
// Beyond the bound, to show what the agent would take without one.
constexpr std::size_t kHolderCap = 4000;

util::UniqueFd TcpTo(const std::string& ip, int port) {
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return util::UniqueFd();
  return fd;
}

std::string ReadUpTo(int fd, std::size_t n) {
  std::string got(n, '\0');
  std::size_t have = 0;
  for (ssize_t r; have < n && (r = ::recv(fd, got.data() + have, n - have, 0)) > 0;)
    have += static_cast<std::size_t>(r);
  got.resize(have);
  return got;
}

// Greets the SOCKS service on fd and asks for a connection to ip:port: the
// reply code, or -1 when the service closed the client first.
int SocksConnect(int fd, const std::string& ip, int port) {
  std::string request = {5, 1, 0, 5, 1, 0, 1};
  in_addr address{};
  ::inet_pton(AF_INET, ip.c_str(), &address);
  request.append(reinterpret_cast<const char*>(&address), 4);
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  const std::string reply = ReadUpTo(fd, 2 + 10);
  return reply.size() == 12 ? static_cast<uint8_t>(reply[3]) : -1;
}

// A LAN service that takes every connection and never says a word, on a
// socket made in the device's namespace.
class SilentServer {
 public:
  explicit SilentServer(const NetNs& ns) {
    ns.Within([this] {
      listening_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const int one = 1;
      ::setsockopt(listening_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in any{};
      any.sin_family = AF_INET;
      any.sin_port = htons(kSilentPort);
      ok_ = ::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 &&
            ::listen(listening_.get(), 4096) == 0;
    });
    thread_ = std::thread([this] {
      for (int c; (c = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        held_.emplace_back(c);
        ++accepted;
      }
    });
  }
  ~SilentServer() {
    ::shutdown(listening_.get(), SHUT_RDWR);
    thread_.join();
  }
  bool ok() const { return ok_; }
  std::atomic<std::size_t> accepted = 0;

 private:
  util::UniqueFd listening_;
  bool ok_ = false;
  std::vector<util::UniqueFd> held_;
  std::thread thread_;
};

// One mesh client opening as many SOCKS connections to the silent server as
// it can, keeping each that gets through, until stopped or out of time.
class SocksHolder {
 public:
  SocksHolder(const NetNs& ns, std::string proxy_ip, std::chrono::seconds limit)
      : thread_([this, &ns, proxy_ip = std::move(proxy_ip), deadline = Clock::now() + limit] {
          ns.Within([&] { Hold(proxy_ip, deadline); });
        }) {}
  ~SocksHolder() { Stop(); }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t held() const { return held_count_; }
  std::size_t turned_away() const { return turned_away_; }

 private:
  void Hold(const std::string& proxy_ip, Clock::time_point deadline) {
    std::vector<util::UniqueFd> held;
    while (!stop_ && Clock::now() < deadline && held.size() < kHolderCap) {
      util::UniqueFd client = TcpTo(proxy_ip, kSocksPort);
      if (client.get() >= 0 && SocksConnect(client.get(), kDeviceIP, kSilentPort) == 0) {
        held.push_back(std::move(client));
        held_count_ = held.size();
      } else {
        ++turned_away_;
      }
    }
  }

  std::atomic<bool> stop_ = false;
  std::atomic<std::size_t> held_count_ = 0;
  std::atomic<std::size_t> turned_away_ = 0;
  std::thread thread_;
};

class EdgeSocks : public Mesh {
 protected:
  void SetUp() override {
    agent_program_ = kEdgeAgent;
    b_.program = kClientAgent;  // the mesh peer is a desktop or server
    KV_REQUIRE_AGENT(b_.program);
    Mesh::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // Whatever the agents ask of a service manager goes to the fake one.
    extra_env_.push_back(fmt::format("PATH={}/tests/fakes/systemctl/bin:{}", KV_BINARY_DIR, std::getenv("PATH")));
    extra_env_.push_back("KALVESTA_FAKE_SYSTEMD_DIR=/tmp");
    ASSERT_TRUE(device_.Join(central_ns_));
    const pid_t device_service = device_.node.Spawn(
        {"socat", fmt::format("TCP-LISTEN:{},fork,reuseaddr", kDevicePort),
         fmt::format("EXEC:echo device-{}", kDevicePort)},
        fmt::format("{}/device-{}.log", work_, kDevicePort));
    ASSERT_GT(device_service, 0);
  }

  // Both agents logged in and meshed, the LAN network stored as a scan
  // would, and the SOCKS service switched on from the tools page.
  void StartMeshWithSocks() {
    ASSERT_TRUE(a_.node.Exec({"mkdir", "-p", "/etc/kalvesta/data/networks"}).has_value());
    ASSERT_TRUE(a_.node.Write("/etc/kalvesta/data/networks/10.77.0.48.json",
                              fmt::format(R"({{"Name": "{0}", "NetIPMask": "{0}", "NetIP": "10.77.0.48"}})",
                                          kLanNetwork)));
    ASSERT_TRUE(a_.node.Write("/etc/kalvesta/config-edge.json",
                              R"({"Scan": {"Auto": false, "Continuous": false, "OnvifScan": false}})"));
    WriteConfig(a_, "alpha");
    WriteConfig(b_, "beta");
    b_.agent = StartAgent(b_, "b.log");
    a_.agent = StartAgent(a_, "a.log");
    ASSERT_TRUE(Poll([&] { return AgentAnswers(a_) && AgentAnswers(b_); }, 20s)) << Log("a.log") << Log("b.log");
    for (auto* n : {&a_, &b_}) EXPECT_EQ(Command(*n, {"login", "ann", "pw-ann"})->out, "ann is authenticated\n");
    ASSERT_TRUE(Poll([&] { return a_.Stored().Wireguard.Peers.size() == 1 && b_.Stored().Wireguard.Peers.size() == 1; },
                     30s))
        << Log("a.log") << Log("b.log");
    ASSERT_TRUE(Poll([&] { return Site("/robots.txt").status == 200; }, 30s)) << AgentLog();
    // The site's login, and the tools page's switch posted with the token
    // of the session.
    const SiteSession session = LogInToSite();
    ASSERT_FALSE(session.cookie.empty());
    ASSERT_EQ(Site("/tools", "action=socks-start&csrf=" + session.token, session.cookie).status, 303);
    mesh_ip_ = a_.Stored().Wireguard.SecureIP;
    // The tunnel carries the first connection once both ends have met.
    ASSERT_TRUE(Poll([&] { return ReplyThroughSocks(kDeviceIP, kDevicePort) == 0; }, 20s)) << AgentLog();
  }

  // The SOCKS reply b_ gets for a connection to ip:port (-1: none), and
  // what the destination then sent, when out is given.
  int ReplyThroughSocks(const std::string& ip, int port, std::string* out = nullptr) {
    int reply = -1;
    b_.ns.Within([&] {
      util::UniqueFd client = TcpTo(mesh_ip_, kSocksPort);
      if (client.get() < 0) return;
      reply = SocksConnect(client.get(), ip, port);
      if (out != nullptr && reply == 0) *out = ReadUpTo(client.get(), 64);
    });
    return reply;
  }

  // The login page's answer times from the LAN host, in milliseconds, one
  // request a second, each answer checked.
  std::vector<double> LoginPageTimes(int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      if (i > 0) std::this_thread::sleep_for(1s);
      const auto start = Clock::now();
      const HttpResult page = Site("/login");
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      EXPECT_EQ(page.status, 200) << page.error;
    }
    return times;
  }

  std::string AgentLog() { return a_.node.Read("/var/log/kalvesta/kalvesta.log"); }

  AgentNode device_{"devic", 50};
  std::string mesh_ip_;
};

double Median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

TEST_F(EdgeSocks, AMeshPeerReachesTheLanDeviceButNeitherTheNodeNorHostsBeyondTheLan) {
  ASSERT_NO_FATAL_FAILURE(StartMeshWithSocks());
  std::string device_answer;
  EXPECT_EQ(ReplyThroughSocks(kDeviceIP, kDevicePort, &device_answer), 0);
  EXPECT_EQ(device_answer, fmt::format("device-{}\n", kDevicePort));

  struct Case {
    const char* name;
    std::string ip;
    int port;
  };
  const Case refused[] = {
      {"the site on loopback", "127.0.0.1", 88},
      {"the node's LAN address", a_.ip, 88},
      {"the node's mesh address", mesh_ip_, 88},
      {"a host beyond the stored LAN", kCentralIP, central_->http_port()},
  };
  for (const Case& c : refused) EXPECT_EQ(ReplyThroughSocks(c.ip, c.port), 2) << c.name;
}

// One mesh peer opening all the connections it can to a LAN server that
// never answers gets its bound and no more, and the site still answers the
// LAN. The times are printed for comparison, asserted only loosely.
TEST_F(EdgeSocks, APeerHoldingConnectionsGetsItsBoundAndTheSiteStillAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartMeshWithSocks());
  SilentServer silent(device_.ns);
  ASSERT_TRUE(silent.ok());
  const std::vector<double> alone = LoginPageTimes(10);

  SocksHolder holder(b_.ns, mesh_ip_, 20s);
  EXPECT_TRUE(Poll([&] { return holder.held() >= kPerClientBound && holder.turned_away() > 0; }, 15s))
      << holder.held() << " held, " << holder.turned_away() << " turned away";
  const std::vector<double> beside_holder = LoginPageTimes(10);
  holder.Stop();

  EXPECT_EQ(holder.held(), kPerClientBound);
  EXPECT_TRUE(Poll([&] { return silent.accepted == kPerClientBound; }, 5s)) << silent.accepted;
  EXPECT_LT(*std::ranges::max_element(beside_holder), 3000.0);
  std::printf(
      "GET /login from a LAN host: median %.1f ms (max %.1f) without the holder, median %.1f ms (max %.1f) while "
      "it held %zu connections and was turned away %zu times\n",
      Median(alone), *std::ranges::max_element(alone), Median(beside_holder),
      *std::ranges::max_element(beside_holder), holder.held(), holder.turned_away());
  RecordProperty("login_ms_without_holder", fmt::format("{:.1f}", Median(alone)));
  RecordProperty("login_ms_beside_holder", fmt::format("{:.1f}", Median(beside_holder)));
}

}  // namespace
}  // namespace kv::testing
