// Discovery against our fake camera (tests/fakes/onvif) in a namespace of its
// own, joined to the prober's namespace by a veth pair. The multicast route
// lives on that veth, so probes never leave the two namespaces.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onvif/onvif.h"
#include "support/netns.h"

namespace kv::onvif {
namespace {

using kv::testing::NetNs;
using namespace std::chrono_literals;

constexpr const char* kProberAddress = "10.78.0.1";
constexpr const char* kCameraAddress = "10.78.0.2";

// fake_onvif running inside a namespace until the end of the scope.
class FakeCamera {
 public:
  FakeCamera(const NetNs& ns, std::vector<std::string> extra) {
    std::vector<std::string> args{"ip", "netns", "exec", ns.name(), KV_BINARY_DIR "/tests/fakes/onvif/fake_onvif",
                                  "--address", kCameraAddress};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ready_ = pid_ > 0 && ReadsReady(out[0]);
    ::close(out[0]);
  }
  ~FakeCamera() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeCamera(const FakeCamera&) = delete;
  FakeCamera& operator=(const FakeCamera&) = delete;

  bool ready() const { return ready_; }

 private:
  // The camera prints "ready" once it has joined the group, or exits at
  // once (bad option, group not joined), which ends the read.
  static bool ReadsReady(int fd) {
    FILE* out = ::fdopen(::dup(fd), "r");
    if (out == nullptr) return false;
    char line[16] = {};
    const bool ready = std::fgets(line, sizeof line, out) != nullptr && std::string(line) == "ready\n";
    std::fclose(out);
    return ready;
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

class OnvifNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KV_REQUIRE_NETNS();
    ASSERT_TRUE(prober_.ok() && camera_ns_.ok());
    Ip(prober_, "link add kvp type veth peer name kvc netns " + camera_ns_.name());
    Ip(prober_, std::string("addr add ") + kProberAddress + "/24 dev kvp");
    Ip(prober_, "link set kvp up");
    Ip(camera_ns_, std::string("addr add ") + kCameraAddress + "/24 dev kvc");
    Ip(camera_ns_, "link set kvc up");
  }

  static void Ip(const NetNs& ns, const std::string& command) {
    std::vector<std::string> argv{"ip"};
    for (auto word : util::SplitFields(command)) argv.emplace_back(word);
    auto ran = ns.Exec(argv);
    ASSERT_TRUE(ran.has_value()) << command << ": " << ran.error().msg;
  }

  util::Result<std::vector<Device>> Discover(ProbeOptions options) {
    util::Result<std::vector<Device>> result = util::Fail("not run");
    prober_.Within([&] { result = DiscoverOnvifDevices(options); });
    return result;
  }

  NetNs prober_{"onvifp"};
  NetNs camera_ns_{"onvifc"};
};

TEST_F(OnvifNetnsTest, FindsTheCameraOnceWithItsNameAndAddress) {
  Ip(prober_, "route add 224.0.0.0/4 dev kvp");
  FakeCamera camera(camera_ns_, {"--id", "urn:uuid:cafe0000-0000-4000-8000-000000000001", "--name", "Lobby Cam/2",
                                 "--repeat", "3", "--stray"});
  ASSERT_TRUE(camera.ready());

  auto found = Discover({.wait = 1500ms});
  ASSERT_TRUE(found.has_value()) << found.error().msg;
  const Device want{.ID = "urn:uuid:cafe0000-0000-4000-8000-000000000001",
                    .Name = "Lobby Cam/2",
                    .XAddr = std::string("http://") + kCameraAddress + "/onvif/device_service"};
  EXPECT_EQ(*found, std::vector<Device>{want});
}

TEST_F(OnvifNetnsTest, NothingAnswers) {
  Ip(prober_, "route add 224.0.0.0/4 dev kvp");
  // A camera on another port hears nothing of a probe to the default port.
  FakeCamera elsewhere(camera_ns_, {"--port", "3703"});
  ASSERT_TRUE(elsewhere.ready());

  const auto start = std::chrono::steady_clock::now();
  auto found = Discover({.wait = 700ms});
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().msg, "no devices discovered");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);

  auto on_its_port = Discover({.port = 3703, .wait = 700ms});
  ASSERT_TRUE(on_its_port.has_value()) << on_its_port.error().msg;
  EXPECT_EQ(on_its_port->size(), 1u);
}

TEST_F(OnvifNetnsTest, ProbeErrorsAndTheOutgoingInterface) {
  // No multicast route: the probe cannot be sent.
  auto unrouted = Discover({.wait = 300ms});
  ASSERT_FALSE(unrouted.has_value());
  EXPECT_NE(unrouted.error().msg.find("sending the probe to 239.255.255.250:3702"), std::string::npos)
      << unrouted.error().msg;

  auto bad_interface = Discover({.wait = 300ms, .interface_address = "10.78.0"});
  ASSERT_FALSE(bad_interface.has_value());
  EXPECT_EQ(bad_interface.error().msg, "invalid interface address \"10.78.0\"");

  // Naming the outgoing interface needs no route.
  FakeCamera camera(camera_ns_, {});
  ASSERT_TRUE(camera.ready());
  auto via_interface = Discover({.wait = 700ms, .interface_address = kProberAddress});
  ASSERT_TRUE(via_interface.has_value()) << via_interface.error().msg;
  EXPECT_EQ(via_interface->size(), 1u);
}

}  // namespace
}  // namespace kv::onvif
