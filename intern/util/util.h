// Shared helpers of both programs: error results, points in time, text and
// size formatting, terminal input, running outside commands, log tail/follow.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kv::util {

// ---------------------------------------------------------------- errors

// An operation's failure: one message text, already carrying its context.
struct Error {
  std::string msg;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg) {
  return std::unexpected(Error{std::move(msg)});
}

// "context: cause", the way every layer wraps the error it passes on.
inline std::unexpected<Error> Wrap(std::string_view context, const Error& cause) {
  return std::unexpected(Error{std::string(context) + cause.msg});
}

// Text of an errno value, as "no such file or directory".
std::string ErrnoText(int err);

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  int get() const { return fd_; }
  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The whole file, read into one buffer of its size: errors as "open PATH:
// reason" and "read PATH: reason".
Result<std::string> ReadFile(const std::string& path);

// Writes a temporary file beside the target (its name plus ".tmp-" and a
// unique suffix), syncs it, renames it over the target and syncs the folder,
// so a crash or a full disk never leaves a torn or truncated file. The file
// gets the mode before any byte is written.
Status WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned mode);

// Keeps bytes that are about to be replaced as PATH.broken-YYYYMMDD-HHMMSS.mmm
// (local time, mode 0600; "-2", "-3" ... appended when that name is taken):
// the copy's path, or why it could not be written.
Result<std::string> KeepBrokenCopy(const std::string& path, std::string_view bytes);

// ---------------------------------------------------------------- time

// A point in time with the zone offset it was taken or written in.
// The default value is the zero time, 0001-01-01T00:00:00Z.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix_sec = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;              // 0 .. 999'999'999
  int32_t offset_sec = 0;        // east of UTC

  bool IsZero() const { return unix_sec == kZeroUnix && nsec == 0; }
  // The same instant (zones may differ).
  bool SameInstant(const Time& o) const { return unix_sec == o.unix_sec && nsec == o.nsec; }
  bool operator==(const Time&) const = default;

  static Time Now();                                  // local zone
  static Time FromSystem(std::chrono::system_clock::time_point tp);  // local zone
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset_sec = 0);
  // Local zone offset that applies at the given instant.
  static int32_t LocalOffsetAt(int64_t unix_sec);

  Time InLocal() const;  // same instant, local zone offset
  double SecondsSince(const Time& earlier) const;  // this - earlier

  // RFC 3339 with fractional seconds only when non-zero (trailing zeros cut),
  // "Z" for offset 0, as in 2024-08-13T08:19:05.5+02:00. The text always
  // parses back: the offset is written in whole minutes up to ±23:59 and a
  // year outside 0000..9999 as the nearest end of that range.
  std::string RFC3339() const;
  static Result<Time> ParseRFC3339(std::string_view text);

  // Fields of the civil date and time in the time's own zone.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil ToCivil() const;
};

// ---------------------------------------------------------------- word tables

struct Words {
  std::string_view yes, no;
  std::string_view operator[](bool b) const { return b ? yes : no; }
};
inline constexpr Words FoundWords{"found", "not found"};
inline constexpr Words YNWords{"Y", "N"};
inline constexpr Words YesNoWords{"Yes", "No"};
inline constexpr Words EnabledWords{"Enabled", "Disabled"};
inline constexpr Words ConnectedWords{"Connected", "Offline"};
inline constexpr Words RunningWords{"Running", "Stopped"};
inline constexpr Words OnlineWords{"Online", "Offline"};

// ---------------------------------------------------------------- text and lists

std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// One UTF-8 sequence at s[pos]: its length, or 0 when it is not well formed
// (overlong, a surrogate, past U+10FFFF, cut short).
size_t DecodeUtf8(std::string_view s, size_t pos, char32_t& cp);
void AppendUtf8(std::string& out, char32_t cp);
// The words of a text split at runs of white space.
std::vector<std::string_view> SplitFields(std::string_view s);
// The pieces between every separator, empty ones included: "a,,b" gives
// "a", "", "b" and "" gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, char sep);
// The text trimmed and cut to at most width bytes, ending in "..." when cut.
std::string Ellipsis(std::string_view text, int width);
// Each word capitalised, words joined by one blank.
std::string NameCase(std::string_view text);
std::string IntsToCSV(const std::vector<int>& values);
bool IsInSlice(std::string_view text, const std::vector<std::string>& list);
// True if the error's text, lower-cased, contains one of the words, lower-cased.
bool ErrorMatch(const Error& err, const std::vector<std::string>& words);
Result<bool> YesNoToBool(std::string_view text);
// Size in steps of 1024 with one decimal and a unit letter, ending in "\n".
std::string FormatK(int64_t n);
// Prints the value as JSON indented by two blanks, with a line feed.
Status Pprint(const nlohmann::json& value);

// ---------------------------------------------------------------- time texts

std::string Timeago(const Time& t);
std::string Timeago(const Time& t, const Time& now);
std::string TimeBrief(const Time& t);
std::string TimeBrief(const Time& t, const Time& now);
bool Recent(const Time& t);
bool Recent(const Time& t, const Time& now);
// YYYY-MM-DD in the time's own zone.
std::string FormatDate(const Time& t);
// strftime-style layout ("%Y-%m-%d %H:%M"); an empty layout gives FormatDate.
std::string FormatDatef(std::string_view layout, const Time& t);

// ---------------------------------------------------------------- terminal and process

// Prints "prompt:" and reads one trimmed line from standard input.
std::string InputText(std::string_view prompt);
// Same without echo; empty on failure. When standard input is no terminal,
// the next line without its line feed and without a prompt.
std::string InputPass(std::string_view prompt);
// Runs "sudo" with the arguments attached to this terminal and waits for
// it: its exit status (128 + signal when killed), or the error when it
// cannot start. sudo speaks for itself when it refuses.
Result<int> Sudo(const std::vector<std::string>& args);
// True when the process runs as user ID 0.
Result<bool> IsElevated();
// Resolved path of the running executable (/proc/self/exe).
std::string SelfExecutable();
// For a process that lives a few milliseconds (a command, not the service):
// grows the heap by `bytes` at once and has the kernel map those pages in one
// request, and keeps the heap from shrinking. On a virtual machine each first
// touch of a page otherwise traps to the host, about 15 us apiece, which was
// most of a command's run time.
void PrefaultHeap(size_t bytes);

struct RunOptions {
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Zero means no limit; the command is killed when it runs over.
  std::chrono::milliseconds timeout{0};
  std::optional<std::string> stdin_text;  // fed to the command, then closed
};
struct RunOutput {
  int exit_code = 0;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};
// Runs argv[0] (looked up in PATH) with the argument vector, never through a
// shell. A missing program or a non-zero exit is an error whose text names
// the command and carries its standard error:
// "<argv joined by blanks>: exit status N: <trimmed stderr>".
// Run = Check(RunUnchecked(...)).
Result<RunOutput> Run(const std::vector<std::string>& argv, const RunOptions& opts = {});
// Like Run, but a command that ran to its end gives its exit code and output
// whatever the exit status; only a failed start or a timeout is an error.
Result<RunOutput> RunUnchecked(const std::vector<std::string>& argv, const RunOptions& opts = {});
// The output unchanged when the exit code is 0, else Run's exit-status error.
Result<RunOutput> Check(const std::vector<std::string>& argv, RunOutput output);

// A command running with its standard output on a pipe that the caller
// reads as the output comes (standard input and error on /dev/null), for
// output that is passed on line by line rather than collected.
class StreamedCommand {
 public:
  // Starts argv[0] (looked up in PATH) with the argument vector, never
  // through a shell: "<argv joined by blanks>: <reason>" when it cannot.
  // with_errors: standard error goes to the same pipe as standard output.
  static Result<StreamedCommand> Start(const std::vector<std::string>& argv, bool with_errors = false);
  StreamedCommand(StreamedCommand&& other) noexcept;
  StreamedCommand& operator=(StreamedCommand&&) = delete;
  ~StreamedCommand();  // kills a command not yet waited for, and reaps it

  // The read end of the command's standard output.
  int Output() const { return output_.get(); }
  // Sends SIGKILL; safe from any thread at any time, also after Wait (the
  // process descriptor never reaches another process that reused the ID).
  void Kill() const;
  // Waits for the end: the exit code, 128 + signal when killed.
  int Wait();

 private:
  StreamedCommand() = default;
  int pid_ = -1;
  UniqueFd process_;  // pidfd
  UniqueFd output_;
  bool waited_ = false;
};

// ---------------------------------------------------------------- log tail and follow

// Last n lines, oldest first, each with its line feed where it had one.
// Errors print "Error: ..." on out and give an empty list.
std::vector<std::string> TailFile(const std::string& path, int n);
std::vector<std::string> TailFile(const std::string& path, int n, std::ostream& out);
// Prints what is appended to the file until stopped or an error ends it.
void FollowFile(const std::string& path);
void FollowFile(const std::string& path, std::ostream& out, std::stop_token stop,
                std::chrono::milliseconds poll = std::chrono::milliseconds(500));
void TailAndFollow(const std::string& path, int n);

}  // namespace kv::util
