// The tail of the agent's log for the desktop's log page: the last 4096
// lines in a fixed ring, kept current by a reader that follows the file.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace kv::logbuffer {

inline constexpr std::size_t kCapacity = 4096;

// The ring of lines. Not locked: LogBuffer guards it.
class CircularBuffer {
 public:
  void Push(std::string line);
  // Oldest first, each without its date (the first 11 bytes of a longer
  // line); once the ring has wrapped each line is also trimmed of blanks.
  std::vector<std::string> GetData() const;
  std::size_t Size() const { return is_full_ ? kCapacity : end_; }

 private:
  std::array<std::string, kCapacity> lines_;
  std::size_t start_ = 0;  // the oldest line once wrapped
  std::size_t end_ = 0;    // where the next line goes
  bool is_full_ = false;
};

// Called with the whole list after new lines arrive.
using UpdateSink = std::function<void(const std::vector<std::string>& lines)>;

class LogBuffer {
 public:
  LogBuffer(std::string file_path, UpdateSink on_update);
  ~LogBuffer();  // stops the reader
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  // Starts the reader: the file's last lines, then its growth. A file that
  // does not exist yet is waited for; a rotated file is left for the new one.
  void Start();
  // Signals the reader and waits until it has ended. Safe to call again.
  void Stop();
  // Loads the file's last lines into the ring.
  void LoadPreviousLines();
  // The ring's lines; while the file cannot be read for want of rights, one
  // line saying so and how to get them.
  std::vector<std::string> GetData() const;
  void Push(std::string line);

  // The line shown to a user who may not read the log.
  static std::string NoAccessNotice(const std::string& path);

 private:
  void Run(std::stop_token stop);
  void Publish() const;

  const std::string file_path_;
  const UpdateSink on_update_;
  mutable std::mutex mu_;  // guards buffer_ and notice_
  CircularBuffer buffer_;
  std::string notice_;
  std::jthread reader_;
};

}  // namespace kv::logbuffer
