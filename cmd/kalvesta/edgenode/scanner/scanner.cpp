// The scan loop: passes over the stored networks, each with a bounded pool
// of host workers fed one job at a time.
#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "elib/elib.h"
#include "logging/logging.h"
#include "scanner/scanner.h"

namespace kv::scanner {
namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A hand-over without a buffer: a job is given only to a worker that is
// waiting for one, so the list never runs ahead of the workers and a stop
// leaves no job queued. Both sides wake at once when the stop is raised.
class JobChannel {
 public:
  // Waits for a free worker; false when the stop signal came first.
  bool Send(Job job, const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !slot_ && waiting_ > 0; })) return false;
    slot_ = std::move(job);
    cv_.notify_all();
    return true;
  }

  // The next job; nothing once the channel is closed and empty or the stop
  // signal is raised.
  std::optional<Job> Receive(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    const bool ready = cv_.wait(lock, stop, [&] { return slot_.has_value() || closed_; });
    --waiting_;
    if (!ready || !slot_) return std::nullopt;
    std::optional<Job> job = std::exchange(slot_, std::nullopt);
    cv_.notify_all();
    return job;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Job> slot_;
  int waiting_ = 0;
  bool closed_ = false;
};

// One host: ping, name, hardware address, the record when it answered, then
// its ports. False when the stop signal ends the worker.
bool ScanHost(const ScanEnvironment& env, int worker, const Job& job, const std::stop_token& stop) {
  const bool answered = env.ping(job.address);
  emodels::Node node = env.store->GetNode(job.address);
  HostFacts facts{.hostname = env.reverse_name(job.address), .mac = elib::LookupMAC(job.address)};
  facts.vendor = elib::LookupVendor(facts.mac);
  FillNode(node, job, facts, util::Time::Now());
  // A host that ignores ping is still port-scanned, but only a host that
  // answered gets a record of its own.
  if (answered) (void)env.store->SaveNode(node);

  const auto started = Clock::now();
  const PortScan scan = env.scan_ports(worker, job.address, job.speed);
  logging::Debug("Scan ({}) by worker {:2} in {:4.1f}s result: {:<15} - {}", job.speed, worker, SecondsSince(started),
                 job.address, util::IntsToCSV(scan.open_ports));
  if (stop.stop_requested()) return false;
  if (!scan.found) return true;

  emodels::Node stored = env.store->GetNode(job.address);
  if (stored.IP.empty()) return true;
  const util::Time now = util::Time::Now();
  MergeOpenPorts(stored, scan.open_ports, now);
  stored.Updated = now;
  (void)env.store->SaveNode(stored);
  return true;
}

void RunWorker(const ScanEnvironment& env, int worker, JobChannel& jobs, const std::stop_token& stop) {
  while (const auto job = jobs.Receive(stop)) {
    if (!ScanHost(env, worker, *job, stop)) return;
  }
}

// A stored network the page would refuse (stored before the rule, or by
// hand) is skipped, so the store cannot send the scanner into public space.
bool MaySweep(const emodels::Network& network, const util::Result<std::vector<HostInterface>>& interfaces) {
  const util::Status allowed =
      CheckScanNetwork(network.NetIPMask, interfaces ? *interfaces : std::vector<HostInterface>{});
  if (!allowed) logging::Warn("Scanner skips a stored network: {}", allowed.error().msg);
  return allowed.has_value();
}

std::vector<Job> PassJobs(const ScanEnvironment& env, const emodels::ScanSettings& settings) {
  std::vector<emodels::Network> networks = env.store->GetNetworks();
  if (networks.empty()) {
    (void)DiscoverNetworks(*env.store, env.interfaces());
    networks = env.store->GetNetworks();
  }
  std::vector<onvif::Device> cameras;
  if (settings.OnvifScan) {
    if (auto found = env.discover_onvif()) {
      cameras = std::move(*found);
    } else {
      logging::Debug("Error scanning for onvif devices: {}", found.error().msg);
    }
  }
  const util::Result<std::vector<HostInterface>> interfaces = env.interfaces();
  std::vector<std::string> cidrs;
  for (emodels::Network& network : networks) {
    if (!MaySweep(network, interfaces)) continue;
    network.LastScan = util::Time::Now();
    (void)env.store->SaveNetwork(network);
    cidrs.push_back(network.NetIPMask);
  }
  return BuildJobs(cameras, cidrs, [&](std::string_view ip) { return FindCIDRForIP(ip, interfaces); });
}

// One pass: every job handed to the workers in order, until the list ends
// or the stop signal is raised; returns once every worker has ended.
void RunPass(const ScanEnvironment& env, const std::stop_token& stop) {
  const emodels::ScanSettings settings = env.settings();
  std::vector<Job> jobs = PassJobs(env, settings);
  const int count = WorkerCount(settings.Workers, static_cast<int>(std::thread::hardware_concurrency()), jobs.size());
  logging::Debug("Creating {} scan workers...", count);
  JobChannel channel;
  std::vector<std::jthread> workers;
  for (int w = 1; w <= count; ++w) {
    workers.emplace_back([&env, &channel, &stop, w] { RunWorker(env, w, channel, stop); });
  }
  for (Job& job : jobs) {
    if (!channel.Send(std::move(job), stop)) break;
  }
  channel.Close();
  workers.clear();  // joins
}

// Sleeps for the interval; a raised stop signal ends the pause at once.
void Pause(std::chrono::minutes interval, const std::stop_token& stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, interval, [] { return false; });
}

}  // namespace

ScanEnvironment RealEnvironment() {
  return {.store = &emodels::GetStore(),
          .settings = [] { return emodels::GetEdgeConfigManager().GetConfigCopy().Scan; },
          .interfaces = ListInterfaces,
          .ping = Ping,
          .reverse_name = ReverseName,
          .scan_ports = ScanPortsNmap,
          .discover_onvif = [] { return onvif::DiscoverOnvifDevices(); }};
}

int WorkerCount(int setting, int processors, std::size_t jobs) {
  const int wanted = setting > 0 ? setting : 2 * std::max(processors, 1);
  return static_cast<int>(std::min<std::size_t>(std::min(wanted, kMostWorkers), jobs));
}

ScannerInst::ScannerInst(ScanEnvironment env) : env_(std::move(env)) {}

ScannerInst::~ScannerInst() {
  {
    std::lock_guard lock(mu_);
    for (Loop& loop : loops_) loop.thread.request_stop();
  }
  Wait();
  loops_.clear();
}

void ScannerInst::Start(bool continuous) {
  std::lock_guard lock(mu_);
  if (running_) StopLocked();
  std::erase_if(loops_, [](const Loop& loop) { return loop.ended; });
  running_ = true;
  const std::uint64_t generation = ++generation_;
  // Each loop watches its own thread's stop signal, so a loop that Start
  // replaced never scans under the signal of the one that replaced it.
  Loop& loop = loops_.emplace_back();
  loop.thread = std::jthread([this, continuous, generation, &loop](std::stop_token stop) {
    Scan(continuous, stop, generation);
    std::lock_guard ended(mu_);
    loop.ended = true;
    changed_.notify_all();
  });
}

void ScannerInst::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
}

void ScannerInst::StopLocked() {
  if (!running_) return;
  logging::Debug("Scanner is stopping");
  running_ = false;
  loops_.back().thread.request_stop();
}

bool ScannerInst::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

util::Time ScannerInst::LastScan() const {
  std::lock_guard lock(mu_);
  return last_scan_;
}

void ScannerInst::Wait() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return std::ranges::all_of(loops_, &Loop::ended); });
}

void ScannerInst::Scan(bool continuous, const std::stop_token& stop, std::uint64_t generation) {
  logging::Debug("Scanner is running");
  while (true) {
    if (env_.store->GetNetworks().empty()) logging::Debug("Scanner exiting - no networks to scan.");
    if (stop.stop_requested()) {
      ClearRunning(generation);
      logging::Debug("Scanner is exiting");
      return;
    }
    logging::Debug("Scanner is starting");
    {
      std::lock_guard lock(mu_);
      last_scan_ = util::Time::Now();
    }
    const auto started = Clock::now();
    RunPass(env_, stop);
    logging::Debug("Scan completed in {:4.1f}s", SecondsSince(started));
    if (!ContinueAfterPass(continuous, generation)) return;
    if (stop.stop_requested()) continue;
    const int interval = std::max(env_.settings().Interval, 0);
    logging::Debug("Scanner starting again in {} minutes", interval);
    Pause(std::chrono::minutes(interval), stop);
  }
}

bool ScannerInst::ContinueAfterPass(bool continuous, std::uint64_t generation) {
  if (continuous && env_.settings().Continuous) return true;
  ClearRunning(generation);
  return false;
}

void ScannerInst::ClearRunning(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  if (generation == generation_) running_ = false;
}

ScannerInst& GetScannerInstance() {
  // Never destroyed: at exit the process must not wait for a worker's nmap run.
  static ScannerInst* const instance = new ScannerInst();
  return *instance;
}

void ScannerStartup() {
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const emodels::ScanSettings scan = emodels::GetEdgeConfigManager().GetConfigCopy().Scan;
  if (!scan.Auto) return;
  logging::Debug("Starting Network Scanner...");
  GetScannerInstance().Start(scan.Continuous);
}

}  // namespace kv::scanner
