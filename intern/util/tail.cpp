// Log tail and follow: the last lines of a file without reading all of it,
// and printing what is appended to it from now on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "util/util.h"

namespace kv::util {
namespace {

constexpr size_t kBlockSize = 4096;
constexpr size_t kMaxFollowLine = 65536;

Error SysError(std::string_view op, const std::string& path) {
  return Error{fmt::format("{} {}: {}", op, path, ErrnoText(errno))};
}

void PrintError(std::ostream& out, const Error& err) { out << "Error: " << err.msg << '\n' << std::flush; }

// Reads up to len bytes at offset, retrying short reads; fewer bytes only at
// the end of the file.
Result<size_t> ReadAt(int fd, char* buf, size_t len, off_t offset, const std::string& path) {
  size_t done = 0;
  while (done < len) {
    const ssize_t got = pread(fd, buf + done, len - done, offset + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(SysError("read", path));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return done;
}

// Offset right after the n-th line feed counted from the end, or 0 when the
// file has fewer than n of them. Only the blocks at the end that hold those
// line feeds are read.
Result<off_t> FindTailStart(int fd, off_t size, int n, const std::string& path) {
  char block[kBlockSize];
  int line_feeds = 0;
  off_t scanned = 0;
  while (scanned < size) {
    const auto len = static_cast<size_t>(std::min<off_t>(kBlockSize, size - scanned));
    const off_t block_start = size - scanned - static_cast<off_t>(len);
    auto got = ReadAt(fd, block, len, block_start, path);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    for (size_t i = *got; i-- > 0;) {
      if (block[i] == '\n' && ++line_feeds == n) return block_start + static_cast<off_t>(i) + 1;
    }
    scanned += static_cast<off_t>(len);
  }
  return 0;
}

// Every non-empty piece from offset to the end, split after each line feed.
Result<std::vector<std::string>> ReadPieces(int fd, off_t offset, const std::string& path) {
  std::vector<std::string> pieces;
  std::string piece;
  char buf[kBlockSize];
  for (;;) {
    auto got = ReadAt(fd, buf, sizeof buf, offset, path);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    offset += static_cast<off_t>(*got);
    std::string_view rest(buf, *got);
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
      piece.append(rest.substr(0, lf + 1));
      pieces.push_back(std::exchange(piece, {}));
    }
    piece.append(rest);
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Splits the bytes read in one follow round into lines: "\r\n" ends a line
// like "\n", and an unterminated rest is a line too.
class LineScanner {
 public:
  // Feeds bytes; calls emit for each complete line. Fails on an over-long line.
  template <class Emit>
  Status Feed(std::string_view bytes, Emit&& emit) {
    for (char c : bytes) {
      if (c == '\n') {
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        emit(line_);
        line_.clear();
        continue;
      }
      line_ += c;
      if (line_.size() > kMaxFollowLine) return Fail(fmt::format("line longer than {} bytes", kMaxFollowLine));
    }
    return {};
  }
  template <class Emit>
  void Finish(Emit&& emit) {
    if (!line_.empty()) emit(line_);
    line_.clear();
  }

 private:
  std::string line_;
};

// Prints the lines between from and to. Bytes appended after `to` was found
// are left for the next round, so no line is printed twice; reading also ends
// early if the file was cut shorter meanwhile.
Status PrintRange(int fd, off_t from, off_t to, const std::string& path, std::ostream& out) {
  LineScanner scanner;
  auto print = [&out](const std::string& line) { out << line << '\n'; };
  char buf[kBlockSize];
  while (from < to) {
    const auto want = static_cast<size_t>(std::min<off_t>(sizeof buf, to - from));
    auto got = ReadAt(fd, buf, want, from, path);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    from += static_cast<off_t>(*got);
    if (auto fed = scanner.Feed(std::string_view(buf, *got), print); !fed) return fed;
  }
  scanner.Finish(print);
  out.flush();
  return {};
}

Result<off_t> EndOf(int fd, const std::string& path) {
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return std::unexpected(SysError("seek", path));
  return end;
}

// Sleeps for the interval; true when a stop was asked for before or during it.
bool SleepOrStop(std::stop_token stop, std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, interval, [] { return false; });
  return stop.stop_requested();
}

}  // namespace

std::vector<std::string> TailFile(const std::string& path, int n, std::ostream& out) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    PrintError(out, SysError("open", path));
    return {};
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    PrintError(out, SysError("stat", path));
    return {};
  }
  if (n <= 0) return {};
  // The line feed that ends the last line starts no line of its own.
  char last = 0;
  if (st.st_size > 0) {
    auto got = ReadAt(fd.get(), &last, 1, st.st_size - 1, path);
    if (!got) {
      PrintError(out, got.error());
      return {};
    }
  }
  const int line_feeds = last == '\n' && n < std::numeric_limits<int>::max() ? n + 1 : n;
  auto start = FindTailStart(fd.get(), st.st_size, line_feeds, path);
  if (!start) {
    PrintError(out, start.error());
    return {};
  }
  auto pieces = ReadPieces(fd.get(), *start, path);
  if (!pieces) {
    PrintError(out, pieces.error());
    return {};
  }
  if (pieces->size() > static_cast<size_t>(n)) pieces->erase(pieces->begin(), pieces->end() - n);
  return std::move(*pieces);
}

std::vector<std::string> TailFile(const std::string& path, int n) { return TailFile(path, n, std::cout); }

void FollowFile(const std::string& path, std::ostream& out, std::stop_token stop,
                std::chrono::milliseconds poll) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    PrintError(out, SysError("open", path));
    return;
  }
  auto print_alone = [&out](const Error& err) { out << err.msg << '\n' << std::flush; };
  auto position = EndOf(fd.get(), path);
  if (!position) return print_alone(position.error());
  while (!stop.stop_requested()) {
    auto end = EndOf(fd.get(), path);
    if (!end) return print_alone(end.error());
    // A file that shrank is followed on from its new end: nothing to print now.
    if (*end != *position) {
      if (auto printed = PrintRange(fd.get(), *position, *end, path, out); !printed)
        return print_alone(printed.error());
    }
    if (SleepOrStop(stop, poll)) return;
    // This round read up to the end it found; later bytes wait for the next.
    position = *end;
  }
}

void FollowFile(const std::string& path) { FollowFile(path, std::cout, std::stop_token{}); }

void TailAndFollow(const std::string& path, int n) {
  for (const auto& line : TailFile(path, n)) std::cout << line;
  std::cout.flush();
  FollowFile(path);
}

}  // namespace kv::util
