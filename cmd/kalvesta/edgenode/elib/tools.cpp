// The tools page's diagnostics: the queue that hands their output to the
// page's stream, ping and traceroute run as programs, and the speed test.
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "elib/elib.h"
#include "logging/logging.h"

namespace kv::elib {

// ---------------------------------------------------------------- the queue

bool TextQueue::Put(std::string text) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return !slot_ || cancelled_; });
  if (cancelled_) return false;
  slot_ = std::move(text);
  changed_.notify_all();
  // Handed over only once taken: the producer keeps the reader's pace.
  changed_.wait(lock, [&] { return !slot_ || cancelled_; });
  return !cancelled_;
}

void TextQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<std::string> TextQueue::Take() {
  bool closed = false;
  for (;;) {
    auto text = TakeFor(std::chrono::hours(1), closed);
    if (text || closed) return text;
  }
}

std::optional<std::string> TextQueue::TakeFor(std::chrono::milliseconds wait, bool& closed) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, wait, [&] { return slot_ || closed_ || cancelled_; });
  closed = !slot_ && (closed_ || cancelled_);
  if (!slot_) return std::nullopt;
  std::optional<std::string> text = std::exchange(slot_, std::nullopt);
  changed_.notify_all();
  return text;
}

void TextQueue::Cancel() {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    stop = stop_;
    changed_.notify_all();
  }
  if (stop) stop();
}

void TextQueue::OnCancel(std::function<void()> stop) {
  bool run_now = false;
  {
    std::lock_guard lock(mu_);
    stop_ = stop;
    run_now = cancelled_;
  }
  if (run_now && stop) stop();
}

std::shared_ptr<TextQueue> QueueOf(std::string text) {
  auto queue = std::make_shared<TextQueue>();
  // Put waits for the reader, who takes the queue only once this returns.
  std::thread([queue, text = std::move(text)]() mutable {
    queue->Put(std::move(text));
    queue->Close();
  }).detach();
  return queue;
}

// ---------------------------------------------------------------- destinations

util::Status CheckToolDestination(std::string_view destination) {
  if (destination.empty()) return util::Fail("no destination given");
  if (destination.starts_with('-'))
    return util::Fail(fmt::format("destination {:?} refused: it must not begin with \"-\"", destination));
  const std::string text(destination);
  unsigned char address[16];
  if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1)
    return {};
  if (!IsValidHostname(destination))
    return util::Fail(fmt::format(
        "destination {:?} refused: give a host name (letters, digits, \"-\" and \".\") or an IP address",
        destination));
  return {};
}

// ---------------------------------------------------------------- bounds on runs

struct ToolSlots::Counts {
  const std::size_t per_user;
  const std::size_t in_all;
  std::mutex mu;
  std::map<std::string, std::size_t> by_user;
  std::size_t total = 0;
};

ToolSlots::Slot::Slot(std::shared_ptr<Counts> counts, std::string user)
    : counts_(std::move(counts)), user_(std::move(user)) {}

ToolSlots::Slot::Slot(Slot&& other) noexcept
    : counts_(std::exchange(other.counts_, nullptr)), user_(std::move(other.user_)) {}

ToolSlots::Slot& ToolSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    counts_ = std::exchange(other.counts_, nullptr);
    user_ = std::move(other.user_);
  }
  return *this;
}

ToolSlots::Slot::~Slot() { Release(); }

void ToolSlots::Slot::Release() {
  const std::shared_ptr<Counts> counts = std::exchange(counts_, nullptr);
  if (!counts) return;
  std::lock_guard lock(counts->mu);
  --counts->total;
  if (--counts->by_user[user_] == 0) counts->by_user.erase(user_);
}

ToolSlots::ToolSlots(std::size_t per_user, std::size_t in_all)
    : counts_(std::make_shared<Counts>(per_user, in_all)) {}

util::Result<ToolSlots::Slot> ToolSlots::Take(const std::string& user) {
  std::lock_guard lock(counts_->mu);
  const auto mine = counts_->by_user.find(user);
  if (mine != counts_->by_user.end() && mine->second >= counts_->per_user)
    return util::Fail("Another test is still running; please wait for it to finish.");
  if (counts_->total >= counts_->in_all)
    return util::Fail("The node is busy with other tests; please wait a moment and try again.");
  ++counts_->by_user[user];
  ++counts_->total;
  return Slot(counts_, user);
}

ToolSlots& GetToolSlots() {
  static ToolSlots slots;
  return slots;
}

// ---------------------------------------------------------------- programs

namespace {

constexpr size_t kLineLimit = 64 * 1024;

// Reads the command's output and puts its lines until the output ends or the
// reader has gone. A line longer than the limit is passed on in pieces.
void PassLines(util::StreamedCommand& command, TextQueue& queue) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(command.Output(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) logging::Debug("Error reading from StdoutPipe: {}", util::ErrnoText(errno));
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending.substr(start, end - start);
      if (line.ends_with('\r')) line.pop_back();
      if (!queue.Put(std::move(line))) return;
    }
    pending.erase(0, start);
    if (pending.size() >= kLineLimit && !queue.Put(std::exchange(pending, {}))) return;
  }
  if (!pending.empty()) queue.Put(std::move(pending));
}

// Whether the program is found as posix_spawnp looks for it: a name with a
// "/" as it is, any other in the folders of PATH.
bool Installed(const std::string& program) {
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  for (std::string_view folder : util::Split(path != nullptr ? path : "/usr/bin:/bin", ':')) {
    const std::string file = fmt::format("{}/{}", folder.empty() ? "." : folder, program);
    if (::access(file.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The line that stands for a program that could not be started.
std::string NotStarted(const std::string& program, const util::Error& error) {
  if (!Installed(program)) return fmt::format("{} is not installed", program);
  return fmt::format("{} cannot be started: {}", program, error.msg);
}

}  // namespace

std::shared_ptr<TextQueue> StreamCommand(const std::vector<std::string>& argv, ToolSlots::Slot slot) {
  auto started = util::StreamedCommand::Start(argv, /*with_errors=*/true);
  if (!started) {
    logging::Debug("Error starting Cmd: {}", started.error().msg);
    slot.Release();
    return QueueOf(argv.empty() ? started.error().msg : NotStarted(argv[0], started.error()));
  }
  auto queue = std::make_shared<TextQueue>();
  auto command = std::make_shared<util::StreamedCommand>(std::move(*started));
  queue->OnCancel([weak = std::weak_ptr(command)] {
    if (auto running = weak.lock()) running->Kill();
  });
  std::thread([queue, command, slot = std::move(slot)]() mutable {
    PassLines(*command, *queue);
    if (const int code = command->Wait(); code != 0) logging::Debug("Cmd returned error: exit status {}", code);
    slot.Release();
    queue->Close();
    queue->OnCancel({});
  }).detach();
  return queue;
}

// ---------------------------------------------------------------- speed test

// The service answers GET <url>/servers with its name and its servers,
// nearest first: {"name": "...", "servers": [{"sponsor", "name", "country",
// "url"}]}. A server answers GET <url>/latency (an empty answer), GET
// <url>/download?bytes=N (N bytes) and takes POST <url>/upload.

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kDownloadBytes = 25 * 1024 * 1024;
constexpr size_t kUploadBytes = 10 * 1024 * 1024;
constexpr int kLatencyPings = 5;

struct SpeedServer {
  std::string sponsor, name, country, url;
};

// "http://host:port" and the path below it of a URL.
std::pair<std::string, std::string> SplitURL(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return {url, ""};
  std::string below = url.substr(path);
  while (below.ends_with('/')) below.pop_back();
  return {url.substr(0, path), below};
}

std::unique_ptr<httplib::Client> ClientFor(const std::string& origin) {
  auto client = std::make_unique<httplib::Client>(origin);
  client->set_connection_timeout(5, 0);
  client->set_read_timeout(30, 0);
  client->set_write_timeout(30, 0);
  return client;
}

double Mbps(size_t bytes, SteadyClock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

std::string DurationText(SteadyClock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  if (ms >= 1000) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// A text field of the service's answer; the fallback when the field is
// missing or holds no text.
std::string TextField(const nlohmann::json& object, const char* key, const std::string& fallback = "") {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

void RunSpeedTest(const std::string& service_url, TextQueue& queue) {
  const auto [origin, base] = SplitURL(service_url);
  auto service = ClientFor(origin);
  auto listing = service->Get(base + "/servers");
  if (!listing || listing->status != 200) {
    const std::string why =
        listing ? fmt::format("it answered {}", listing->status) : httplib::to_string(listing.error());
    logging::Debug("speed test: no server list from {}: {}", service_url, why);
    if (queue.Put(fmt::format("Testing with {}:\n", service_url)))
      queue.Put(fmt::format("The speed-test service at {} cannot be reached: {}\n", service_url, why));
    return;
  }
  const auto doc = nlohmann::json::parse(listing->body, nullptr, false);
  const std::string name = TextField(doc, "name", service_url);
  if (!queue.Put(fmt::format("Testing with {}:\n", name))) return;
  const bool listed = doc.is_object() && doc.contains("servers") && doc["servers"].is_array() &&
                      !doc["servers"].empty() && doc["servers"][0].is_object();
  if (!listed) {
    queue.Put("The speed-test service lists no server to test with.\n");
    return;
  }
  const auto& first = doc["servers"][0];
  const SpeedServer server{TextField(first, "sponsor"), TextField(first, "name"), TextField(first, "country"),
                           TextField(first, "url")};
  if (!queue.Put(fmt::format("Server: {}, {}, {}\n", server.sponsor, server.name, server.country))) return;

  const auto [server_origin, server_base] = SplitURL(server.url);
  auto client = ClientFor(server_origin);
  SteadyClock::duration best = SteadyClock::duration::zero();
  for (int i = 0; i < kLatencyPings; ++i) {
    const auto sent = SteadyClock::now();
    if (auto answer = client->Get(server_base + "/latency"); answer && answer->status == 200) {
      const auto took = SteadyClock::now() - sent;
      if (best == SteadyClock::duration::zero() || took < best) best = took;
    }
  }
  if (!queue.Put(fmt::format("Latency: {}\n", DurationText(best)))) return;

  auto started = SteadyClock::now();
  auto download = client->Get(fmt::format("{}/download?bytes={}", server_base, kDownloadBytes));
  const double down = download && download->status == 200 ? Mbps(download->body.size(), SteadyClock::now() - started) : 0;
  if (!queue.Put(fmt::format("Download speed: {:.2f} Mbps\n", down))) return;

  const std::string payload(kUploadBytes, 'k');
  started = SteadyClock::now();
  auto upload = client->Post(server_base + "/upload", payload, "application/octet-stream");
  const double up = upload && upload->status == 200 ? Mbps(payload.size(), SteadyClock::now() - started) : 0;
  if (!queue.Put(fmt::format("Upload speed: {:.2f} Mbps\n", up))) return;
  queue.Put("Test complete.\n");
}

}  // namespace

std::string SpeedTestURL() { return config::SettingOr("KALVESTA_SPEEDTEST_URL", "http://speedtest.kalvesta.net"); }

std::shared_ptr<TextQueue> SpeedTestStream(const std::string& service_url, ToolSlots::Slot slot) {
  auto queue = std::make_shared<TextQueue>();
  std::thread([queue, service_url, slot = std::move(slot)]() mutable {
    RunSpeedTest(service_url, *queue);
    slot.Release();
    queue->Close();
  }).detach();
  return queue;
}

}  // namespace kv::elib
