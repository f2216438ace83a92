// Running outside commands: posix_spawnp with an argument vector (never a
// shell), output captured through pipes, optional time limit; sudo and the
// root test of the command line.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <tuple>
#include <utility>
#include <cstdio>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/util.h"

extern char** environ;

namespace kv::util {
namespace {

using Clock = std::chrono::steady_clock;

// Through syscall(): this C library's <sys/pidfd.h> lacks C++ linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read, write;
};

// Close-on-exec pipe whose ends are above the standard descriptors, so a
// dup2 onto 0..2 in the child always makes a fresh, inheritable copy.
Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd* end : {&p.read, &p.write}) {
    if (end->get() > STDERR_FILENO) continue;
    const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) return Fail(fmt::format("pipe: {}", ErrnoText(errno)));
    *end = UniqueFd(moved);
  }
  return p;
}

// Spawn attributes: the child starts with default signal actions and an
// empty mask, whatever this process ignores or blocks.
class SpawnAttr {
 public:
  SpawnAttr() {
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// File actions that always end by closing every descriptor above 2, so the
// child inherits nothing but its standard streams.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  void Dup(int fd, int target) { posix_spawn_file_actions_adddup2(&fa_, fd, target); }
  void OpenDevNull(int target) { posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", O_RDWR, 0); }
  const posix_spawn_file_actions_t* Finish() {
    posix_spawn_file_actions_addclosefrom_np(&fa_, STDERR_FILENO + 1);
    return &fa_;
  }

 private:
  posix_spawn_file_actions_t fa_;
};

std::string JoinArgs(const std::vector<std::string>& argv) { return fmt::format("{}", fmt::join(argv, " ")); }

// Starts argv; returns the child's pid or the errno of the failed start.
std::expected<pid_t, int> Spawn(const std::vector<std::string>& argv, FileActions& actions) {
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  SpawnAttr attr;
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], actions.Finish(), attr.get(), cargv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

int WaitExitCode(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Keeps SIGPIPE from killing the process while this thread writes to a
// command that stopped reading; a write then fails with EPIPE instead.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &saved_);
  }
  ~SigpipeGuard() {
    if (raised_) {
      // Take the pending signal before unblocking it.
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      const timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  void NoteRaised() { raised_ = true; }

 private:
  sigset_t saved_;
  bool raised_ = false;
};

// Moves data between this process and the running command until its pipes
// are closed and it has ended, or the deadline passes.
class Pump {
 public:
  Pump(pid_t pid, std::optional<Clock::time_point> deadline) : deadline_(deadline) {
    // pidfd lets poll() see the end of a command that holds no pipes.
    exited_fd_ = UniqueFd(PidfdOpen(pid));
  }

  void Feed(UniqueFd fd, std::string text) {
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    in_ = std::move(fd);
    in_text_ = std::move(text);
    if (in_text_.empty()) in_.Reset();
  }
  void CollectOut(UniqueFd fd) { out_ = std::move(fd); }
  void CollectErr(UniqueFd fd) { err_ = std::move(fd); }

  // Returns false when the deadline passed first.
  bool Run(std::string& out, std::string& err) {
    SigpipeGuard guard;
    for (;;) {
      std::vector<pollfd> fds;
      if (out_) fds.push_back({out_.get(), POLLIN, 0});
      if (err_) fds.push_back({err_.get(), POLLIN, 0});
      if (in_) fds.push_back({in_.get(), POLLOUT, 0});
      if (exited_fd_) fds.push_back({exited_fd_.get(), POLLIN, 0});
      if (fds.empty()) return true;
      if (PastDeadline()) return false;  // also when output keeps every poll busy
      const int ready = poll(fds.data(), fds.size(), WaitMs());
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return true;  // cannot happen with valid fds; let waitpid settle it
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        if (p.fd == out_.get()) Drain(out_, out);
        else if (p.fd == err_.get()) Drain(err_, err);
        else if (p.fd == in_.get()) Write(guard);
        else if (p.fd == exited_fd_.get()) exited_fd_.Reset();
      }
    }
  }

 private:
  int WaitMs() const {
    if (!deadline_) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
  }
  bool PastDeadline() const { return deadline_ && Clock::now() >= *deadline_; }

  static void Drain(UniqueFd& fd, std::string& sink) {
    char buf[65536];
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got > 0) sink.append(buf, static_cast<size_t>(got));
    else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.Reset();
  }

  void Write(SigpipeGuard& guard) {
    const ssize_t put = ::write(in_.get(), in_text_.data() + in_done_, in_text_.size() - in_done_);
    if (put > 0) in_done_ += static_cast<size_t>(put);
    if (put < 0 && errno == EPIPE) guard.NoteRaised();
    const bool failed = put < 0 && errno != EINTR && errno != EAGAIN;
    if (failed || in_done_ == in_text_.size()) in_.Reset();  // closing signals end of input
  }

  std::optional<Clock::time_point> deadline_;
  UniqueFd out_, err_, in_, exited_fd_;
  std::string in_text_;
  size_t in_done_ = 0;
};

}  // namespace

Result<RunOutput> RunUnchecked(const std::vector<std::string>& argv, const RunOptions& opts) {
  if (argv.empty() || argv[0].empty()) return Fail("run: empty command");
  const std::string command = JoinArgs(argv);
  Pipe in, out, err;
  FileActions actions;
  for (auto [wanted, pipe, target] : {std::tuple{opts.stdin_text.has_value(), &in, STDIN_FILENO},
                                      std::tuple{opts.capture_stdout, &out, STDOUT_FILENO},
                                      std::tuple{opts.capture_stderr, &err, STDERR_FILENO}}) {
    if (!wanted) continue;
    auto made = MakePipe();
    if (!made) return Wrap(command + ": ", made.error());
    *pipe = std::move(*made);
    actions.Dup(target == STDIN_FILENO ? pipe->read.get() : pipe->write.get(), target);
  }
  // Without text to feed, the command must not read this process's terminal.
  if (!opts.stdin_text) actions.OpenDevNull(STDIN_FILENO);

  const auto pid = Spawn(argv, actions);
  if (!pid) return Fail(fmt::format("{}: {}", command, ErrnoText(pid.error())));
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();

  std::optional<Clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = Clock::now() + opts.timeout;
  Pump pump(*pid, deadline);
  if (opts.stdin_text) pump.Feed(std::move(in.write), *opts.stdin_text);
  if (opts.capture_stdout) pump.CollectOut(std::move(out.read));
  if (opts.capture_stderr) pump.CollectErr(std::move(err.read));

  RunOutput result;
  const bool in_time = pump.Run(result.out, result.err);
  if (!in_time) kill(*pid, SIGKILL);
  result.exit_code = WaitExitCode(*pid);
  if (!in_time)
    return Fail(fmt::format("{}: killed after the timeout of {}ms", command, opts.timeout.count()));
  return result;
}

Result<RunOutput> Check(const std::vector<std::string>& argv, RunOutput output) {
  if (output.exit_code == 0) return output;
  std::string msg = fmt::format("{}: exit status {}", JoinArgs(argv), output.exit_code);
  if (const std::string detail = TrimSpace(output.err); !detail.empty()) msg += ": " + detail;
  return Fail(std::move(msg));
}

Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  auto output = RunUnchecked(argv, opts);
  if (!output) return output;
  return Check(argv, std::move(*output));
}

Result<StreamedCommand> StreamedCommand::Start(const std::vector<std::string>& argv, bool with_errors) {
  if (argv.empty() || argv[0].empty()) return Fail("run: empty command");
  const std::string command = JoinArgs(argv);
  auto out = MakePipe();
  if (!out) return Wrap(command + ": ", out.error());
  FileActions actions;
  actions.OpenDevNull(STDIN_FILENO);
  actions.Dup(out->write.get(), STDOUT_FILENO);
  if (with_errors)
    actions.Dup(out->write.get(), STDERR_FILENO);
  else
    actions.OpenDevNull(STDERR_FILENO);
  const auto pid = Spawn(argv, actions);
  if (!pid) return Fail(fmt::format("{}: {}", command, ErrnoText(pid.error())));
  StreamedCommand started;
  started.pid_ = *pid;
  started.process_.reset(PidfdOpen(*pid));
  started.output_.reset(out->read.Release());
  return started;
}

StreamedCommand::StreamedCommand(StreamedCommand&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::move(other.process_)),
      output_(std::move(other.output_)),
      waited_(other.waited_) {}

StreamedCommand::~StreamedCommand() {
  if (pid_ < 0 || waited_) return;
  Kill();
  Wait();
}

void StreamedCommand::Kill() const {
  if (process_.get() >= 0) ::syscall(SYS_pidfd_send_signal, process_.get(), SIGKILL, nullptr, 0);
}

int StreamedCommand::Wait() {
  if (waited_ || pid_ < 0) return -1;
  waited_ = true;
  return WaitExitCode(pid_);
}

Result<int> Sudo(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"sudo"};
  argv.insert(argv.end(), args.begin(), args.end());
  FileActions actions;  // standard streams inherited: sudo talks to the terminal
  const auto pid = Spawn(argv, actions);
  if (!pid) return Fail(ErrnoText(pid.error()));
  return WaitExitCode(*pid);
}

Result<bool> IsElevated() {
  const uid_t uid = getuid();
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return Fail(fmt::format("failed to get current user: {}", ErrnoText(rc)));
  if (found == nullptr) return Fail(fmt::format("failed to get current user: unknown user ID {}", uid));
  return found->pw_uid == 0;
}

std::string SelfExecutable() {
  std::string path(PATH_MAX, '\0');
  const ssize_t len = readlink("/proc/self/exe", path.data(), path.size());
  if (len <= 0) return "";
  path.resize(static_cast<size_t>(len));
  return path;
}

}  // namespace kv::util
