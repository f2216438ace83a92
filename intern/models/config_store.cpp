// The configuration holder: creation, load with repair, atomic save.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "logging/logging.h"
#include "models/detail.h"
#include "models/models.h"
#include "uuid/uuid.h"

namespace kv::models {
namespace {

namespace fs = std::filesystem;

// Keeps an existing file that could not be decoded before it is replaced.
void KeepBrokenCopy(const std::string& path, std::string_view bytes, const util::Error& why) {
  auto copy = util::KeepBrokenCopy(path, bytes);
  if (!copy) {
    logging::Warn("Config file {} could not be decoded ({}) and a copy could not be kept: {}", path, why.msg,
                  copy.error().msg);
    return;
  }
  logging::Warn("Config file {} could not be decoded ({}); kept it as {}", path, why.msg, *copy);
}

// The plain process log on standard error, for the repair's own messages.
void PrintPlain(const std::string& msg) {
  std::fputs(logging::TsMsgFormatter::Format(util::Time::Now(), msg).c_str(), stderr);
}

}  // namespace

// ---------------------------------------------------------------- JSON depth

bool JsonTooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// ---------------------------------------------------------------- fresh record

Config NewConfig() { return NewConfigWithGUID(uuid::GetUUID()); }

Config NewConfigWithGUID(std::string guid) {
  InitSodium();
  Config c;
  const KeyPair keys = GenerateKeyPair();
  c.Wireguard.PrivateKey = keys.private_key;
  c.Wireguard.PublicKey = keys.public_key;
  c.GUID = std::move(guid);
  c.Wireguard.SecureIP =
      fmt::format("169.254.{}.{}", 1 + randombytes_uniform(254), 1 + randombytes_uniform(254));
  c.Wireguard.ListenPort = "51820";
  c.Wireguard.Interface = config::WgInterface();
  c.ConfigServer = config::GetSettings().config_server;
  c.AutoStart = true;
  c.SyncInterval = 60;
  c.LogLevel = "info";
  return c;
}

// ---------------------------------------------------------------- repair

std::pair<std::string, bool> CheckConfigFile(std::string_view bytes) {
  using nlohmann::json;
  const std::string unchanged(bytes);
  json doc;
  try {
    if (JsonTooDeep(bytes)) throw std::runtime_error("nesting too deep");
    doc = json::parse(bytes);
    if (!doc.is_object()) throw std::runtime_error("not a JSON object");
  } catch (const std::exception& e) {
    PrintPlain(fmt::format("Unmarshalling error{}", e.what()));
    return {unchanged, false};
  }
  const auto level = doc.find("LogLevel");
  if (level == doc.end() || level->is_string()) return {unchanged, false};
  *level = "info";
  try {
    return {doc.dump(2), true};  // keys come out in byte order
  } catch (const std::exception& e) {
    PrintPlain(fmt::format("Marshalling error{}", e.what()));
    return {unchanged, false};
  }
}

// ---------------------------------------------------------------- holder

ConfigManager::ConfigManager(std::string path, Factory make_new, AgentConfigSource agent_copy)
    : path_(std::move(path)), make_new_(std::move(make_new)), makes_files_(!agent_copy) {
  logging::Debug("Initializing ConfigManager instance");
  std::unique_lock lock(store_mu_);
  // Keys missing from the agent's file keep the fresh record's values.
  if (makes_files_) instance_ = make_new_();
  auto loaded = LoadWhileLocked();
  if (loaded) return;
  if (makes_files_) {
    (void)CreateOrKeepFile(loaded.error());
  } else if (auto copy = agent_copy()) {
    // The file is the running agent's to make or mend: a fresh key pair
    // written here would log the node out at the agent's next sync.
    logging::Debug("conf.Load: {}; using the running agent's configuration", loaded.error().msg);
    instance_ = std::move(*copy);
    borrowed_ = true;
  } else {
    logging::Debug("conf.Load: {}; no configuration", loaded.error().msg);
    instance_ = Config{};
    unconfigured_ = WhyUnloaded(loaded.error());
  }
  UpdateSnapshot();  // also when the new file could not be written
}

util::Error ConfigManager::WhyUnloaded(const util::Error& load_error) const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return util::Error{std::string(kNotConfigured)};
  return load_error;
}

// A missing file is created; an undecodable one is kept as a copy and then
// replaced; one that exists but cannot be read is left alone, and the record
// stays the fresh one in memory.
util::Status ConfigManager::CreateOrKeepFile(const util::Error& load_error) {
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0 || errno != ENOENT) {
    auto bytes = util::ReadFile(path_);
    if (!bytes) {
      logging::Debug("conf.Load: {}; keeping a fresh configuration in memory", bytes.error().msg);
      return std::unexpected(bytes.error());
    }
    if (!bytes->empty()) KeepBrokenCopy(path_, *bytes, load_error);
  }
  logging::Debug("Creating new config file:{}", path_);
  return SaveWhileLocked();
}

util::Status ConfigManager::CreateIfMissing() {
  std::unique_lock lock(store_mu_);
  if (!unconfigured_) return {};
  const util::Error why = *std::exchange(unconfigured_, std::nullopt);
  instance_ = make_new_();
  auto loaded = LoadWhileLocked();  // the agent may have written it meanwhile
  if (!loaded) loaded = CreateOrKeepFile(loaded.error());
  if (!loaded) {
    instance_ = Config{};
    unconfigured_ = why;
  }
  UpdateSnapshot();
  return loaded;
}

bool ConfigManager::Borrowed() const {
  std::shared_lock lock(store_mu_);
  return borrowed_;
}

void ConfigManager::Borrow(Config agent_copy) {
  std::unique_lock lock(store_mu_);
  instance_ = std::move(agent_copy);
  borrowed_ = true;
  unconfigured_.reset();
  UpdateSnapshot();
}

std::optional<util::Error> ConfigManager::Unconfigured() const {
  std::shared_lock lock(store_mu_);
  return unconfigured_;
}

// The live record never moves, so handing out its address needs no lock;
// the caller holds the store lock while it reads or changes the record.
Config* ConfigManager::GetConfigInstance() { return &instance_; }

Config ConfigManager::GetConfigCopy() const {
  std::shared_lock lock(snapshot_mu_);
  return instance_copy_;
}

Config ConfigManager::GetConfigCopyClient() const {
  std::shared_lock lock(store_mu_);
  return instance_;
}

void ConfigManager::UpdateSnapshot() {
  Config copy = instance_;  // copy outside the snapshot lock, swap inside
  std::unique_lock lock(snapshot_mu_);
  instance_copy_ = std::move(copy);
}

util::Status ConfigManager::Load() {
  std::unique_lock lock(store_mu_);
  return LoadWhileLocked();
}

util::Status ConfigManager::LoadWhileLocked() {
  auto bytes = util::ReadFile(path_);
  if (!bytes) return std::unexpected(bytes.error());
  auto decoded = DecodeOver(instance_, *bytes);
  if (!decoded) {
    logging::Debug("Unmarshalling error, attempt migration: {}", decoded.error().msg);
    auto [repaired, changed] = CheckConfigFile(*bytes);
    if (auto again = DecodeOver(instance_, repaired); !again)
      logging::Debug("Unmarshalling error after migration: {}", again.error().msg);
    if (!changed) return decoded;
    // Only the agent writes the repair; others use it in memory.
    if (makes_files_) (void)SaveWhileLocked();
  }
  unconfigured_.reset();
  UpdateSnapshot();
  return {};
}

util::Status ConfigManager::Save() {
  std::unique_lock lock(store_mu_);
  return SaveWhileLocked();
}

util::Status ConfigManager::SaveWhileLocked() {
  if (borrowed_)
    return util::Fail("conf.Save: the configuration file is the running agent's; nothing was written");
  if (unconfigured_) return util::Fail(fmt::format("conf.Save: {}; nothing was written", unconfigured_->msg));
  const fs::path dir = fs::path(path_).parent_path();
  std::error_code ec;
  if (!dir.empty() && !fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    fs::permissions(dir, fs::perms(0755), ec);
  }
  const std::string text = ToJSON(instance_, Indent::TwoBlanks);
  // A file the loader refuses is replaced by a fresh record at the next
  // start, and the node loses its keys and its account: such a text is never
  // written, whatever the record holds.
  Config back;
  if (auto loads = DecodeOver(back, text); !loads) {
    logging::Error("conf.Save: the configuration would not load back ({}); the file is left as it was",
                   loads.error().msg);
    return util::Fail("conf.Save: the configuration would not load back: " + loads.error().msg);
  }
  // The file holds the private key and the token: owner only.
  if (auto written = util::WriteFileAtomic(path_, text, 0600); !written) {
    logging::Debug("conf.Save: {}", written.error().msg);
    return written;
  }
  UpdateSnapshot();
  return {};
}

namespace {
AgentConfigSource& TheAgentConfigSource() {
  static AgentConfigSource source;
  return source;
}
}  // namespace

void SetAgentConfigSource(AgentConfigSource source) { TheAgentConfigSource() = std::move(source); }

ConfigManager& GetConfigManager() {
  static ConfigManager manager(config::ConfigFile(), NewConfig, TheAgentConfigSource());
  return manager;
}

ConfigManager& GetConfigManagerClient() { return GetConfigManager(); }

}  // namespace kv::models
