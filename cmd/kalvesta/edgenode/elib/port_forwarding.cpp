// Port forwarding: the example command of a forward, the rules and relays
// that carry the active forwards out, and the one-time firewall preparation.
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "elib/elib.h"
#include "emodels/emodels.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "nftables/nftables.h"
#include "util/util.h"

namespace kv::elib {
namespace {

const std::string kTable(kNatTable);
const std::string kChain(kRulesChain);

// The base chains are given to nft as whole declarations; nft accepts an
// identical base chain again, so preparing twice changes nothing.
constexpr const char* kPrerouting = "prerouting  { type nat hook prerouting  priority -100; policy accept; }";
constexpr const char* kPostrouting = "postrouting { type nat hook postrouting priority  100; policy accept; }";
constexpr const char* kOutput = "output      { type nat hook output      priority    0; policy accept; }";
constexpr const char* kMasquerade = "oif != \"lo\" masquerade";
constexpr const char* kJump = "jump kalvesta_rules";

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// The forward's addresses and ports come from the store, which the page and
// the scanner fill from the LAN: only numbers and a dotted IPv4 address may
// reach a rule or a relay.
bool Usable(const emodels::Forward& f) {
  if (ValidPort(f.SourcePort) && ValidPort(f.PortNum) && netwk::IsDottedIPv4(f.IP)) return true;
  logging::Debug("Skipping forward '{}': source port {}, target '{}':{} not usable", SanitizeNftText(f.Name), f.SourcePort, SanitizeNftText(f.IP),
                 f.PortNum);
  return false;
}

std::string RtspURL(std::string_view scheme, std::string_view user, std::string_view password, std::string_view host,
                    int port, std::string_view path) {
  return fmt::format("{}://{}:{}@{}:{}/{}", scheme, user, password, host, port, path);
}

// Rebuilds run one at a time, so a flush never lands between another
// rebuild's rules.
std::mutex& RebuildMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::vector<std::string> ForwardProtocols(std::string_view protocol) {
  const std::string p = util::ToLower(protocol);
  if (p == "tcp") return {"tcp"};
  if (p == "udp") return {"udp"};
  if (p == "both") return {"tcp", "udp"};
  return {};
}

std::string SanitizeNftText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == kNftTextLimit) break;
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == ' ') out += c;
  }
  return out;
}

CameraLogin CameraLoginSetting() {
  return {config::SettingOr("KALVESTA_CAMERA_USER", kCameraUserPlaceholder),
          config::SettingOr("KALVESTA_CAMERA_PASSWORD", kCameraPasswordPlaceholder)};
}

std::string CalcCommand(const emodels::Forward& forward, const models::Wireguard& wg, const CameraLogin& camera) {
  const std::string& dns = wg.PrivateDNS;
  const std::string& mesh = wg.SecureIP;
  const int port = forward.SourcePort;
  const std::string& as = forward.OpenAs;
  if (as == "ftp" || as == "http" || as == "https") return fmt::format("{}://{}:{}", as, dns, port);
  if (as == "ssh") return fmt::format("ssh -p {} username@{}", port, mesh);
  if (as == "rtsp" || as == "rtsps")
    return RtspURL(as, kCameraUserPlaceholder, kCameraPasswordPlaceholder, dns, port, "profile");
  if (as == "ffplay")
    return "ffplay -rtsp_transport tcp -i " + RtspURL("rtsp", camera.user, camera.password, mesh, port, "StdCh1");
  return "";
}

ForwardPlan PlanForwards(const std::vector<emodels::Forward>& forwards) {
  ForwardPlan plan;
  for (const emodels::Forward& f : forwards) {
    const std::string method = util::ToLower(f.Method);
    if ((method != "forward" && method != "proxy") || !Usable(f)) continue;
    for (const std::string& p : ForwardProtocols(f.Protocol)) {
      if (method == "proxy") {
        plan.relays.push_back({fmt::format("0.0.0.0:{}", f.SourcePort), fmt::format("{}:{}", f.IP, f.PortNum), p});
        continue;
      }
      const std::string name = SanitizeNftText(f.Name);
      logging::Debug("*** Adding Forward: {:>6} = {} {}:{} {}:{}", name, p, "0.0.0.0", f.SourcePort, f.IP, f.PortNum);
      plan.rules.push_back(fmt::format("{} dport {{ {} }} log prefix \"[nft] port-forward {} \" dnat to {}:{}", p,
                                       f.SourcePort, name, f.IP, f.PortNum));
    }
  }
  return plan;
}

void SetupForwards(const emodels::Store& store, const ProxyOptions& options) {
  std::lock_guard lock(RebuildMutex());
  nftables::FlushChain(kTable, kChain);
  for (const std::string& key : ProxyKeys()) logging::Debug("Deleting Proxy {}", key);
  StopAllProxies();
  const ForwardPlan plan = PlanForwards(GetForwards(store));
  for (const std::string& rule : plan.rules) nftables::CreateRule(kTable, kChain, rule);
  // A relay that cannot start has logged why; the other forwards go on.
  for (const RelaySpec& relay : plan.relays) (void)EnableProxy(relay.server, relay.target, relay.protocol, options);
}

void SetupForwards() { SetupForwards(emodels::GetStore()); }

void CheckNFTSetup() {
  logging::Debug("NFTables kernel modules {}", nftables::HasKernelNFTables() ? "found" : "not found");
  logging::Debug("Forwarding is {}", netwk::ForwardingSet(true).on ? "enabled" : "disabled");
  if (!util::RunUnchecked({"nft", "--version"})) {
    logging::Debug("***Error: nftables is not installed and is required to enable port forwarding.");
    return;
  }
  if (!nftables::IsNftablesRunning()) {
    fmt::print("nftables is not running, enabling and starting it now...\n");
    if (auto started = nftables::EnableAndStartNftables(); !started) {
      logging::Debug("Failed to start nftables: {}", started.error().msg);
      logging::Debug("nftables is required to enable port forwarding.");
      return;
    }
  }
  // Camera streams negotiate their media ports inside RTSP; without the
  // helper those ports are not translated. Forwarding works without it.
  if (auto rtsp = nftables::LoadAndVerifyRtspHelper(); !rtsp) logging::Debug("Error loading RTSP Helper: {}", rtsp.error().msg);
  nftables::CreateTable(kTable);
  nftables::CreateChain(kTable, kPrerouting);
  nftables::CreateChain(kTable, kPostrouting);
  nftables::CreateChain(kTable, kOutput);
  nftables::CreateRule(kTable, "postrouting", kMasquerade);
  nftables::CreateChain(kTable, kChain);
  nftables::CreateRule(kTable, "prerouting", kJump);
  nftables::CreateRule(kTable, "output", kJump);
}

}  // namespace kv::elib
