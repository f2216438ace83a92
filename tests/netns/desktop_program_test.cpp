// kalvesta-ui as a whole, as a logged-in user meets it: inside a test node
// beside its agent, as the user nobody, on an Xvfb display of the node's
// own, with the test as the tray host on a private session bus. What the
// window shows is read from the file in which Xvfb keeps its screen.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "netns/mesh.h"
#include "support/build_paths.h"
#include "support/desktop_session.h"
#include "support/session_bus.h"

namespace kv::testing {
namespace {

constexpr int kDisplay = 5;

// The drawn part of the screen as a PNG file.
void SavePng(const Screen& screen, const Area& area, const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  g_autoptr(GdkPixbuf) pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, area.width, area.height);
  guint8* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < area.height; ++y) {
    for (int x = 0; x < area.width; ++x) {
      const uint32_t rgb = screen.At(area.x + x, area.y + y);
      guint8* p = pixels + y * stride + x * 3;
      p[0] = static_cast<guint8>(rgb >> 16);
      p[1] = static_cast<guint8>(rgb >> 8);
      p[2] = static_cast<guint8>(rgb);
    }
  }
  g_autoptr(GError) error = nullptr;
  EXPECT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
}

class DesktopProgramTest : public Mesh {
 protected:
  void SetUp() override {
    Mesh::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    WriteConfig(a_, "alpha");
    a_.agent = StartAgent(a_, "a.log");
    ASSERT_TRUE(Poll([&] { return AgentAnswers(a_); }, 20s)) << Log("a.log");
    auto login = Command(a_, {"login", "ann", "pw-ann"});
    ASSERT_TRUE(login.has_value()) << login.error().msg;
    ASSERT_EQ(login->out, "ann is authenticated\n") << login->err;

    // Inside the node: its /tmp holds the display's socket, and an abstract
    // X socket belongs to the node's network namespace.
    xvfb_ = a_.node.Spawn(XvfbCommand(kDisplay, work_), work_ + "/xvfb.log");
    ASSERT_TRUE(Poll([&] { return std::filesystem::exists(a_.node.HostPath(XvfbSocket(kDisplay))); }, 20s))
        << Log("xvfb.log");

    // Outside /tmp, so that both the node and the test reach it.
    bus_ = std::make_unique<SessionBus>(work_ + "/bus");
    ASSERT_TRUE(bus_->ok()) << bus_->error();
    host_ = std::make_unique<TrayHost>(bus_->address());
    ASSERT_TRUE(host_->ok()) << host_->error();
    auto watching = host_->ServeWatcher();
    ASSERT_TRUE(watching.has_value()) << watching.error().msg;
    ASSERT_TRUE(a_.node.Exec(MakeDesktopFoldersCommand()).has_value());
  }

  void TearDown() override {
    for (pid_t pid : {second_, first_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGKILL);
      TestNode::WaitExit(pid, 5s);
    }
    host_.reset();
    bus_.reset();
    Mesh::TearDown();
  }

  pid_t StartDesktopProgram(const std::string& log) {
    std::vector<std::string> argv = Env();
    for (const std::string& word : DesktopProgramCommand(kDisplay, bus_->address())) argv.push_back(word);
    return a_.node.Spawn(argv, work_ + "/" + log);
  }

  Screen ReadScreen() {
    auto screen = ReadXwd(XvfbScreenFile(work_));
    EXPECT_TRUE(screen.has_value()) << screen.error().msg;
    return screen.value_or(Screen{});
  }

  // The program's own log and its output, for failure messages.
  std::string DesktopLogs() { return Log("ui.log") + a_.node.Read(std::string(kDesktopHome) + "/kalvesta-ui.log"); }

  pid_t xvfb_ = -1, first_ = -1, second_ = -1;
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<TrayHost> host_;
};

TEST_F(DesktopProgramTest, StartsInTheTrayTogglesItsWindowAndQuitsFromTheMenu) {
  first_ = StartDesktopProgram("ui.log");
  ASSERT_GT(first_, 0);
  ASSERT_TRUE(host_->SpinUntil([&] { return !host_->registrations().empty(); }, 60s))
      << "the tray item did not register\n" << DesktopLogs();
  const std::string item = host_->registrations().front();
  EXPECT_EQ(item, fmt::format("org.kde.StatusNotifierItem-{}-1", first_));

  // A logged-in user starts in the tray: nothing is drawn.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(DrawnArea(ReadScreen()), std::nullopt) << "the window showed at start\n" << DesktopLogs();
    std::this_thread::sleep_for(250ms);
  }

  // A click on the icon shows the window with the status page: many colours
  // (text, icons, anti-aliased edges), not a blank surface.
  ASSERT_TRUE(host_->Activate(item).has_value());
  Screen shown;
  const bool rendered = Poll(
      [&] {
        shown = ReadScreen();
        const auto area = DrawnArea(shown);
        return area && DistinctColours(shown, *area) > 50;
      },
      60s);
  const auto area = DrawnArea(shown);
  if (area) SavePng(shown, *area, std::string(KV_BINARY_DIR) + "/test-artifacts/desktop-program/status.png");
  ASSERT_TRUE(rendered) << "the page did not render\n" << DesktopLogs();
  // No window manager: the window sits at the origin with its own size.
  EXPECT_EQ(area, (Area{0, 0, 600, 600}));

  // A second click hides it again.
  ASSERT_TRUE(host_->Activate(item).has_value());
  EXPECT_TRUE(Poll([&] { return !DrawnArea(ReadScreen()); }, 10s)) << "the window stayed\n" << DesktopLogs();

  // A second start gives way to the first, and asks it to show its window.
  second_ = StartDesktopProgram("second.log");
  const auto second_status = TestNode::WaitExit(second_, 10s);
  if (second_status) second_ = -1;
  EXPECT_EQ(second_status, 1) << Log("second.log");
  EXPECT_TRUE(host_->HasOwner(item));
  EXPECT_TRUE(Poll([&] { return DrawnArea(ReadScreen()).has_value(); }, 10s)) << "the first did not show its window";

  auto quit = host_->MenuEntry(item, "Quit");
  ASSERT_TRUE(quit.has_value()) << quit.error().msg;
  host_->ClickMenuEntry(item, *quit);
  const auto first_status = TestNode::WaitExit(first_, 10s);
  if (first_status) first_ = -1;
  EXPECT_EQ(first_status, 0) << DesktopLogs();
  EXPECT_FALSE(host_->HasOwner(item));
}

// Another user's lock file and listening socket at the names in /tmp that
// the program once used keep nothing from starting: its files are in the
// user's runtime folder. SIGTERM (the session ends) and SIGINT quit it the
// clean way, its socket gone, so the next start finds no instance.
TEST_F(DesktopProgramTest, StartsBesideAnotherUsersFilesAndQuitsOnSignals) {
  ASSERT_TRUE(a_.node.Exec({"sh", "-c", "umask 077 && : > /tmp/kalvesta.lock"}).has_value());
  const pid_t planted = a_.node.Spawn({kSilentListener, "/tmp/kalvesta-client.sock"}, work_ + "/planted.log");
  ASSERT_TRUE(Poll([&] { return Log("planted.log") == "listening\n"; }, 10s)) << Log("planted.log");
  const std::string socket = std::string(kDesktopRuntime) + "/kalvesta-client.sock";
  const auto look = [&](const std::string& path) { return a_.node.ExecUnchecked({"stat", "-c", "%F %U %a", path})->out; };

  for (const int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    const size_t before = host_->registrations().size();
    first_ = StartDesktopProgram("ui.log");
    ASSERT_TRUE(host_->SpinUntil([&] { return host_->registrations().size() > before; }, 60s))
        << "the program did not start\n" << DesktopLogs();
    const std::string item = host_->registrations().back();
    EXPECT_EQ(look(socket), "socket nobody 666\n");
    EXPECT_EQ(look(std::string(kDesktopRuntime) + "/kalvesta.lock"), "regular empty file nobody 600\n");

    ::kill(first_, signo);
    const auto status = TestNode::WaitExit(first_, 20s);
    if (status) first_ = -1;
    EXPECT_EQ(status, 0) << DesktopLogs();
    EXPECT_FALSE(host_->HasOwner(item));
    EXPECT_EQ(look(socket), "") << "the socket stayed";
  }
  EXPECT_EQ(look("/tmp/kalvesta.lock"), "regular empty file root 600\n") << "the planted file is left alone";
  ::kill(planted, SIGKILL);
  TestNode::WaitExit(planted, 5s);
}

}  // namespace
}  // namespace kv::testing
