// The internet monitor's settings and history files, read afresh on every use.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "emodels/detail.h"
#include "emodels/emodels.h"
#include "logging/logging.h"

namespace kv::emodels {
namespace {

constexpr unsigned kMonitorFileMode = 0644;

// A missing file is made from the defaults; any other file is laid over fresh
// defaults and left as it is, however little of it decodes.
template <class T>
T ReadMonitorFile(const std::string& path, T (*make_defaults)()) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    T fresh = make_defaults();
    (void)Save(fresh, path);
    return fresh;
  }
  auto bytes = util::ReadFile(path);
  if (!bytes) {
    logging::Error("{}", bytes.error().msg);
    return make_defaults();
  }
  if (!nlohmann::json::accept(*bytes)) logging::Debug("invalid json");
  T record = make_defaults();
  if (auto decoded = DecodeOver(record, *bytes); !decoded) logging::Error("{}: {}", path, decoded.error().msg);
  return record;
}

template <class T>
util::Status WriteMonitorFile(const T& record, const std::string& path) {
  auto written = detail::WriteRecordFile(path, record, Indent::TwoBlanks, kMonitorFileMode);
  if (!written) logging::Error("{}", written.error().msg);
  return written;
}

}  // namespace

MonitorConfig NewMonitor() {
  return {.Name = "SmartPlug",
          // An installation setting, so tests can point the monitor at an
          // address of their own instead of the internet.
          .TargetIP = config::SettingOr("KALVESTA_MONITOR_TARGET", "8.8.8.8"),
          .PlugIP = "",
          .ErrorLimit = 3,
          .PollTime = 30,
          .OffTime = 10,
          .BootTime = 300,
          .Updated = Time::Now()};
}

MonitorLog NewMonitorLog() {
  const Time now = Time::Now();
  return {.Status = "Inactive", .ErrorCount = 0, .Log = {}, .LastScan = now, .Updated = now};
}

const std::string& MonitorConfigFile() {
  static const std::string path = std::string(config::ConfigDir) + "/monitor-cfg.json";
  return path;
}

const std::string& MonitorLogFile() {
  static const std::string path = std::string(config::ConfigDir) + "/monitor-log.json";
  return path;
}

MonitorConfig GetMonitor(const std::string& path) { return ReadMonitorFile(path, NewMonitor); }
MonitorLog GetMonitorLog(const std::string& path) { return ReadMonitorFile(path, NewMonitorLog); }

util::Status Save(const MonitorConfig& monitor, const std::string& path) { return WriteMonitorFile(monitor, path); }
util::Status Save(const MonitorLog& log, const std::string& path) { return WriteMonitorFile(log, path); }

}  // namespace kv::emodels
