// The process-wide logger: our own atomic level decides which lines are
// written; spdlog does the sinks and writes each line whole.
#include "logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace kv::logging {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal: return spdlog::level::critical;
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Puts TsMsgFormatter behind spdlog's formatter interface.
class TsMsgSpdlogFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string line = TsMsgFormatter::Format(
        util::Time::FromSystem(msg.time), std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<TsMsgSpdlogFormatter>();
  }
};

// Hands formatted lines to the rotating file. A failing file never stops
// logging: the line has already reached standard output.
class RotatingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingSink(const std::string& path, RotationSettings rotation) : writer_(path, std::move(rotation)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    auto written = writer_.Write(std::string_view(line.data(), line.size()));
    // Reported once per run of failures, so a broken file does not flood stderr.
    if (!written && !failing_)
      std::fprintf(stderr, "Failed to write to log, %s\n", written.error().msg.c_str());
    failing_ = !written;
  }
  void flush_() override {}  // every line goes straight to the file

 private:
  RotatingFileWriter writer_;
  bool failing_ = false;
};

std::shared_ptr<spdlog::logger> MakeLogger(std::vector<spdlog::sink_ptr> sinks) {
  auto logger = std::make_shared<spdlog::logger>("kalvesta", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::trace);  // filtering is ours
  return logger;
}

std::shared_ptr<spdlog::logger> DefaultLogger() {
  return MakeLogger({std::make_shared<spdlog::sinks::stderr_color_sink_mt>()});
}

std::shared_ptr<spdlog::logger> StdoutLogger() {
  auto logger = MakeLogger({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
  logger->set_formatter(std::make_unique<TsMsgSpdlogFormatter>());
  return logger;
}

// Never destroyed: other threads may still log while the process exits.
struct State {
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex logger_mu;  // guards the pointer, not the writing
  std::shared_ptr<spdlog::logger> logger = DefaultLogger();
  std::mutex config_mu;  // one reconfiguration at a time
};

State& state() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<spdlog::logger> CurrentLogger() {
  std::lock_guard lock(state().logger_mu);
  return state().logger;
}

// The old logger (and with it the file writer) is released outside the lock.
void SwapLogger(std::shared_ptr<spdlog::logger> next) {
  {
    std::lock_guard lock(state().logger_mu);
    state().logger.swap(next);
  }
  next.reset();
}

// mkdir -p with 0755 for each missing part (narrowed by the umask, never widened).
util::Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = MakeDirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
    return util::Fail(fmt::format("mkdir {}: {}", dir.string(), util::ErrnoText(errno)));
  return {};
}

// Creates the log file's directory, reporting through the current output.
void EnsureLogDir(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (dir.empty() || std::filesystem::exists(dir, ec)) return;
  Info("Creating {}", path);
  if (auto made = MakeDirs(dir); !made) Info("Failed to get log file: {}", made.error().msg);
}

}  // namespace

util::Result<Level> ParseLevel(std::string_view text) {
  const std::string lower = util::ToLower(text);
  if (lower == "warn") return Level::Warn;
  for (size_t i = 0; i < kLevelNames.size(); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return util::Fail(fmt::format("not a valid log level: \"{}\"", text));
}

std::string_view LevelName(Level level) {
  const auto i = static_cast<size_t>(level);
  return i < kLevelNames.size() ? kLevelNames[i] : "unknown";
}

void SetLevel(Level level) { state().level.store(static_cast<int>(level)); }

Level GetLevel() { return static_cast<Level>(state().level.load()); }

bool Enabled(Level level) { return static_cast<int>(level) <= state().level.load(); }

void Log(Level level, std::string_view msg) {
  const bool ends_process = level <= Level::Fatal;
  if (!Enabled(level) && !ends_process) return;
  try {
    if (Enabled(level)) {
      auto logger = CurrentLogger();
      logger->log(ToSpdlog(level), spdlog::string_view_t(msg.data(), msg.size()));
      if (ends_process) logger->flush();
    }
  } catch (...) {
    // A lost line must neither escape nor keep a fatal process alive.
  }
  if (!ends_process) return;
  std::fflush(nullptr);
  if (level == Level::Panic) std::abort();
  // Like an immediate exit: no destructors, so no other thread can log into a torn-down logger.
  ::_exit(1);
}

std::string TsMsgFormatter::Format(const util::Time& when, std::string_view msg) {
  const util::Time::Civil c = when.ToCivil();
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}\n", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, msg);
}

void EnableLogging(const std::string& path, Level level, RotationSettings rotation) {
  try {
    std::lock_guard lock(state().config_mu);
    EnsureLogDir(path);
    std::vector<spdlog::sink_ptr> sinks = {std::make_shared<spdlog::sinks::stdout_sink_mt>(),
                                           std::make_shared<RotatingSink>(path, std::move(rotation))};
    auto logger = MakeLogger(std::move(sinks));
    logger->set_formatter(std::make_unique<TsMsgSpdlogFormatter>());
    SwapLogger(std::move(logger));
    SetLevel(level);
  } catch (const std::exception& e) {
    Info("Failed to get log file: {}", e.what());
  }
  Info("Logging '{}' to {}", LevelName(level), path);
}

void DisableFileLogging() {
  try {
    std::lock_guard lock(state().config_mu);
    SwapLogger(StdoutLogger());
  } catch (...) {
    // Keeping the current output is the only thing left to do.
  }
}

void ResetToDefault() {
  try {
    std::lock_guard lock(state().config_mu);
    SwapLogger(DefaultLogger());
    SetLevel(Level::Info);
  } catch (...) {
  }
}

}  // namespace kv::logging
