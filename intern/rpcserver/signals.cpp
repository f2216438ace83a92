// SIGINT and SIGTERM reach the watchers through a pipe: the handler only
// writes the signal number, a task of its own reads it and calls them. Unlike
// a blocked-signal wait, this catches the signal whichever thread the kernel
// picks, including threads started before the first watch.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include "rpcserver/rpcserver.h"

namespace kv::rpcserver {
namespace {

int signal_pipe_write = -1;  // set once before the handler is installed

extern "C" void OnShutdownSignal(int signo) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signo);
  (void)!::write(signal_pipe_write, &byte, 1);
  errno = saved;
}

class Dispatcher {
 public:
  Dispatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_fd_ = fds[0];
    // A flood of signals must never block the handler.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    signal_pipe_write = fds[1];
    struct sigaction action {};
    action.sa_handler = OnShutdownSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    thread_ = std::jthread([this] { Deliver(); });
  }

  uint64_t Add(std::function<void(int)> on_signal) {
    std::lock_guard lock(mu_);
    watchers_.emplace(++last_id_, std::move(on_signal));
    return last_id_;
  }

  // Waits for a callback that is running, so its objects may go after this.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.erase(id);
  }

 private:
  // Lives as long as the process: the handler may fire until its very end.
  void Deliver() {
    while (true) {
      unsigned char signo = 0;
      const ssize_t n = ::read(read_fd_, &signo, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1) return;
      std::lock_guard lock(mu_);
      // Each watcher hears the first signal after it started watching, once.
      auto fired = std::move(watchers_);
      watchers_.clear();
      for (auto& [id, on_signal] : fired) on_signal(signo);
    }
  }

  int read_fd_ = -1;
  std::mutex mu_;
  uint64_t last_id_ = 0;
  std::map<uint64_t, std::function<void(int)>> watchers_;
  std::jthread thread_;
};

Dispatcher& TheDispatcher() {
  static Dispatcher* dispatcher = new Dispatcher;  // never destroyed, see Deliver
  return *dispatcher;
}

}  // namespace

SignalWatch& SignalWatch::operator=(SignalWatch&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) TheDispatcher().Remove(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

SignalWatch::~SignalWatch() {
  if (id_ != 0) TheDispatcher().Remove(id_);
}

SignalWatch WatchShutdownSignals(std::function<void(int)> on_signal) {
  return SignalWatch(TheDispatcher().Add(std::move(on_signal)));
}

SignalWatch WatchShutdown(Server& server) {
  return WatchShutdownSignals([&server](int) { server.Stop(); });
}

}  // namespace kv::rpcserver
