// The device store: one folder per collection, one tab-indented JSON file per
// record, and the free-port rule over the stored forwards.
#include <algorithm>
#include <mutex>
#include <utility>

#include "config/config.h"
#include "emodels/detail.h"
#include "emodels/emodels.h"
#include "logging/logging.h"
#include "netwk/netwk.h"

namespace kv::emodels {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNodes = "nodes";
constexpr std::string_view kNetworks = "networks";
constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kTempMark = ".json.tmp-";  // util::WriteFileAtomic's temporary files
constexpr unsigned kRecordMode = 0644;
constexpr int kHighestPort = 65535;

// Keys become file names. Only a dotted IPv4 address is taken (all records
// are keyed by one), so a key that came from a page can never name a path
// outside its collection's folder.
bool IsRecordKey(std::string_view key) { return netwk::IsDottedIPv4(key); }

util::Status RefuseKey(std::string_view key) {
  auto error = util::Fail(fmt::format("record key \"{}\" is not a dotted IPv4 address", key));
  logging::Debug("Error {}", error.error().msg);
  return error;
}

fs::path RecordFile(const fs::path& dir, std::string_view key) {
  return dir / (std::string(key) + std::string(kRecordSuffix));
}

util::Status MakeFolder(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms(0755), ec);
  if (ec) return util::Fail(fmt::format("mkdir {}: {}", dir.string(), util::ErrnoText(ec.value())));
  return {};
}

template <class T>
util::Status WriteRecord(const fs::path& dir, std::string_view key, const T& record, std::mutex& mu) {
  if (!IsRecordKey(key)) return RefuseKey(key);
  std::lock_guard lock(mu);
  auto written = MakeFolder(dir);
  if (written) written = detail::WriteRecordFile(RecordFile(dir, key).string(), record, Indent::Tab, kRecordMode);
  if (!written) logging::Debug("Error {}", written.error().msg);
  return written;
}

// A missing or unreadable record is an empty one; a record that only partly
// decodes comes with what did.
template <class T>
T ReadRecord(const fs::path& dir, std::string_view key) {
  T record{};
  if (!IsRecordKey(key)) return record;
  auto bytes = util::ReadFile(RecordFile(dir, key).string());
  if (!bytes) return record;
  if (auto decoded = DecodeOver(record, *bytes); !decoded)
    logging::Debug("Error {}: {}", RecordFile(dir, key).string(), decoded.error().msg);
  return record;
}

// The record files of a folder (KEY.json; temporary and kept broken files
// are not records), or the error that stopped the listing.
util::Result<std::vector<fs::path>> RecordFiles(const fs::path& dir) {
  std::error_code ec;
  std::vector<fs::path> files;
  auto fail = [&] { return util::Fail(fmt::format("open {}: {}", dir.string(), util::ErrnoText(ec.value()))); };
  fs::directory_iterator it(dir, ec);
  if (ec) return fail();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail();
    const std::string name = it->path().filename().string();
    if (name.ends_with(kRecordSuffix) && name.size() > kRecordSuffix.size()) files.push_back(it->path());
  }
  if (ec) return fail();
  return files;
}

// Every record of the folder, ascending by IPint and then by key; empty when
// the folder or any one of its records cannot be read.
template <class T>
std::vector<T> ReadAll(const fs::path& dir) {
  auto files = RecordFiles(dir);
  if (!files) {
    logging::Debug("Error {}", files.error().msg);
    return {};
  }
  std::vector<std::pair<std::string, T>> keyed;
  keyed.reserve(files->size());
  for (const fs::path& file : *files) {
    auto bytes = util::ReadFile(file.string());
    if (!bytes) {
      logging::Debug("Error {}", bytes.error().msg);
      return {};
    }
    T record{};
    if (auto decoded = DecodeOver(record, *bytes); !decoded)
      logging::Debug("Error {}: {}", file.string(), decoded.error().msg);
    keyed.emplace_back(file.stem().string(), std::move(record));
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.IPint, a.first) < std::tie(b.second.IPint, b.first);
  });
  std::vector<T> records;
  records.reserve(keyed.size());
  for (auto& [key, record] : keyed) records.push_back(std::move(record));
  return records;
}

// Removes the key's record file, or a folder of the key's name.
util::Status DeleteRecord(const fs::path& dir, std::string_view key, std::mutex& mu) {
  if (!IsRecordKey(key)) return RefuseKey(key);
  std::lock_guard lock(mu);
  std::error_code ec;
  const fs::path file = RecordFile(dir, key);
  bool removed = fs::remove(file, ec);
  if (!removed && !ec && fs::is_directory(dir / key, ec)) removed = fs::remove_all(dir / key, ec) > 0;
  util::Status status;
  if (ec) {
    status = util::Fail(fmt::format("remove {}: {}", file.string(), util::ErrnoText(ec.value())));
  } else if (!removed) {
    status = util::Fail(fmt::format("remove {}: no such record", file.string()));
  }
  if (!status) logging::Debug("Error {}", status.error().msg);
  return status;
}

// Temporary files of writes that a crash cut short.
void RemoveTempFiles(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().find(kTempMark) == std::string::npos) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace

// ---------------------------------------------------------------- records

Forward NewForward(const Node& node, int port_num, std::string_view service_name) {
  const std::string name = service_name.empty() ? "unknown" : std::string(service_name);
  Forward f;
  f.Name = name;
  f.Nodename = node.Name;
  f.IP = node.IP;
  f.IPint = node.IPint;
  f.PortNum = port_num;
  f.Protocol = "tcp";
  f.Service = name;
  f.SourceIP = "0.0.0.0";
  f.Updated = Time::Now();
  return f;
}

// ---------------------------------------------------------------- ports

std::vector<int> AvailablePorts(int port_start, int port_range, const std::vector<int>& used) {
  const int64_t first = std::max<int64_t>(port_start, 1);
  const int64_t last = std::min<int64_t>(int64_t{port_start} + port_range, kHighestPort);
  std::vector<bool> taken(kHighestPort + 1, false);
  for (const int port : used)
    if (port > 0 && port <= kHighestPort) taken[port] = true;
  std::vector<int> free;
  for (int64_t port = first; port <= last; ++port)
    if (!taken[port]) free.push_back(static_cast<int>(port));
  return free;
}

// ---------------------------------------------------------------- store

const std::string& StoreRoot() {
  static const std::string path = std::string(config::ConfigDir) + "/data";
  return path;
}

Store::Store(fs::path root) : root_(std::move(root)) {}

util::Status Store::Open() {
  if (auto made = MakeFolder(root_); !made) return made;
  std::scoped_lock lock(nodes_mu_, networks_mu_);
  RemoveTempFiles(root_ / kNodes);
  RemoveTempFiles(root_ / kNetworks);
  return {};
}

util::Status Store::SaveNode(const Node& node) { return WriteRecord(root_ / kNodes, node.IP, node, nodes_mu_); }

Node Store::GetNode(std::string_view ip) const { return ReadRecord<Node>(root_ / kNodes, ip); }

std::vector<Node> Store::GetNodes() const { return ReadAll<Node>(root_ / kNodes); }

std::vector<Node> Store::GetNodesByCIDR(std::string_view cidr) const {
  std::vector<Node> nodes = GetNodes();  // already in IPint order
  std::erase_if(nodes, [&](const Node& n) { return n.Network != cidr; });
  return nodes;
}

util::Status Store::DeleteNode(std::string_view ip) { return DeleteRecord(root_ / kNodes, ip, nodes_mu_); }

util::Status Store::SaveNetwork(const Network& network) {
  return WriteRecord(root_ / kNetworks, network.NetIP, network, networks_mu_);
}

Network Store::FindNetwork(std::string_view net_ip) const { return ReadRecord<Network>(root_ / kNetworks, net_ip); }

std::vector<Network> Store::GetNetworks() const { return ReadAll<Network>(root_ / kNetworks); }

util::Status Store::DeleteNetwork(std::string_view net_ip) {
  return DeleteRecord(root_ / kNetworks, net_ip, networks_mu_);
}

std::vector<int> Store::GetUsedPorts() const {
  std::vector<int> used;
  for (const Node& node : GetNodes()) {
    for (const Forward& f : node.Forwards)
      if (f.Enabled && f.SourcePort > 0) used.push_back(f.SourcePort);
    for (const Port& p : node.Ports)
      if (p.Enabled && p.SourcePort > 0) used.push_back(p.SourcePort);
  }
  return used;
}

std::vector<int> Store::GetAvailablePorts(int port_start, int port_range) const {
  return AvailablePorts(port_start, port_range, GetUsedPorts());
}

// ---------------------------------------------------------------- the process's store

Store& GetStore() {
  static Store store(StoreRoot());
  return store;
}

void DBinit() {
  if (auto opened = GetStore().Open(); !opened) logging::Debug("db init {}", opened.error().msg);
}

std::vector<int> GetAvailablePorts() {
  const ProxySettings proxy = GetEdgeConfigManager().GetConfigCopy().Proxy;
  return GetStore().GetAvailablePorts(proxy.PortStart, proxy.PortRange);
}

}  // namespace kv::emodels
