// The internet monitor: the ping loop, the smart plug's three commands and
// the process's monitor instance.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "elib/elib.h"
#include "emodels/emodels.h"
#include "logging/logging.h"

namespace kv::elib {
namespace {

constexpr size_t kHistoryKept = 10;  // lines kept before a new one is added
// A ping that gets no answer gives up by itself after about 10 seconds.
constexpr std::chrono::seconds kPingLimit{15};
// The shortest pause between two rounds, whatever PollTime says: a zero or
// negative setting would otherwise ping as fast as the machine can.
constexpr std::chrono::seconds kShortestPoll{1};

using Json = nlohmann::json;

bool IsAddress(int family, std::string_view text) {
  unsigned char bytes[16];
  return text.find('\0') == std::string_view::npos && ::inet_pton(family, std::string(text).c_str(), bytes) == 1;
}

// The resolver reads a name ending in a number as a short IPv4 form ("10.1"
// is 10.0.0.1), so only a dotted IPv4 address may end in digits.
bool IsPlugHostName(std::string_view host) {
  const std::string_view last = host.substr(host.rfind('.') + 1);
  return IsValidHostname(host) && !std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<int> PortNumber(std::string_view text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The host and the port text of "host", "host:port", "[v6]" or "[v6]:port";
// a bare IPv6 address is all host. Nothing when the brackets are broken.
struct HostPort {
  std::string_view host;
  std::optional<std::string_view> port;
  bool bracketed = false;
};
std::optional<HostPort> SplitHostPort(std::string_view text) {
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return HostPort{text.substr(1, close - 1), std::nullopt, true};
    if (!rest.starts_with(':')) return std::nullopt;
    return HostPort{text.substr(1, close - 1), rest.substr(1), true};
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return HostPort{text};
  return HostPort{text.substr(0, colon), text.substr(colon + 1)};
}

bool IsPlugHost(const HostPort& parts) {
  if (parts.bracketed || parts.host.find(':') != std::string_view::npos) return IsAddress(AF_INET6, parts.host);
  return IsAddress(AF_INET, parts.host) || IsPlugHostName(parts.host);
}

// One command to the plug: its reply decoded as JSON (a reply that does not
// decode gives a null value); a request that fails, or an address the page
// would have refused (a file edited by hand), is the error.
util::Result<Json> TasmotaCmd(const std::string& plug, const std::string& command,
                              std::chrono::milliseconds timeout) {
  const auto address = ParsePlugAddress(plug);
  if (!address) {
    logging::Warn("Monitor: not sending to the smart plug: {}", address.error().msg);
    return std::unexpected(address.error());
  }
  httplib::Client client(address->host, address->port);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  client.set_url_encode(false);  // the path is escaped already
  const httplib::Result reply = client.Get(TasmotaPath(command));
  if (!reply) {
    return util::Fail(fmt::format("Get \"http://{}{}\": {}", plug, TasmotaPath(command), httplib::to_string(reply.error())));
  }
  return Json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
}

// The reply's "PowerOnState" as a whole number; 0 for a reply that is not
// an object or holds no number there (anything other than 1 means "not set").
int PowerOnState(const Json& reply) {
  if (!reply.is_object()) return 0;
  const auto it = reply.find("PowerOnState");
  if (it == reply.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int>() : static_cast<int>(it->get<double>());
}

std::chrono::seconds Seconds(int n) { return std::chrono::seconds(std::max(n, 0)); }

}  // namespace

std::string MonitorFallbackTarget() { return config::SettingOr("KALVESTA_MONITOR_FALLBACK", "1.1.1.1"); }

std::string MonitorTimeStamp(const util::Time& t) { return util::FormatDatef("%Y/%m/%d %H:%M:%S", t); }

void AddHistoryLine(emodels::MonitorLog& log, std::string_view stamp, std::string_view text) {
  if (log.Log.size() > kHistoryKept) log.Log.erase(log.Log.begin(), log.Log.end() - kHistoryKept);
  log.Log.push_back(fmt::format("{}: {}", stamp, text));
}

util::Result<PlugAddress> ParsePlugAddress(std::string_view text) {
  const std::optional<HostPort> parts = SplitHostPort(text);
  const std::optional<int> port = parts && parts->port ? PortNumber(*parts->port) : 80;
  if (!parts || !port || !IsPlugHost(*parts)) {
    return util::Fail(fmt::format(
        "smart-plug address {:?} refused: give an IP address or host name, optionally with \":port\" (1-65535)", text));
  }
  return PlugAddress{std::string(parts->host), *port};
}

std::string TasmotaPath(std::string_view command) { return "/cm?cmnd=" + QueryEscape(command); }

std::string QueryEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~')
      out += c;
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", u);
  }
  return out;
}

bool Ping(const std::string& address) {
  if (address.empty() || address.starts_with('-')) {
    logging::Error("Monitor: refusing to ping \"{}\"", address);
    return false;
  }
  const auto ran = util::RunUnchecked({"ping", "-c", "1", address}, {.timeout = kPingLimit});
  return ran && ran->exit_code == 0;
}

void SleepUnlessStopped(std::chrono::seconds time, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any woken;
  std::unique_lock lock(mu);
  woken.wait_for(lock, stop, time, [] { return false; });
}

// ---------------------------------------------------------------- MonitorInst

// One started loop: its thread, and whether it has come to its end (so
// finished loops can be let go without waiting on running ones).
struct MonitorInst::Loop {
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

MonitorInst::MonitorInst(MonitorOptions options) : options_(std::move(options)) {}

MonitorInst::~MonitorInst() {
  lifetime_.request_stop();
  { std::lock_guard startup_done(startup_mu_); }
  std::vector<std::unique_ptr<Loop>> loops;
  {
    std::lock_guard lock(mu_);
    StopLocked();
    loops.swap(loops_);
  }
  loops.clear();  // each jthread is asked to stop and joined
}

bool MonitorInst::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

util::Time MonitorInst::LastScan() const {
  std::lock_guard lock(mu_);
  return last_scan_;
}

void MonitorInst::Startup() {
  std::lock_guard running_startup(startup_mu_);
  options_.sleep(options_.startup_wait, lifetime_.get_token());
  if (lifetime_.stop_requested()) return;
  if (options_.auto_start && options_.auto_start()) ManageMonitor(true);
}

void MonitorInst::StopLocked() {
  if (!running_) return;
  running_ = false;
  loops_.back()->thread.request_stop();
}

void MonitorInst::ManageMonitor(bool start) {
  std::lock_guard lock(mu_);
  // Loops that have ended are joined at once; one still in a ping or a plug
  // request is left to finish on its own.
  std::erase_if(loops_, [](const std::unique_ptr<Loop>& loop) { return loop->finished->load(); });
  if (!start) {
    if (running_) {
      StopLocked();
      logging::Debug("Monitor has stopped");
    }
    return;
  }
  StopLocked();
  running_ = true;
  auto loop = std::make_unique<Loop>();
  loop->thread = std::jthread([this, finished = loop->finished](std::stop_token stop) {
    Monitor(stop);
    *finished = true;
  });
  loops_.push_back(std::move(loop));
  logging::Debug("Monitor is running");
}

void MonitorInst::Monitor(std::stop_token stop) {
  logging::Debug("Monitor is starting");
  {
    std::lock_guard lock(mu_);
    last_scan_ = util::Time::Now();
  }
  MonitorNetwork(stop);
}

void MonitorInst::MonitorNetwork(std::stop_token stop) {
  while (!stop.stop_requested()) WatchOnce(stop);
}

void MonitorInst::WatchOnce(std::stop_token stop) {
  const emodels::MonitorConfig settings = emodels::GetMonitor(options_.config_path);
  emodels::MonitorLog history = emodels::GetMonitorLog(options_.log_path);
  if (!options_.ping(settings.TargetIP)) {
    ++history.ErrorCount;
    logging::Debug("Monitor: Ping to {} failed ({}x)", settings.TargetIP, history.ErrorCount);
    (void)emodels::Save(history, options_.log_path);
    if (history.ErrorCount >= settings.ErrorLimit) PowerCycle(settings, stop);
  } else if (history.Status != "Up") {
    const std::string stamp = MonitorTimeStamp(util::Time::Now());
    logging::Debug("Monitor: Network is active");
    history = emodels::GetMonitorLog(options_.log_path);
    AddHistoryLine(history, stamp, "Network is active");
    history.ErrorCount = 0;
    history.Status = "Up";
    (void)emodels::Save(history, options_.log_path);
  }
  options_.sleep(std::max(Seconds(settings.PollTime), kShortestPoll), stop);
}

void MonitorInst::PowerCycle(const emodels::MonitorConfig& settings, std::stop_token stop) {
  const std::string stamp = MonitorTimeStamp(util::Time::Now());
  const std::string down = fmt::format("Network is Down to {}", settings.TargetIP);
  const std::string reboot = fmt::format("Rebooting smartplug at {}", settings.PlugIP);
  logging::Debug("Monitor: {}", down);
  logging::Debug("Monitor: {}", reboot);
  emodels::MonitorLog history = emodels::GetMonitorLog(options_.log_path);
  AddHistoryLine(history, stamp, down);
  AddHistoryLine(history, stamp, reboot);
  history.Status = "Down";
  (void)emodels::Save(history, options_.log_path);
  RebootSmartPlug();
  options_.sleep(Seconds(settings.OffTime), stop);
  logging::Debug("Monitor: Waiting for reboot");
  options_.sleep(Seconds(settings.BootTime), stop);
}

void MonitorInst::RebootSmartPlug() {
  const emodels::MonitorConfig settings = emodels::GetMonitor(options_.config_path);
  emodels::MonitorLog history = emodels::GetMonitorLog(options_.log_path);
  const std::string command = fmt::format("Backlog Power off; Delay {}; Power on", settings.OffTime * 10);
  // The plug carries the cycle out by itself; what it answers is not looked at.
  if (auto sent = TasmotaCmd(settings.PlugIP, command, options_.plug_timeout); !sent) {
    logging::Debug("Monitor: Failed to reboot device at {}", settings.PlugIP);
    logging::Error("{}", sent.error().msg);
  }
  history.ErrorCount = 0;
  (void)emodels::Save(history, options_.log_path);
}

bool MonitorInst::RecordNoAnswer(const emodels::MonitorConfig& settings, emodels::MonitorLog& history,
                                 const std::string& stamp) {
  logging::Debug("Monitor: Failed to contact Tasmota device at {}", settings.PlugIP);
  AddHistoryLine(history, stamp, "SmartPlug - device did not respond");
  (void)emodels::Save(history, options_.log_path);
  return false;
}

bool MonitorInst::SmartPlugProgram() {
  const std::string stamp = MonitorTimeStamp(util::Time::Now());
  const emodels::MonitorConfig settings = emodels::GetMonitor(options_.config_path);
  emodels::MonitorLog history = emodels::GetMonitorLog(options_.log_path);
  const auto reply = TasmotaCmd(settings.PlugIP, "PowerOnState 1", options_.plug_timeout);
  if (!reply) return RecordNoAnswer(settings, history, stamp);
  (void)util::Pprint(*reply);
  const int state = PowerOnState(*reply);
  logging::Debug("PowerOnState: {}", state);
  AddHistoryLine(history, stamp,
                 state == 1 ? "SmartPlug - device has been programmed" : "SmartPlug - device did not accept program");
  (void)emodels::Save(history, options_.log_path);
  return state == 1;
}

bool MonitorInst::SmartPlugOkay() {
  const std::string stamp = MonitorTimeStamp(util::Time::Now());
  const emodels::MonitorConfig settings = emodels::GetMonitor(options_.config_path);
  emodels::MonitorLog history = emodels::GetMonitorLog(options_.log_path);
  const auto reply = TasmotaCmd(settings.PlugIP, "PowerOnState", options_.plug_timeout);
  if (!reply) return RecordNoAnswer(settings, history, stamp);
  if (!reply->is_object()) {
    logging::Debug("Monitor: Failed to parse SmartPlug device status");
    return false;
  }
  const int state = PowerOnState(*reply);
  logging::Debug("PowerOnState: {}", state);
  AddHistoryLine(history, stamp,
                 state == 1 ? "SmartPlug - device is working" : "SmartPlug - detected device needs programming");
  (void)emodels::Save(history, options_.log_path);
  return state == 1;
}

MonitorInst& GetMonitorInst() {
  static MonitorInst monitor({.auto_start = [] { return emodels::GetEdgeConfigManager().GetConfigCopy().Monitor.Auto; }});
  return monitor;
}

void MonitorStartup() {
  logging::Debug("Starting Intenet Monitor...");
  GetMonitorInst().Startup();
}

}  // namespace kv::elib
