// The bounds that keep one caller from shutting the others out or pinning
// the server's memory: connections and unanswered bytes per caller, the size
// of a request, and the time a request or a connection may take. On TCP
// callers are told apart by address (127.0.0.1 and 127.0.0.2 here), on a
// Unix socket by user, and root is never refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rpcserver/rpcserver.h"
#include "support/rpc_server.h"
#include "support/temp_dir.h"

namespace kv::rpcserver {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

util::Status Echo(const CallContext&, const common::ValueMap& args, common::ValueMap& reply) {
  reply = args;
  return {};
}

std::string Prefix(std::size_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// True when the server closes the connection within the limit.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  return kv::testing::ClosedByServer(fd);
}

// One echo call on the connection, answered within a few seconds.
bool Answered(int fd, uint64_t seq = 1) {
  auto frame = common::EncodeFrame({{"IdServer.Echo", seq, ""}, {{"n", int64_t{7}}}});
  if (!frame || !SendAll(fd, *frame)) return false;
  auto payload = common::ReadFrame(fd, Clock::now() + 5s);
  if (!payload || !*payload) return false;
  auto reply = common::DecodePayload(**payload);
  return reply && reply->header.seq == seq && reply->header.error.empty();
}

class LimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { common::RegisterTypes(); }
  void TearDown() override {
    if (server_) server_->Stop();
    loop_ = std::jthread();
  }

  // The server on a loopback TCP port.
  void Start(ServerOptions options) {
    options.name = "";
    server_ = std::make_unique<Server>(options);
    ASSERT_TRUE(server_->Register("IdServer.Echo", Echo));
    const int listener = kv::testing::LoopbackListener(addr_);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(server_->Adopt(listener));
    loop_ = std::jthread([this] { server_->Run(); });
  }

  // A connection from the given loopback address.
  std::unique_ptr<util::UniqueFd> From(const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
    ::inet_pton(AF_INET, source, &local.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr_), sizeof addr_), 0);
    return std::make_unique<util::UniqueFd>(fd);
  }

  std::unique_ptr<Server> server_;
  std::jthread loop_;
  sockaddr_in addr_{};
};

TEST_F(LimitsTest, ACallerHoldsAFewConnectionsAndOthersStillGetIn) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_connections_per_caller = 4}));
  std::vector<std::unique_ptr<util::UniqueFd>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(From("127.0.0.1"));
    ASSERT_TRUE(Answered(held.back()->get())) << "connection " << i;
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(ClosedWithin(From("127.0.0.1")->get(), 5s)) << "extra " << i;

  auto other = From("127.0.0.2");
  EXPECT_TRUE(Answered(other->get()));
  // A connection let go gives its place back.
  held.pop_back();
  bool again = false;
  for (const auto until = Clock::now() + 5s; !again && Clock::now() < until;) again = Answered(From("127.0.0.1")->get());
  EXPECT_TRUE(again);
}

TEST_F(LimitsTest, ARequestAboveTheSizeLimitEndsItsConnectionUnread) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_request_payload = 1024}));
  auto big = From("127.0.0.1");
  ASSERT_TRUE(SendAll(big->get(), Prefix(1025)));
  EXPECT_TRUE(ClosedWithin(big->get(), 5s));
  EXPECT_TRUE(Answered(From("127.0.0.1")->get()));
}

// Two connections of one caller each send most of a large request: the one
// whose bytes pass the caller's bound is closed, another caller is served,
// and the bytes of a connection gone count no more.
TEST_F(LimitsTest, UnansweredBytesOfACallerAreBounded) {
  ASSERT_NO_FATAL_FAILURE(Start({.max_request_payload = 1 << 20, .max_request_bytes_per_caller = 100 * 1024}));
  const std::string part = Prefix(1 << 20) + std::string(60 * 1024, 'x');
  auto first = From("127.0.0.1"), second = From("127.0.0.1");
  ASSERT_TRUE(SendAll(first->get(), part));
  ASSERT_TRUE(SendAll(second->get(), part));
  const bool first_closed = ClosedWithin(first->get(), 3s);
  const bool second_closed = first_closed ? ClosedWithin(second->get(), 500ms) : ClosedWithin(second->get(), 3s);
  EXPECT_NE(first_closed, second_closed) << "exactly one of the two passes the bound";

  EXPECT_TRUE(Answered(From("127.0.0.2")->get()));
  (first_closed ? second : first).reset();
  bool again = false;
  for (const auto until = Clock::now() + 5s; !again && Clock::now() < until;) {
    auto fresh = From("127.0.0.1");
    again = SendAll(fresh->get(), part) && Answered(From("127.0.0.1")->get());
  }
  EXPECT_TRUE(again);
}

// Bytes trickled one at a time do not buy more time: the request must come
// whole within its limit. A connection that sends nothing is not a request.
TEST_F(LimitsTest, ARequestMustArriveWholeWithinItsTimeLimit) {
  ASSERT_NO_FATAL_FAILURE(Start({.request_time_limit = 300ms}));
  auto idle = From("127.0.0.1");
  auto slow = From("127.0.0.1");
  ASSERT_TRUE(SendAll(slow->get(), Prefix(200)));
  bool closed = false;
  const auto started = Clock::now();
  for (int i = 0; i < 60 && !closed; ++i) {  // a byte every 50 ms would take 10 s
    closed = !SendAll(slow->get(), "x") || ClosedWithin(slow->get(), 50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(Clock::now() - started, 2s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Answered(idle->get()));
}

TEST_F(LimitsTest, AConnectionLivesNoLongerThanItsLimit) {
  ASSERT_NO_FATAL_FAILURE(Start({.connection_time_limit = 400ms}));
  auto busy = From("127.0.0.1");
  const auto started = Clock::now();
  int answered = 0;
  for (uint64_t seq = 1; Clock::now() - started < 3s && Answered(busy->get(), seq); ++seq) {
    ++answered;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(answered, 1);
  EXPECT_LT(Clock::now() - started, 2s) << "still served after its lifetime";
}

// A request that would decode into far more memory than its size is
// answered with an error, and the connection goes on.
TEST_F(LimitsTest, ARequestThatWouldDecodeTooLargeIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  const std::size_t n = 200'000;
  const std::string payload = std::string("\x92\x93\xad" "IdServer.Echo" "\x05\xa0\x81\xa1X\x92\xa8PeerList\xdd") +
                              Prefix(n) + std::string(n, '\x80');
  auto conn = From("127.0.0.1");
  ASSERT_TRUE(SendAll(conn->get(), Prefix(payload.size()) + payload));
  auto got = common::ReadFrame(conn->get(), Clock::now() + 5s);
  ASSERT_TRUE(got && *got);
  auto reply = common::DecodePayload(**got);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.seq, 5u);
  EXPECT_NE(reply->header.error.find("too much memory"), std::string::npos) << reply->header.error;
  EXPECT_TRUE(Answered(conn->get()));
}

// On a Unix socket the bounds are per user: a user other than root that
// opens many connections keeps only its share, and root is served whatever
// the others hold.
TEST(UnixLimits, RootIsNeverLockedOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  common::RegisterTypes();
  kv::testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string path = tmp.File("agent.sock");
  kv::testing::TestServer server({.name = "", .max_connections = 4, .max_connections_per_caller = 2});
  server.Register("IdServer.Echo", Echo);
  ASSERT_TRUE(server.Start(path));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // As nobody: hold eight connections and tell how many the server closed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) fds.push_back(kv::testing::ConnectTo(path));
    char closed = 0;
    for (int fd : fds) closed += fd >= 0 && ClosedWithin(fd, 1s) ? 1 : 0;
    (void)!::write(pipe_fds[1], &closed, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char closed = -1;
  ASSERT_EQ(::read(pipe_fds[0], &closed, 1), 1);
  ::close(pipe_fds[0]);
  EXPECT_EQ(closed, 6) << "nobody keeps two of its eight connections";

  std::vector<std::unique_ptr<util::UniqueFd>> mine;
  for (int i = 0; i < 8; ++i) {
    mine.push_back(std::make_unique<util::UniqueFd>(kv::testing::ConnectTo(path)));
    EXPECT_TRUE(Answered(mine.back()->get())) << "root's connection " << i;
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kv::rpcserver
