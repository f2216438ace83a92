// Port forwarding: the example command of a forward, the rules and relays
// that carry the active forwards out, the firewall table they live in, and
// what the host gets back when the agent stops.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/config.h"
#include "elib/elib.h"
#include "emodels/emodels.h"
#include "logging/logging.h"
#include "netwk/netwk.h"
#include "nftables/nftables.h"
#include "relay/relay.h"
#include "util/util.h"

namespace kv::elib {
namespace {

static_assert(kEdgeTable == std::string_view(relay::kEdgeTable), "the relay host must know our table");

const std::string kTable(kEdgeTable);
const std::string kChain(kRulesChain);

// The base chains are given to nft as whole declarations; nft accepts an
// identical base chain again, so preparing twice changes nothing.
constexpr const char* kPrerouting = "prerouting  { type nat hook prerouting  priority -100; policy accept; }";
constexpr const char* kPostrouting = "postrouting { type nat hook postrouting priority  100; policy accept; }";

// Only connections from the mesh to the node itself reach our rules: a LAN
// host talking to the node, traffic routed through it and the node's own
// connections (there is no output hook) are never translated.
std::string MeshToNodeJump(const std::string& tunnel) {
  return fmt::format("iifname \"{}\" fib daddr type local jump {}", tunnel, kRulesChain);
}
// The device answers the node, not a mesh address it has no route to; only
// what our rules translated is masqueraded.
std::string MasqueradeTranslated(const std::string& tunnel) {
  return fmt::format("iifname \"{}\" ct status dnat masquerade", tunnel);
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

std::string RtspURL(std::string_view scheme, std::string_view user, std::string_view password, std::string_view host,
                    int port, std::string_view path) {
  return fmt::format("{}://{}:{}@{}:{}/{}", scheme, user, password, host, port, path);
}

std::optional<int> PortOf(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || !ValidPort(port)) return std::nullopt;
  return port;
}

// ---------------------------------------------------------------- the process's forwarding state

// Rebuilds, the preparation and the teardown run one at a time, so a flush
// never lands between another rebuild's rules and nothing is set up again
// once the agent has stopped.
struct ForwardingState {
  std::mutex mu;
  bool stopped = false;
  // Why rules cannot be carried out (nft missing, no kernel support, the
  // table not made); empty while they can.
  std::string firewall_problem = "port forwarding by rule is not prepared yet";
  std::string mesh_address;  // the relays listen on it
  std::map<std::string, std::string> problems;
};

ForwardingState& State() {
  static auto* state = new ForwardingState;  // never destroyed: detached rebuilds may outlive main
  return *state;
}

// ---------------------------------------------------------------- the table

util::Status MakeTable() {
  const std::string tunnel = config::WgInterface();
  // A table left by an agent that did not stop cleanly goes first, with
  // whatever rules it held.
  const std::vector<std::function<util::Status()>> steps{
      [] { return nftables::DeleteTable(kTable); },
      [] { return nftables::CreateTable(kTable); },
      [] { return nftables::CreateChain(kTable, kPrerouting); },
      [] { return nftables::CreateChain(kTable, kPostrouting); },
      [] { return nftables::CreateChain(kTable, kChain); },
      [&] { return nftables::CreateRule(kTable, "postrouting", MasqueradeTranslated(tunnel)); },
      [&] { return nftables::CreateRule(kTable, "prerouting", MeshToNodeJump(tunnel)); },
  };
  for (const auto& step : steps)
    if (auto done = step(); !done) return done;
  return {};
}

// Why rules cannot work on this host, or nothing.
std::optional<std::string> FirewallUnavailable() {
  if (!util::RunUnchecked({"nft", "--version"})) return "nftables is not installed and is required to enable port forwarding.";
  if (!nftables::KernelAnswers()) return "the kernel's nftables does not answer; port forwarding by rule is off.";
  return std::nullopt;
}

void RecordProblem(ForwardingState& state, const std::string& forward, const std::string& message) {
  logging::Error("Port forward {}: {}", forward, message);
  std::string& kept = state.problems[forward];
  kept += (kept.empty() ? "" : " ") + message;
}

void ApplyRules(ForwardingState& state, const std::vector<RuleSpec>& rules) {
  if (!state.firewall_problem.empty()) {
    for (const RuleSpec& r : rules) RecordProblem(state, r.forward, state.firewall_problem);
    return;
  }
  if (auto flushed = nftables::FlushChain(kTable, kChain); !flushed) {
    for (const RuleSpec& r : rules) RecordProblem(state, r.forward, "the rules cannot be renewed: " + flushed.error().msg);
    return;
  }
  for (const RuleSpec& r : rules) {
    if (auto added = nftables::CreateRule(kTable, kChain, r.rule); !added)
      RecordProblem(state, r.forward, "the rule cannot be added: " + added.error().msg);
  }
}

void StartRelays(ForwardingState& state, const std::vector<RelaySpec>& relays, const ProxyOptions& options) {
  for (const RelaySpec& relay : relays) {
    if (auto started = EnableProxy(relay.server, relay.target, relay.protocol, options); !started)
      RecordProblem(state, relay.forward, "the relay cannot start: " + started.error().msg);
  }
}

std::string MeshAddress() { return models::GetConfigManager().GetConfigCopy().Wireguard.SecureIP; }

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

std::string ForwardKey(const emodels::Forward& forward) { return fmt::format("{}:{}", forward.IP, forward.PortNum); }

SourcePortPolicy SourcePortPolicyOf(const emodels::EdgeConfig& edge, const models::Config& node) {
  SourcePortPolicy policy{.first = std::max(edge.Proxy.PortStart, 1),
                          .last = std::min(edge.Proxy.PortStart + std::max(edge.Proxy.PortRange, 0), 65535),
                          .node_ports = {88, 1080, netwk::kNodeIDPort, netwk::kHostIDPort}};
  for (const std::string& text : {edge.Server.Port, node.Wireguard.ListenPort})
    if (auto port = PortOf(util::TrimSpace(text))) policy.node_ports.push_back(*port);
  if (ValidPort(edge.Socks.Port)) policy.node_ports.push_back(edge.Socks.Port);
  return policy;
}

std::optional<std::string> SourcePortProblem(int port, const SourcePortPolicy& policy, const std::vector<int>& taken) {
  if (std::ranges::count(policy.node_ports, port) > 0) return fmt::format("Port {} is used by this node itself.", port);
  if (port < policy.first || port > policy.last)
    return fmt::format("Use a source port from {} to {}.", policy.first, policy.last);
  if (std::ranges::count(taken, port) > 0) return fmt::format("Port {} is already used by another forward.", port);
  return std::nullopt;
}

ForwardPlan PlanForwards(const std::vector<emodels::Forward>& forwards, const SourcePortPolicy& policy,
                         const std::string& mesh_address) {
  ForwardPlan plan;
  std::vector<int> taken;
  for (const emodels::Forward& f : forwards) {
    const std::string method = util::ToLower(f.Method);
    const std::vector<std::string> protocols = ForwardProtocols(f.Protocol);
    if ((method != "forward" && method != "proxy") || protocols.empty()) continue;
    const std::string key = ForwardKey(f);
    // Addresses and ports come from the store, which the page and the
    // scanner fill from the LAN: only numbers and a dotted IPv4 address may
    // reach a rule or a relay.
    if (!ValidPort(f.SourcePort) || !ValidPort(f.PortNum) || !netwk::IsDottedIPv4(f.IP)) {
      plan.problems.push_back({SanitizeNftText(key), "The forward's ports or device address are not usable."});
      continue;
    }
    if (auto refused = SourcePortProblem(f.SourcePort, policy, taken)) {
      plan.problems.push_back({key, *refused});
      continue;
    }
    if (method == "proxy" && !netwk::IsDottedIPv4(mesh_address)) {
      plan.problems.push_back({key, "This node has no mesh address yet; the relay starts once it has logged in."});
      continue;
    }
    taken.push_back(f.SourcePort);
    for (const std::string& p : protocols) {
      if (method == "proxy") {
        plan.relays.push_back({fmt::format("{}:{}", mesh_address, f.SourcePort), fmt::format("{}:{}", f.IP, f.PortNum), p, key});
        continue;
      }
      const std::string name = SanitizeNftText(f.Name);
      logging::Debug("*** Adding Forward: {:>6} = {} {}:{} {}:{}", name, p, "mesh", f.SourcePort, f.IP, f.PortNum);
      plan.rules.push_back({fmt::format("{} dport {{ {} }} log prefix \"[nft] port-forward {} \" dnat to {}:{}", p,
                                        f.SourcePort, name, f.IP, f.PortNum),
                            key});
    }
  }
  return plan;
}

void SetupForwards(const emodels::Store& store, const ProxyOptions& options) {
  ForwardingState& state = State();
  std::lock_guard lock(state.mu);
  if (state.stopped) return;
  for (const std::string& key : ProxyKeys()) logging::Debug("Deleting Proxy {}", key);
  StopAllProxies();
  state.problems.clear();
  const models::Config node = models::GetConfigManager().GetConfigCopy();
  const SourcePortPolicy policy = SourcePortPolicyOf(emodels::GetEdgeConfigManager().GetConfigCopy(), node);
  state.mesh_address = node.Wireguard.SecureIP;
  const ForwardPlan plan = PlanForwards(GetForwards(store), policy, state.mesh_address);
  for (const ForwardProblem& problem : plan.problems) RecordProblem(state, problem.forward, problem.message);
  ApplyRules(state, plan.rules);
  StartRelays(state, plan.relays, options);
}

void SetupForwards() { SetupForwards(emodels::GetStore()); }

std::map<std::string, std::string> ForwardProblems() {
  ForwardingState& state = State();
  std::lock_guard lock(state.mu);
  return state.problems;
}

void FollowMeshAddress() {
  {
    ForwardingState& state = State();
    std::lock_guard lock(state.mu);
    if (state.stopped || state.mesh_address == MeshAddress()) return;
  }
  logging::Info("The mesh address changed: the port forwards follow it");
  SetupForwards();
}

void CheckNFTSetup() {
  ForwardingState& state = State();
  std::lock_guard lock(state.mu);
  if (state.stopped) return;
  logging::Debug("NFTables kernel modules {}", nftables::HasKernelNFTables() ? "found" : "not found");
  if (auto unavailable = FirewallUnavailable()) {
    logging::Error("***Error: {}", *unavailable);
    state.firewall_problem = *unavailable;
    return;
  }
  // Camera streams negotiate their media ports inside RTSP; without the
  // helper those ports are not translated. Forwarding works without it.
  if (auto rtsp = nftables::LoadAndVerifyRtspHelper(); !rtsp) logging::Debug("Error loading RTSP Helper: {}", rtsp.error().msg);
  if (auto made = MakeTable(); !made) {
    state.firewall_problem = "the firewall table cannot be made: " + made.error().msg;
    logging::Error("{}", state.firewall_problem);
    (void)nftables::DeleteTable(kTable);  // no half-made table stays behind
    return;
  }
  std::vector<std::string> done;
  const auto forwarding = relay::NeedForwarding(done);
  for (const std::string& line : done) logging::Info("{}", line);
  logging::Debug("Forwarding is {}", forwarding ? "enabled" : "disabled");
  if (!forwarding) {
    state.firewall_problem = "IPv4 forwarding cannot be switched on: " + forwarding.error().msg;
    logging::Error("{}", state.firewall_problem);
    (void)nftables::DeleteTable(kTable);
    return;
  }
  state.firewall_problem.clear();
}

void TeardownForwarding() {
  ForwardingState& state = State();
  std::lock_guard lock(state.mu);
  if (state.stopped) return;
  state.stopped = true;
  StopAllProxies();
  if (!nftables::TableExists(kTable)) return;  // never made: forwarding was not ours to switch
  if (auto deleted = nftables::DeleteTable(kTable); !deleted) {
    logging::Error("The port forwarding table stays: {}", deleted.error().msg);
    return;  // its rules still need forwarding
  }
  std::vector<std::string> done;
  const auto released = relay::ReleaseForwarding(done);
  if (!released) logging::Error("IP forwarding: {}", released.error().msg);
  logging::Info("Port forwarding stopped: {}", fmt::join(done, "; "));
}

}  // namespace kv::elib
