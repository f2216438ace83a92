// The process-wide levelled logger, its line form and the rotating log file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::logging {

// Most severe first; a line is written when its level <= the current level.
enum class Level : int { Panic = 0, Fatal = 1, Error = 2, Warn = 3, Info = 4, Debug = 5, Trace = 6 };

// Case-insensitive; "warn" and "warning" both give Warn. Anything else is an error.
util::Result<Level> ParseLevel(std::string_view text);
// Written name: "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);

void SetLevel(Level level);  // atomic
Level GetLevel();
bool Enabled(Level level);

// Writes one line at the level. Fatal ends the process with status 1 after
// writing; Panic ends it with abort().
void Log(Level level, std::string_view msg);

template <class... Args>
void Logf(Level level, fmt::format_string<Args...> f, Args&&... args) {
  if (Enabled(level)) Log(level, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args> void Trace(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Trace, f, std::forward<Args>(a)...); }
template <class... Args> void Debug(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Debug, f, std::forward<Args>(a)...); }
template <class... Args> void Info(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Info, f, std::forward<Args>(a)...); }
template <class... Args> void Warn(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Warn, f, std::forward<Args>(a)...); }
template <class... Args> void Error(fmt::format_string<Args...> f, Args&&... a) { Logf(Level::Error, f, std::forward<Args>(a)...); }
template <class... Args> [[noreturn]] void Fatal(fmt::format_string<Args...> f, Args&&... a) {
  Log(Level::Fatal, fmt::format(f, std::forward<Args>(a)...));
  std::abort();  // not reached: Log ends the process
}

struct RotationSettings {
  uint64_t max_bytes = 10ull * 1024 * 1024;
  int max_backups = 3;
  int max_age_days = 28;
  bool compress = true;
  // A group whose members may read the log (the desktop program's users):
  // when it exists, the files are 0640 and they and the folder belong to it.
  std::string reader_group;
};

// Switches the logger to standard output plus the rotating file at `path`,
// in the TsMsgFormatter line form, at `level`; logs "Logging '%s' to %s".
void EnableLogging(const std::string& path, Level level, RotationSettings rotation = {});
// Back to standard output alone (the file writer is closed).
void DisableFileLogging();
// Until EnableLogging: standard error, level info, the library's default form.
void ResetToDefault();

// The line form: local "YYYY/MM/DD HH:MM:SS message\n".
struct TsMsgFormatter {
  static std::string Format(const util::Time& when, std::string_view msg);
};

// Size-rotated log file: old files are renamed with a local time stamp
// (name-YYYY-MM-DDTHH-MM-SS.mmm.ext), gzip-compressed in the background and
// pruned by count and age. A new file is created 0600 (0640 with a reader
// group); the directory 0755.
class RotatingFileWriter {
 public:
  explicit RotatingFileWriter(std::filesystem::path path, RotationSettings settings = {});
  ~RotatingFileWriter();
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  util::Status Write(std::string_view bytes);
  // Waits until pending compression and pruning are done (for tests).
  void WaitIdle();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::logging
