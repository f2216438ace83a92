// The probe engine: non-blocking sockets watched by one epoll instance on the
// calling thread (a big pass adds a few helper loops). Each probe is a small
// state machine (connect, send the request, read the answer) with a deadline
// of its own, so a pass over thousands of addresses costs a handful of
// threads and about one time limit.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/logging.h"
#include "netwk/prober.h"

namespace kv::netwk::prober {
namespace {

using Clock = std::chrono::steady_clock;

// Descriptors left to the rest of the process while a pass runs.
constexpr std::size_t kReservedDescriptors = 64;
constexpr int kEventBatch = 256;
constexpr std::size_t kProbesPerLoop = 512;
constexpr std::size_t kMaxLoops = 4;

// A pass holds four sockets per peer: lift the soft descriptor limit to the
// hard one, once per process.
void RaiseDescriptorLimitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      logging::Debug("probes: cannot raise the descriptor limit from {}: {}", before, util::ErrnoText(errno));
  });
}

std::size_t OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return kReservedDescriptors;  // unknown: assume a busy process
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the listing's own descriptor
}

// Sockets a pass may open at once without starving the rest of the process.
std::size_t FreeDescriptors() {
  RaiseDescriptorLimitOnce();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kReservedDescriptors;
  const auto soft = static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 30));
  const std::size_t taken = OpenDescriptors() + std::min(kReservedDescriptors, soft / 4);
  return soft > taken ? soft - taken : 1;
}

// Opening thousands of connections costs the kernel tens of milliseconds per
// core, and each probe's limit runs from its own connect: a big pass starts
// its sockets from a few loops side by side. Short of descriptors, one loop
// shares them out in turn.
std::size_t LoopCount(std::size_t probes, std::size_t window) {
  if (window < probes) return 1;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(probes / kProbesPerLoop, 1, std::min(cores, kMaxLoops));
}

std::optional<sockaddr_in> SocketAddress(const Probe& probe) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (probe.port <= 0 || probe.port > 65535 || ::inet_pton(AF_INET, probe.address.c_str(), &addr.sin_addr) != 1)
    return std::nullopt;
  addr.sin_port = htons(static_cast<uint16_t>(probe.port));
  return addr;
}

util::Result<std::string> RequestOf(const Probe& probe) {
  return probe.kind == Kind::kHostID ? HostIDRequest(probe) : NodeIDRequest(probe);
}

class Loop {
 public:
  Loop(std::span<const Probe> probes, std::chrono::milliseconds limit, std::size_t window)
      : probes_(probes),
        limit_(limit),
        window_(std::max<std::size_t>(window, 1)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        epoll_error_(epoll_.get() < 0 ? errno : 0),
        slots_(probes.size()),
        answers_(probes.size()) {
    for (std::size_t i = 0; i < probes.size(); ++i) waiting_.push_back(i);
  }

  std::vector<Answer> Run() {
    if (epoll_.get() < 0) {
      const std::string why = "epoll: " + util::ErrnoText(epoll_error_);
      for (std::size_t i = 0; i < probes_.size(); ++i) Finish(i, util::Fail(Failure(i, why)));
    }
    while (finished_ < probes_.size()) {
      StartWaiting();
      if (in_flight_ > 0) WaitForEvents(NextDeadline());
      ExpireOverdue(Clock::now());
    }
    return std::move(answers_);
  }

 private:
  enum class Stage { kWaiting, kConnecting, kSending, kReading, kDone };

  struct Slot {
    Stage stage = Stage::kWaiting;
    int fd = -1;
    Clock::time_point deadline;
    std::string request;
    std::size_t sent = 0;
    std::string received;
  };

  bool InFlight(const Slot& slot) const { return slot.fd >= 0; }

  void StartWaiting() {
    while (in_flight_ < window_ && !waiting_.empty()) {
      if (!Start(waiting_.front())) return;
      waiting_.pop_front();
    }
  }

  // Opens the probe's socket and starts connecting. False when descriptors
  // ran out while other probes hold some: it waits until they close.
  bool Start(std::size_t i) {
    const auto addr = SocketAddress(probes_[i]);
    if (!addr) return Abandon(i, "not an IPv4 address and port");
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      const int err = errno;
      if ((err == EMFILE || err == ENFILE) && in_flight_ > 0) {
        window_ = in_flight_;
        return false;
      }
      return Abandon(i, "socket: " + util::ErrnoText(err));
    }
    Slot& slot = slots_[i];
    slot.fd = fd;
    slot.deadline = Clock::now() + limit_;
    slot.stage = Stage::kConnecting;
    ++in_flight_;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0;
    if (!connected && errno != EINPROGRESS) return Abandon(i, util::ErrnoText(errno));
    if (Watch(i, EPOLL_CTL_ADD, EPOLLOUT) && connected) Connected(i);
    return true;
  }

  // Finishes a probe that could not start; it no longer waits.
  bool Abandon(std::size_t i, std::string_view why) {
    Finish(i, util::Fail(Failure(i, why)));
    return true;
  }

  // False (and the probe finished) when epoll refuses the socket.
  bool Watch(std::size_t i, int op, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = i;
    if (::epoll_ctl(epoll_.get(), op, slots_[i].fd, &event) == 0) return true;
    Finish(i, util::Fail(Failure(i, "epoll: " + util::ErrnoText(errno))));
    return false;
  }

  Clock::time_point NextDeadline() const {
    auto next = Clock::time_point::max();
    for (const Slot& slot : slots_)
      if (InFlight(slot)) next = std::min(next, slot.deadline);
    return next;
  }

  void WaitForEvents(Clock::time_point until) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    const int timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    epoll_event events[kEventBatch];
    const int count = ::epoll_wait(epoll_.get(), events, kEventBatch, timeout);
    for (int k = 0; k < count; ++k) OnReady(static_cast<std::size_t>(events[k].data.u64));
  }

  void ExpireOverdue(Clock::time_point now) {
    const std::string why = fmt::format("timed out after {} ms", limit_.count());
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (InFlight(slots_[i]) && slots_[i].deadline <= now) Finish(i, util::Fail(Failure(i, why)));
  }

  void OnReady(std::size_t i) {
    switch (slots_[i].stage) {
      case Stage::kConnecting: return ConnectDone(i);
      case Stage::kSending: return Send(i);
      case Stage::kReading: return Receive(i);
      default: return;
    }
  }

  void ConnectDone(std::size_t i) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(slots_[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Finish(i, util::Fail(Failure(i, util::ErrnoText(err))));
    Connected(i);
  }

  // The request is built only now: most probes of a pass never get here.
  void Connected(std::size_t i) {
    Slot& slot = slots_[i];
    auto request = RequestOf(probes_[i]);
    if (!request) return Finish(i, util::Fail(Failure(i, request.error().msg)));
    slot.request = std::move(*request);
    slot.stage = Stage::kSending;
    // The call's reply has a limit of its own, counted from the connect.
    if (probes_[i].kind == Kind::kNodeID) slot.deadline = Clock::now() + limit_;
    Send(i);
  }

  void Send(std::size_t i) {
    Slot& slot = slots_[i];
    while (slot.sent < slot.request.size()) {
      const ssize_t n = ::send(slot.fd, slot.request.data() + slot.sent, slot.request.size() - slot.sent, MSG_NOSIGNAL);
      if (n >= 0) {
        slot.sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;  // the next EPOLLOUT goes on
      } else if (errno != EINTR) {
        return Finish(i, util::Fail(Failure(i, util::ErrnoText(errno))));
      }
    }
    slot.stage = Stage::kReading;
    Watch(i, EPOLL_CTL_MOD, EPOLLIN);
  }

  void Receive(std::size_t i) {
    Slot& slot = slots_[i];
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(slot.fd, buf, sizeof buf, 0);
      if (n > 0) {
        slot.received.append(buf, static_cast<std::size_t>(n));
        if (slot.received.size() > kMaxAnswer) return Finish(i, util::Fail(Failure(i, "answer too long")));
      } else if (n == 0) {
        auto answer = Read(i, /*closed=*/true);
        return Finish(i, answer ? std::move(*answer) : Answer(util::Fail(Failure(i, "connection closed"))));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else if (errno != EINTR) {
        // A reset after a whole answer still counts as that answer.
        const int err = errno;
        if (auto answer = Read(i, /*closed=*/false)) return Finish(i, std::move(*answer));
        return Finish(i, util::Fail(Failure(i, util::ErrnoText(err))));
      }
    }
    if (auto answer = Read(i, /*closed=*/false)) Finish(i, std::move(*answer));
  }

  // What the bytes so far make of the answer. The bytes come from any host a
  // peer's address points to and the pass runs inside the agent: a reader
  // that throws on them ends this probe, never the process.
  std::optional<Answer> Read(std::size_t i, bool closed) const {
    const Probe& probe = probes_[i];
    try {
      if (probe.kind == Kind::kHostID) return ReadHostIDAnswer(slots_[i].received, closed, HostIDUrl(probe));
      return ReadNodeIDAnswer(slots_[i].received, closed);
    } catch (const std::exception& e) {
      logging::Warn("probes: unreadable answer from {}:{}: {}", probe.address, probe.port, e.what());
      return util::Fail(Failure(i, "unreadable answer"));
    }
  }

  // A transport failure, worded for the probe's protocol and stage.
  std::string Failure(std::size_t i, std::string_view why) const {
    const Probe& probe = probes_[i];
    const Slot& slot = slots_[i];
    if (probe.kind == Kind::kHostID) {
      if (slot.stage == Stage::kReading && HostIDHeadArrived(slot.received))
        return fmt::format("reading response body: {}", why);
      return fmt::format("executing request: Get \"{}\": {}", HostIDUrl(probe), why);
    }
    if (slot.stage == Stage::kWaiting || slot.stage == Stage::kConnecting)
      return fmt::format("connecting to {}:{}: {}", probe.address, probe.port, why);
    return fmt::format("{} at {}:{}: {}", kIdentifyMethod, probe.address, probe.port, why);
  }

  void Finish(std::size_t i, Answer answer) {
    Slot& slot = slots_[i];
    if (InFlight(slot)) {
      ::close(slot.fd);  // also leaves the epoll set
      slot.fd = -1;
      --in_flight_;
    }
    slot.stage = Stage::kDone;
    slot.request = std::string();
    slot.received = std::string();
    answers_[i] = std::move(answer);
    ++finished_;
  }

  const std::span<const Probe> probes_;
  const std::chrono::milliseconds limit_;
  std::size_t window_;  // sockets open at once
  util::UniqueFd epoll_;
  const int epoll_error_;
  std::vector<Slot> slots_;
  std::vector<Answer> answers_;
  std::deque<std::size_t> waiting_;
  std::size_t in_flight_ = 0;
  std::size_t finished_ = 0;
};

}  // namespace

std::vector<Answer> Run(std::span<const Probe> probes, std::chrono::milliseconds limit, std::size_t max_in_flight) {
  if (probes.empty()) return {};
  const std::size_t window = max_in_flight > 0 ? max_in_flight : FreeDescriptors();
  const std::size_t loops = LoopCount(probes.size(), window);
  if (loops == 1) return Loop(probes, limit, window).Run();

  const auto slice = [&](std::size_t k) {
    const std::size_t from = probes.size() * k / loops, to = probes.size() * (k + 1) / loops;
    return probes.subspan(from, to - from);
  };
  const std::size_t window_each = (window + loops - 1) / loops;
  std::vector<std::vector<Answer>> parts(loops);
  std::vector<std::size_t> left_over;  // slices no helper could take
  {
    std::vector<std::jthread> helpers;
    for (std::size_t k = 1; k < loops; ++k) {
      try {
        helpers.emplace_back([&, k] { parts[k] = Loop(slice(k), limit, window_each).Run(); });
      } catch (const std::system_error&) {
        left_over.push_back(k);
      }
    }
    parts[0] = Loop(slice(0), limit, window_each).Run();
    for (std::size_t k : left_over) parts[k] = Loop(slice(k), limit, window_each).Run();
  }
  std::vector<Answer> answers;
  answers.reserve(probes.size());
  for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(answers));
  return answers;
}

}  // namespace kv::netwk::prober
