// The one thread every relay of the process runs on: an epoll instance that
// watches the listening sockets, relayed connections and UDP exchanges, with
// timers for connect limits and idle exchanges. However many connections are
// relayed, they cost this one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/util.h"

namespace kv::elib {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the loop thread with the epoll event bits of the descriptor.
  using Handler = std::function<void(uint32_t events)>;
  using Token = uint64_t;
  using TimerId = uint64_t;

  // The loop of the process's relays, started on first use.
  static EventLoop& Relays();

  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // From any thread: runs the task on the loop thread and returns when it
  // has run (at once when called on the loop thread).
  void Call(const std::function<void()>& task);

  // The rest only on the loop thread.

  // Watches the descriptor (which the caller keeps open until Unwatch) for
  // the events; the handler is called whenever some are ready.
  util::Result<Token> Watch(int fd, uint32_t events, Handler handler);
  util::Status Modify(Token token, uint32_t events);
  // Stops watching. The handler is destroyed after the current batch of
  // events, so a handler may unwatch itself (and drop its own owner).
  void Unwatch(Token token);

  // Calls fire once after the delay unless cancelled first.
  TimerId After(Clock::duration delay, std::function<void()> fire);
  void Cancel(TimerId id);

 private:
  struct Watched {
    int fd;
    Handler handler;
  };

  void Run(std::stop_token stop);
  int WaitMilliseconds() const;
  void Dispatch(int ready);
  void FireDueTimers();
  void RunQueuedTasks();
  void Wake();

  util::UniqueFd epoll_;
  util::UniqueFd wake_;  // an eventfd: tasks queued or the loop told to end

  std::mutex tasks_mutex_;
  std::vector<std::function<void()>> tasks_;

  Token next_token_ = 1;  // 0 is the wake descriptor
  std::unordered_map<Token, Watched> watched_;
  std::vector<Handler> retired_;

  TimerId next_timer_ = 1;
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::unordered_map<TimerId, Clock::time_point> timer_due_;

  std::thread::id loop_thread_id_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace kv::elib
