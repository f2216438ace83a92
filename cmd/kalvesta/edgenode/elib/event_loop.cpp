#include "event_loop.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>

#include "logging/logging.h"

namespace kv::elib {
namespace {

constexpr int kEventBatch = 256;
constexpr EventLoop::Token kWakeToken = 0;

// Writing to a socket whose peer has gone raises SIGPIPE in the writing
// thread; the relays see the error as EPIPE instead and end that connection.
void BlockSigpipeInThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

EventLoop& EventLoop::Relays() {
  // Logging is set up first so that it outlives the loop at exit.
  static const bool logging_ready = (logging::GetLevel(), true);
  (void)logging_ready;
  static EventLoop loop;
  return loop;
}

EventLoop::EventLoop()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (epoll_.get() < 0 || wake_.get() < 0)
    logging::Fatal("relays: cannot make the event loop: {}", util::ErrnoText(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &event) != 0)
    logging::Fatal("relays: cannot watch the loop's wake descriptor: {}", util::ErrnoText(errno));
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  loop_thread_id_ = thread_.get_id();
}

EventLoop::~EventLoop() {
  thread_.request_stop();
  Wake();
  if (thread_.joinable()) thread_.join();
}

void EventLoop::Call(const std::function<void()>& task) {
  if (std::this_thread::get_id() == loop_thread_id_) {
    task();
    return;
  }
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back([&] {
      task();
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_signal.notify_one();
    });
  }
  Wake();
  std::unique_lock lock(done_mutex);
  done_signal.wait(lock, [&] { return done; });
}

util::Result<EventLoop::Token> EventLoop::Watch(int fd, uint32_t events, Handler handler) {
  const Token token = next_token_++;
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0)
    return util::Fail("epoll: " + util::ErrnoText(errno));
  watched_.emplace(token, Watched{fd, std::move(handler)});
  return token;
}

util::Status EventLoop::Modify(Token token, uint32_t events) {
  const auto it = watched_.find(token);
  if (it == watched_.end()) return util::Fail("epoll: not watched");
  epoll_event event{};
  event.events = events;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, it->second.fd, &event) != 0)
    return util::Fail("epoll: " + util::ErrnoText(errno));
  return {};
}

void EventLoop::Unwatch(Token token) {
  const auto it = watched_.find(token);
  if (it == watched_.end()) return;
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->second.fd, nullptr);
  retired_.push_back(std::move(it->second.handler));
  watched_.erase(it);
}

EventLoop::TimerId EventLoop::After(Clock::duration delay, std::function<void()> fire) {
  const TimerId id = next_timer_++;
  const Clock::time_point due = Clock::now() + delay;
  timers_.emplace(std::pair{due, id}, std::move(fire));
  timer_due_.emplace(id, due);
  return id;
}

void EventLoop::Cancel(TimerId id) {
  const auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return;
  timers_.erase(std::pair{it->second, id});
  timer_due_.erase(it);
}

void EventLoop::Run(std::stop_token stop) {
  BlockSigpipeInThisThread();
  epoll_event events[kEventBatch];
  while (!stop.stop_requested()) {
    const int ready = ::epoll_wait(epoll_.get(), events, kEventBatch, WaitMilliseconds());
    if (ready < 0 && errno != EINTR) {
      logging::Error("relays: epoll_wait: {}", util::ErrnoText(errno));
      continue;
    }
    for (int i = 0; i < ready; ++i) {
      const Token token = events[i].data.u64;
      if (token == kWakeToken) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      // A handler earlier in the batch may have unwatched this one.
      const auto it = watched_.find(token);
      if (it != watched_.end()) it->second.handler(events[i].events);
    }
    FireDueTimers();
    RunQueuedTasks();
    retired_.clear();
  }
  // Connections still relayed end with the process: their handlers own them.
  watched_.clear();
  timers_.clear();
  timer_due_.clear();
}

int EventLoop::WaitMilliseconds() const {
  if (timers_.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

void EventLoop::FireDueTimers() {
  const Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    timer_due_.erase(node.key().second);
    node.mapped()();
  }
}

void EventLoop::RunQueuedTasks() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) task();
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace kv::elib
