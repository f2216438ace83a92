// Discovery against our fake camera (tests/fakes/onvif) in a namespace of its
// own, joined to the prober's namespace by a veth pair. The multicast route
// lives on that veth, so probes never leave the two namespaces.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onvif/onvif.h"
#include "support/fake_camera.h"
#include "support/netns.h"

namespace kv::onvif {
namespace {

using kv::testing::NetNs;
using kv::testing::FakeCamera;
using namespace std::chrono_literals;

constexpr const char* kProberAddress = "10.78.0.1";
constexpr const char* kCameraAddress = "10.78.0.2";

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
  FakeCamera camera(camera_ns_, kCameraAddress,
                    {"--id", "urn:uuid:cafe0000-0000-4000-8000-000000000001", "--name", "Lobby Cam/2", "--repeat", "3",
                     "--stray"});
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
  FakeCamera elsewhere(camera_ns_, kCameraAddress, {"--port", "3703"});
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
  FakeCamera camera(camera_ns_, kCameraAddress, {});
  ASSERT_TRUE(camera.ready());
  auto via_interface = Discover({.wait = 700ms, .interface_address = kProberAddress});
  ASSERT_TRUE(via_interface.has_value()) << via_interface.error().msg;
  EXPECT_EQ(via_interface->size(), 1u);
}

}  // namespace
}  // namespace kv::onvif
