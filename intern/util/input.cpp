// Terminal input: a prompted line and a password without echo, or read
// from a pipe.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::util {
namespace {

// Buffered line reader over one descriptor. What it reads beyond a line
// stays in its buffer for the next call, so it must be the only reader.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Reads up to and including the next line feed. At the end of input or on
  // a read error the text read so far is returned with the error.
  std::string ReadLine(std::optional<Error>& error) {
    std::string line;
    for (;;) {
      const size_t start = begin_;
      while (begin_ < end_ && buf_[begin_] != '\n') ++begin_;
      const bool found = begin_ < end_;
      if (found) ++begin_;
      line.append(buf_ + start, begin_ - start);
      if (found) return line;
      if (auto err = Fill()) {
        error = std::move(err);
        return line;
      }
    }
  }

 private:
  std::optional<Error> Fill() {
    begin_ = end_ = 0;
    for (;;) {
      const ssize_t got = ::read(fd_, buf_, sizeof buf_);
      if (got > 0) {
        end_ = static_cast<size_t>(got);
        return std::nullopt;
      }
      if (got == 0) return Error{"EOF"};
      if (errno != EINTR) return Error{ErrnoText(errno)};
    }
  }

  int fd_;
  char buf_[4096];
  size_t begin_ = 0, end_ = 0;
};

LineReader& StdinReader() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

void PrintPrompt(std::string_view prompt) {
  fmt::print(stdout, "{}:", prompt);
  std::fflush(stdout);
}

void PrintLine(std::string_view text) {
  fmt::print(stdout, "{}\n", text);
  std::fflush(stdout);
}

// Reads one line byte by byte, so nothing after it is taken from the terminal.
Result<std::string> ReadRawLine(int fd) {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(ErrnoText(errno));
    if (got == 0) {
      if (line.empty()) return Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c != '\r') line += c;
  }
}

// Reads a line with echo off, restoring the terminal's settings afterwards.
Result<std::string> ReadPassword(int fd) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) return Fail(ErrnoText(errno));
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  quiet.c_iflag |= ICRNL;
  if (tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(ErrnoText(errno));
  auto line = ReadRawLine(fd);
  tcsetattr(fd, TCSANOW, &saved);
  return line;
}

}  // namespace

std::string InputText(std::string_view prompt) {
  PrintPrompt(prompt);
  std::optional<Error> error;
  std::string line = StdinReader().ReadLine(error);
  if (error) PrintLine(error->msg);
  return TrimSpace(line);
}

std::string InputPass(std::string_view prompt) {
  // A script's password (echo secret | kalvesta login ann): the next line
  // as it is, with nobody there to prompt and no echo to turn off.
  if (::isatty(STDIN_FILENO) != 1) {
    std::optional<Error> error;
    std::string line = StdinReader().ReadLine(error);
    if (line.ends_with('\n')) line.pop_back();
    return line;
  }
  PrintPrompt(prompt);
  auto line = ReadPassword(STDIN_FILENO);
  if (!line) {
    PrintLine(line.error().msg);
    return "";
  }
  PrintLine("");
  return TrimSpace(*line);
}

}  // namespace kv::util
