// A fake systemctl for tests: put its folder first in PATH and the agent's
// service control runs against it instead of the machine's service manager.
//
// Settings (environment):
//   KALVESTA_FAKE_SYSTEMD_DIR       required; holds the call log and the unit
//                                   states. Unset: exit 1 and touch nothing.
//   KALVESTA_FAKE_SYSTEMD_UNIT_DIR  where unit files live, default
//                                   /etc/systemd/system.
//
// Every call appends its arguments (without the program name) joined by
// single blanks as one line to $KALVESTA_FAKE_SYSTEMD_DIR/calls.log.
// A unit NAME ("kalvesta" means "kalvesta.service") exists while the file
// UNIT_DIR/NAME.service exists. Its state is a set of marker files in
// KALVESTA_FAKE_SYSTEMD_DIR:
//   NAME.service.enabled     present while enabled
//   NAME.service.active      present while running
//   NAME.service.failed      present after a failed start, until the next start or stop
//   NAME.service.fail-start  made by a test: every start and restart fails
//   NAME.service.fail-enable made by a test: every enable and disable fails
//
// Verbs, with the messages and exit statuses of systemd 252:
//   daemon-reload, no verb      0
//   enable|disable NAME [--now] 0 ("--now" also starts or stops);
//                               no unit: "Failed to enable unit: Unit file NAME.service does not exist." 1;
//                               fail-enable: "Failed to enable unit: Read-only file system" 1
//   start|restart NAME          0; no unit: "Failed to start NAME.service: Unit NAME.service not found." 5;
//                               fail-start: "Job for NAME.service failed because the control process
//                               exited with error code." 1, the unit is then "failed"
//   stop NAME                   0, also when not running; no unit:
//                               "Failed to stop NAME.service: Unit NAME.service not loaded." 5
//   is-active NAME              prints active (0), inactive (3) or failed (3); no unit: inactive (3)
//   is-enabled NAME             prints enabled (0) or disabled (1); no unit:
//                               "Failed to get unit file state for NAME.service: No such file or directory" 1
//   is-failed NAME              prints failed (0), or active/inactive (1)
//   status NAME                 a short status text; 0 running, 3 stopped or failed;
//                               no unit: "Unit NAME.service could not be found." 4
//   show NAME [-p P|--property=P]... [--value]
//                               P=VALUE lines of ActiveState, SubState, LoadState, UnitFileState, FragmentPath
//   --version                   "systemd 252 (fake)"
// With several names, is-active/is-enabled answer 0 when any one is
// active/enabled; the other verbs end with the last failure's status.
// "-q"/"--quiet" silences the is-* answers; other options are ignored.
// Any other verb: "Unknown command verb VERB." 1. Errors go to standard error.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kNotActive = 3;  // is-active / status: not running
constexpr int kNoSuchUnit = 4;  // status: unit unknown
constexpr int kNotLoaded = 5;  // start / stop: unit unknown

struct Call {
  std::string verb;
  std::vector<std::string> units;
  std::vector<std::string> properties;
  bool now = false;
  bool quiet = false;
  bool value_only = false;
};

class Units {
 public:
  Units(fs::path state_dir, fs::path unit_dir) : state_dir_(std::move(state_dir)), unit_dir_(std::move(unit_dir)) {}

  fs::path UnitFile(const std::string& unit) const { return unit_dir_ / unit; }
  bool Exists(const std::string& unit) const { return fs::exists(UnitFile(unit)); }
  bool Has(const std::string& unit, const char* marker) const { return fs::exists(Marker(unit, marker)); }
  void Set(const std::string& unit, const char* marker, bool on) const {
    std::error_code ec;
    if (on) {
      std::ofstream(Marker(unit, marker)).flush();
    } else {
      fs::remove(Marker(unit, marker), ec);
    }
  }
  std::string ActiveState(const std::string& unit) const {
    if (Exists(unit) && Has(unit, "active")) return "active";
    if (Exists(unit) && Has(unit, "failed")) return "failed";
    return "inactive";
  }
  std::string Description(const std::string& unit) const {
    std::ifstream in(UnitFile(unit));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Description=")) return line.substr(12);
    }
    return "";
  }

 private:
  fs::path Marker(const std::string& unit, const char* marker) const { return state_dir_ / (unit + "." + marker); }

  fs::path state_dir_;
  fs::path unit_dir_;
};

std::string UnitName(const std::string& name) {
  return name.find('.') == std::string::npos ? name + ".service" : name;
}

// One line per call, written with one append so parallel calls never mix.
void LogCall(const fs::path& dir, int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
  const int fd = ::open((dir / "calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

Call ParseCall(int argc, char** argv) {
  Call call;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--now") {
      call.now = true;
    } else if (arg == "-q" || arg == "--quiet") {
      call.quiet = true;
    } else if (arg == "--value") {
      call.value_only = true;
    } else if (arg == "-p" || arg == "--property") {
      if (i + 1 < argc) call.properties.push_back(argv[++i]);
    } else if (arg.starts_with("--property=")) {
      call.properties.push_back(arg.substr(11));
    } else if (arg == "--version") {
      call.verb = arg;
    } else if (arg.starts_with("-")) {
      continue;  // --no-pager, --system, --no-block and the like change nothing here
    } else if (call.verb.empty()) {
      call.verb = arg;
    } else {
      call.units.push_back(UnitName(arg));
    }
  }
  return call;
}

int Start(const Units& units, const std::string& unit, const char* verb) {
  if (!units.Exists(unit)) {
    std::cerr << "Failed to " << verb << " " << unit << ": Unit " << unit << " not found.\n";
    return kNotLoaded;
  }
  if (units.Has(unit, "fail-start")) {
    units.Set(unit, "active", false);
    units.Set(unit, "failed", true);
    std::cerr << "Job for " << unit << " failed because the control process exited with error code.\n";
    return 1;
  }
  units.Set(unit, "failed", false);
  units.Set(unit, "active", true);
  return 0;
}

int Stop(const Units& units, const std::string& unit) {
  if (!units.Exists(unit)) {
    std::cerr << "Failed to stop " << unit << ": Unit " << unit << " not loaded.\n";
    return kNotLoaded;
  }
  units.Set(unit, "active", false);
  units.Set(unit, "failed", false);
  return 0;
}

int Enable(const Units& units, const std::string& unit, bool on, bool now) {
  if (!units.Exists(unit)) {
    std::cerr << "Failed to " << (on ? "enable" : "disable") << " unit: Unit file " << unit << " does not exist.\n";
    return 1;
  }
  if (units.Has(unit, "fail-enable")) {
    std::cerr << "Failed to " << (on ? "enable" : "disable") << " unit: Read-only file system\n";
    return 1;
  }
  const std::string link = "/etc/systemd/system/multi-user.target.wants/" + unit;
  if (on && !units.Has(unit, "enabled")) {
    std::cerr << "Created symlink " << link << " \u2192 " << units.UnitFile(unit).string() << ".\n";
  } else if (!on && units.Has(unit, "enabled")) {
    std::cerr << "Removed \"" << link << "\".\n";
  }
  units.Set(unit, "enabled", on);
  if (!now) return 0;
  return on ? Start(units, unit, "start") : Stop(units, unit);
}

int IsActive(const Units& units, const Call& call) {
  int status = kNotActive;
  for (const std::string& unit : call.units) {
    const std::string state = units.ActiveState(unit);
    if (!call.quiet) std::cout << state << "\n";
    if (state == "active") status = 0;
  }
  return status;
}

int IsEnabled(const Units& units, const Call& call) {
  int status = 1;
  for (const std::string& unit : call.units) {
    if (!units.Exists(unit)) {
      std::cerr << "Failed to get unit file state for " << unit << ": No such file or directory\n";
      continue;
    }
    const bool enabled = units.Has(unit, "enabled");
    if (!call.quiet) std::cout << (enabled ? "enabled" : "disabled") << "\n";
    if (enabled) status = 0;
  }
  return status;
}

int IsFailed(const Units& units, const Call& call) {
  int status = 1;
  for (const std::string& unit : call.units) {
    const std::string state = units.ActiveState(unit);
    if (!call.quiet) std::cout << state << "\n";
    if (state == "failed") status = 0;
  }
  return status;
}

int Status(const Units& units, const std::string& unit) {
  if (!units.Exists(unit)) {
    std::cerr << "Unit " << unit << " could not be found.\n";
    return kNoSuchUnit;
  }
  const std::string state = units.ActiveState(unit);
  const char* bullet = state == "active" ? "\u25cf" : state == "failed" ? "\u00d7" : "\u25cb";
  const std::string description = units.Description(unit);
  std::cout << bullet << " " << unit << (description.empty() ? "" : " - " + description) << "\n"
            << "     Loaded: loaded (" << units.UnitFile(unit).string() << "; "
            << (units.Has(unit, "enabled") ? "enabled" : "disabled") << "; preset: enabled)\n"
            << "     Active: "
            << (state == "active"   ? "active (running)"
                : state == "failed" ? "failed (Result: exit-code)"
                                    : "inactive (dead)")
            << "\n";
  return state == "active" ? 0 : kNotActive;
}

std::optional<std::string> Property(const Units& units, const std::string& unit, const std::string& name) {
  const bool exists = units.Exists(unit);
  const std::string state = units.ActiveState(unit);
  if (name == "ActiveState") return state;
  if (name == "SubState") return state == "active" ? "running" : state == "failed" ? "failed" : "dead";
  if (name == "LoadState") return exists ? "loaded" : "not-found";
  if (name == "UnitFileState") return !exists ? "" : units.Has(unit, "enabled") ? "enabled" : "disabled";
  if (name == "FragmentPath") return exists ? units.UnitFile(unit).string() : "";
  return std::nullopt;
}

int Show(const Units& units, const Call& call) {
  std::vector<std::string> names = call.properties;
  if (names.empty()) names = {"ActiveState", "SubState", "LoadState", "UnitFileState", "FragmentPath"};
  for (const std::string& unit : call.units) {
    for (const std::string& name : names) {
      const auto value = Property(units, unit, name);
      if (!value) continue;
      std::cout << (call.value_only ? "" : name + "=") << *value << "\n";
    }
  }
  return 0;
}

// Runs a verb that changes units on each named unit; the last failure wins.
template <class Action>
int ForEachUnit(const Call& call, Action action) {
  if (call.units.empty()) {
    std::cerr << "Too few arguments.\n";
    return 1;
  }
  int status = 0;
  for (const std::string& unit : call.units) {
    if (const int result = action(unit); result != 0) status = result;
  }
  return status;
}

int Dispatch(const Units& units, const Call& call) {
  const std::string& verb = call.verb;
  if (verb == "--version") {
    std::cout << "systemd 252 (fake)\n";
    return 0;
  }
  if (verb.empty() || verb == "daemon-reload") return 0;
  if (verb == "start" || verb == "restart") {
    return ForEachUnit(call, [&](const std::string& unit) { return Start(units, unit, verb.c_str()); });
  }
  if (verb == "stop") return ForEachUnit(call, [&](const std::string& unit) { return Stop(units, unit); });
  if (verb == "enable" || verb == "disable") {
    return ForEachUnit(call, [&](const std::string& unit) { return Enable(units, unit, verb == "enable", call.now); });
  }
  if (verb == "status") return ForEachUnit(call, [&](const std::string& unit) { return Status(units, unit); });
  if (call.units.empty() && (verb == "is-active" || verb == "is-enabled" || verb == "is-failed" || verb == "show")) {
    std::cerr << "Too few arguments.\n";
    return 1;
  }
  if (verb == "is-active") return IsActive(units, call);
  if (verb == "is-enabled") return IsEnabled(units, call);
  if (verb == "is-failed") return IsFailed(units, call);
  if (verb == "show") return Show(units, call);
  std::cerr << "Unknown command verb " << verb << ".\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* state_dir = std::getenv("KALVESTA_FAKE_SYSTEMD_DIR");
  if (state_dir == nullptr || *state_dir == '\0') {
    std::cerr << "fake systemctl: KALVESTA_FAKE_SYSTEMD_DIR is not set\n";
    return 1;
  }
  const char* unit_dir = std::getenv("KALVESTA_FAKE_SYSTEMD_UNIT_DIR");
  LogCall(state_dir, argc, argv);
  const Units units(state_dir, unit_dir != nullptr && *unit_dir != '\0' ? unit_dir : "/etc/systemd/system");
  return Dispatch(units, ParseCall(argc, argv));
}
