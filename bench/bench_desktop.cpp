// What the desktop program costs while a logged-in user leaves it alone.
//
//   sudo ./build/bench/bench_desktop [--seconds N]
//
// Build kalvesta, kalvesta-ui, fake_central and bench_desktop first. As root,
// in a network and mounts of its own (tmpfs over /tmp and the agent's
// paths; traffic only on loopback and a silent subnet), it starts:
//  - the agent `kalvesta run`, logged in with 100 peers after its first HTTPS
//    sync with the fake central server (as bench_agent --memory does);
//  - an Xvfb display and a private session bus on which the bench is the
//    tray host (the watcher the tray item registers with);
//  - kalvesta-ui as the user nobody, which starts in the tray (hidden window).
// After ten seconds to settle it measures N seconds (default 60) with the
// window hidden, then clicks the tray icon, waits for the page to render
// and ten seconds more, and measures N seconds with the window shown. For
// each phase it prints the CPU time (utime + stime, and cutime + cstime of
// the children each process waited for, from /proc/PID/stat) of the agent,
// of its tunnel, and of kalvesta-ui with its WebKit processes, as seconds
// and as a share of one core, and the resident memory (VmRSS) of
// kalvesta-ui and of its process tree. The target: agent and desktop
// together under 1% of one core while the window is hidden. Takes about
// three minutes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logged_in_agent.h"
#include "support/desktop_session.h"
#include "support/session_bus.h"
#include "support/silent_peers.h"

extern char** environ;

namespace {

using namespace kv;
using namespace std::chrono_literals;

constexpr int kDisplay = 5;

// ---------------------------------------------------------------- processes

struct Process {
  pid_t parent = 0;
  std::string name;         // the program file's name
  long ticks = 0;           // utime + stime
  long children_ticks = 0;  // cutime + cstime: children it waited for
  long rss_kib = 0;         // VmRSS
};
using Snapshot = std::map<pid_t, Process>;

std::optional<Process> ReadProcess(const std::filesystem::path& dir) {
  std::ifstream stat_file(dir / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // The command name in parentheses may hold blanks: count from its end.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 2));
  std::vector<std::string> field{std::istream_iterator<std::string>(fields), {}};
  // Fields from the state on: state(3) ppid(4) ... utime(14) stime(15) cutime(16) cstime(17).
  if (field.size() < 15) return std::nullopt;
  Process process;
  process.parent = std::stoi(field[1]);
  process.ticks = std::stol(field[11]) + std::stol(field[12]);
  process.children_ticks = std::stol(field[13]) + std::stol(field[14]);
  std::error_code ec;
  process.name = std::filesystem::read_symlink(dir / "exe", ec).filename();
  std::ifstream status(dir / "status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) process.rss_kib = std::stol(line.substr(6));
  return process;
}

Snapshot TakeSnapshot() {
  Snapshot snapshot;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (auto process = ReadProcess(entry.path())) snapshot[std::stoi(name)] = std::move(*process);
  }
  return snapshot;
}

// root and its descendants.
std::set<pid_t> Tree(const Snapshot& snapshot, pid_t root) {
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, process] : snapshot)
      if (tree.contains(process.parent) && tree.insert(pid).second) grew = true;
  }
  return tree;
}

std::set<pid_t> Named(const Snapshot& snapshot, const std::string& name) {
  std::set<pid_t> found;
  for (const auto& [pid, process] : snapshot)
    if (process.name == name) found.insert(pid);
  return found;
}

// A set of processes, picked anew in each snapshot.
using Members = std::function<std::set<pid_t>(const Snapshot&)>;

// Which of a process's CPU time a row counts.
enum class Part { Whole, WaitedChildren };

long Ticks(const Snapshot& snapshot, const std::set<pid_t>& pids, const std::string& only_name, Part part) {
  long ticks = 0;
  for (pid_t pid : pids) {
    auto it = snapshot.find(pid);
    if (it == snapshot.end() || (!only_name.empty() && it->second.name != only_name)) continue;
    ticks += it->second.children_ticks + (part == Part::Whole ? it->second.ticks : 0);
  }
  return ticks;
}

// ---------------------------------------------------------------- one phase

struct Row {
  std::string label;
  Members members;
  std::string only_name;  // within the members, only processes of this program
  Part part = Part::Whole;
};

struct Phase {
  std::vector<double> cpu_seconds;  // per row
  double seconds = 0;
  long ui_rss_kib = 0;
  long tree_rss_kib = 0;
};

Phase Measure(const std::vector<Row>& rows, pid_t ui, std::chrono::seconds span) {
  const Snapshot before = TakeSnapshot();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const Snapshot after = TakeSnapshot();
  Phase phase;
  phase.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (const Row& row : rows) {
    const long used = Ticks(after, row.members(after), row.only_name, row.part) -
                      Ticks(before, row.members(before), row.only_name, row.part);
    phase.cpu_seconds.push_back(static_cast<double>(used) / hz);
  }
  for (pid_t pid : Tree(after, ui)) {
    auto it = after.find(pid);
    if (it == after.end()) continue;  // ended
    phase.tree_rss_kib += it->second.rss_kib;
    if (pid == ui) phase.ui_rss_kib = it->second.rss_kib;
  }
  return phase;
}

void PrintTable(const std::vector<Row>& rows, const Phase& hidden, const Phase& shown) {
  std::printf("\n%-44s %20s %20s\n", "CPU time", "window hidden", "window shown");
  auto cell = [](const Phase& phase, double seconds) {
    return fmt::format("{:7.2f} s {:6.3f} %", seconds, 100.0 * seconds / phase.seconds);
  };
  for (size_t i = 0; i < rows.size(); ++i)
    std::printf("%-44s %20s %20s\n", rows[i].label.c_str(), cell(hidden, hidden.cpu_seconds[i]).c_str(),
                cell(shown, shown.cpu_seconds[i]).c_str());
  std::printf("%-44s %20s %20s\n", "(measured for)", fmt::format("{:.1f} s", hidden.seconds).c_str(),
              fmt::format("{:.1f} s", shown.seconds).c_str());
  std::printf("\n%-44s %20s %20s\n", "resident memory at the end (VmRSS)", "window hidden", "window shown");
  auto mib = [](long kib) { return fmt::format("{:.1f} MiB", kib / 1024.0); };
  std::printf("%-44s %20s %20s\n", "kalvesta-ui", mib(hidden.ui_rss_kib).c_str(), mib(shown.ui_rss_kib).c_str());
  std::printf("%-44s %20s %20s\n", "kalvesta-ui with its children (sum)", mib(hidden.tree_rss_kib).c_str(),
              mib(shown.tree_rss_kib).c_str());
}

// ---------------------------------------------------------------- the desktop

// Starts argv with its output in log; -1 when it cannot start.
pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void KillTree(pid_t root) {
  if (root <= 0) return;
  for (pid_t pid : Tree(TakeSnapshot(), root)) ::kill(pid, SIGKILL);
  ::waitpid(root, nullptr, 0);
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(250ms);
  return done();
}

// The status page has rendered: the window shows many colours.
bool PageShown(const std::string& fbdir) {
  auto screen = testing::ReadXwd(testing::XvfbScreenFile(fbdir));
  if (!screen) return false;
  const auto area = testing::DrawnArea(*screen);
  return area && testing::DistinctColours(*screen, *area) > 50;
}

bool ScreenBlack(const std::string& fbdir) {
  auto screen = testing::ReadXwd(testing::XvfbScreenFile(fbdir));
  return screen && !testing::DrawnArea(*screen);
}

struct Desktop {
  pid_t xvfb = -1;
  pid_t ui = -1;
  std::string dir;
  ~Desktop() {
    KillTree(ui);
    KillTree(xvfb);
  }
};

int Run(std::chrono::seconds span) {
  std::string scratch = "/tmp/kvbench-desktop-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr || ::chmod(scratch.c_str(), 0755) != 0) return 1;

  bench::LoggedInAgent agent;
  std::printf("starting the agent and its sync of %d peers...\n", bench::LoggedInAgent::kMeshPeers);
  std::fflush(stdout);
  if (auto started = agent.Start(scratch + "/central"); !started) {
    std::fprintf(stderr, "%s\n", started.error().msg.c_str());
    return 1;
  }

  Desktop desktop{.dir = scratch};
  if (auto made = util::Run(testing::MakeDesktopFoldersCommand()); !made) {
    std::fprintf(stderr, "%s\n", made.error().msg.c_str());
    return 1;
  }
  desktop.xvfb = SpawnLogged(testing::XvfbCommand(kDisplay, scratch), scratch + "/xvfb.log");
  if (!WaitFor([] { return std::filesystem::exists(testing::XvfbSocket(kDisplay)); }, 20s)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  testing::SessionBus bus(scratch + "/bus");
  testing::TrayHost host(bus.address());
  if (!bus.ok() || !host.ok() || !host.ServeWatcher()) {
    std::fprintf(stderr, "no session bus: %s %s\n", bus.error().c_str(), host.error().c_str());
    return 1;
  }
  desktop.ui = SpawnLogged(testing::DesktopProgramCommand(kDisplay, bus.address()), scratch + "/ui.log");
  if (!host.SpinUntil([&] { return !host.registrations().empty(); }, 60s)) {
    std::fprintf(stderr, "kalvesta-ui did not register its tray item\n");
    return 1;
  }
  const std::string item = host.registrations().front();

  const pid_t ui = desktop.ui, agent_pid = agent.pid(), xvfb = desktop.xvfb;
  const std::vector<Row> rows{
      {"kalvesta run (agent, with its commands)", [=](const Snapshot& s) { return Tree(s, agent_pid); }, ""},
      {"  of which its commands (ip, nft ...)", [=](const Snapshot& s) { return Tree(s, agent_pid); }, "",
       Part::WaitedChildren},
      {"wireguard-go (the agent's tunnel)", [](const Snapshot& s) { return Named(s, "wireguard-go"); }, ""},
      {"kalvesta-ui", [=](const Snapshot&) { return std::set<pid_t>{ui}; }, ""},
      {"  its WebKitWebProcess", [=](const Snapshot& s) { return Tree(s, ui); }, "WebKitWebProcess"},
      {"  its WebKitNetworkProcess", [=](const Snapshot& s) { return Tree(s, ui); }, "WebKitNetworkProcess"},
      {"kalvesta-ui with all its children", [=](const Snapshot& s) { return Tree(s, ui); }, ""},
      {"agent + desktop (target hidden: < 1 %)",
       [=](const Snapshot& s) {
         std::set<pid_t> both = Tree(s, agent_pid);
         both.merge(Tree(s, ui));
         return both;
       },
       ""},
      {"Xvfb (the display; not counted)", [=](const Snapshot&) { return std::set<pid_t>{xvfb}; }, ""},
  };

  std::this_thread::sleep_for(10s);  // start-up is not idleness
  if (!ScreenBlack(scratch)) std::fprintf(stderr, "note: the window is not hidden at start\n");
  std::printf("measuring %lld s with the window hidden...\n", static_cast<long long>(span.count()));
  std::fflush(stdout);
  const Phase hidden = Measure(rows, ui, span);

  if (auto clicked = host.Activate(item); !clicked) {
    std::fprintf(stderr, "%s\n", clicked.error().msg.c_str());
    return 1;
  }
  if (!WaitFor([&] { return PageShown(scratch); }, 60s)) {
    std::fprintf(stderr, "the window did not show its page\n");
    return 1;
  }
  std::this_thread::sleep_for(10s);
  std::printf("measuring %lld s with the window shown...\n", static_cast<long long>(span.count()));
  std::fflush(stdout);
  const Phase shown = Measure(rows, ui, span);

  PrintTable(rows, hidden, shown);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "bench_desktop needs root (it makes namespaces)\n");
    return 1;
  }
  long seconds = 60;
  if (argc == 3 && std::strcmp(argv[1], "--seconds") == 0) seconds = std::strtol(argv[2], nullptr, 10);
  if (seconds <= 0 || (argc != 1 && argc != 3)) {
    std::fprintf(stderr, "usage: bench_desktop [--seconds N]\n");
    return 2;
  }
  if (!testing::EnterSilentNamespace() || !bench::EnterAgentMounts()) {
    std::fprintf(stderr, "cannot make the bench's namespaces\n");
    return 1;
  }
  return Run(std::chrono::seconds(seconds));
}
