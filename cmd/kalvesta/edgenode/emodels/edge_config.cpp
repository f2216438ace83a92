// The edge configuration record, its defaults and its holder.
#include <filesystem>
#include <mutex>

#include "config/config.h"
#include "emodels/detail.h"
#include "emodels/emodels.h"
#include "logging/logging.h"
#include "netwk/netwk.h"

namespace kv::emodels {
namespace {

// The installation's administrator password, hashed; empty when none is set
// or it cannot be hashed (then there is no local login).
std::string AdminPasswordSetting() {
  const std::string password = config::SettingOr("KALVESTA_ADMIN_PASSWORD", "");
  if (password.empty()) return "";
  auto hash = HashAdminPassword(password);
  if (!hash) {
    logging::Error("{}: no local login", hash.error().msg);
    return "";
  }
  return *hash;
}

// Files of older versions hold the password itself. True when it was
// replaced by its hash; one that cannot be hashed stays, and never matches.
bool HashClearPassword(ServerSettings& server) {
  if (server.Password.empty() || IsAdminPasswordHash(server.Password)) return false;
  auto hash = HashAdminPassword(server.Password);
  if (!hash) {
    logging::Error("{}: no local login", hash.error().msg);
    return false;
  }
  server.Password = *hash;
  return true;
}

}  // namespace

EdgeConfig NewConfig() {
  EdgeConfig c;
  c.Server = {.IP = "0.0.0.0",
              .Port = config::SettingOr("HTTPPORT", "88"),
              .TLSPort = "8443",
              .Username = "admin",
              .Password = AdminPasswordSetting()};
  c.Proxy = {.IP = "0.0.0.0", .ServeIP = netwk::GetDefaultIP(), .PortStart = 10000, .PortRange = 1000};
  c.Socks = {.IP = "0.0.0.0", .Port = 1080};
  c.Scan = {.Auto = true, .Interval = 60, .Workers = 0, .Continuous = false, .NoDiscoverSubnets = "", .OnvifScan = true};
  return c;
}

const std::string& EdgeConfigFile() {
  static const std::string path = std::string(config::ConfigDir) + "/config-edge.json";
  return path;
}

EdgeConfigManager::EdgeConfigManager(std::string path, Factory make_new) : path_(std::move(path)) {
  logging::Debug("Initializing ConfigEdge instance");
  std::unique_lock lock(mu_);
  instance_ = make_new();
  if (LoadWhileLocked()) return;
  // A file that is there but cannot be read is not ours to overwrite blind:
  // the record stays in memory and the file as it is.
  std::error_code ec;
  if (std::filesystem::exists(path_, ec) && !util::ReadFile(path_)) {
    logging::Debug("edge config {} cannot be read; keeping the defaults in memory", path_);
    return;
  }
  logging::Debug("Creating new edge config file:{}", path_);
  (void)SaveWhileLocked();
}

EdgeConfig EdgeConfigManager::GetConfigCopy() const {
  std::shared_lock lock(mu_);
  return instance_;
}

util::Status EdgeConfigManager::Load() {
  std::unique_lock lock(mu_);
  return LoadWhileLocked();
}

util::Status EdgeConfigManager::LoadWhileLocked() {
  auto bytes = util::ReadFile(path_);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = DecodeOver(instance_, *bytes);
  if (!decoded) logging::Debug("Unmarshalling error {}", decoded.error().msg);
  if (HashClearPassword(instance_.Server)) {
    logging::Info("edge config {}: the administrator password is now stored as a hash", path_);
    (void)SaveWhileLocked();
  }
  return decoded;
}

util::Status EdgeConfigManager::Save() {
  std::unique_lock lock(mu_);
  return SaveWhileLocked();
}

util::Status EdgeConfigManager::SaveWhileLocked() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), ec);
  }
  // The file carries the administrator password: owner only.
  auto written = detail::WriteRecordFile(path_, instance_, Indent::TwoBlanks, 0600);
  if (!written) logging::Debug("econf.Save: {}", written.error().msg);
  return written;
}

EdgeConfigManager& GetEdgeConfigManager() {
  static EdgeConfigManager manager(EdgeConfigFile());
  return manager;
}

}  // namespace kv::emodels
