// The size-rotated log file: rename with a local time stamp, then gzip and
// prune old files in one background worker per writer.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "logging/logging.h"

namespace kv::logging {
namespace fs = std::filesystem;

namespace {

// "YYYY-MM-DDTHH-MM-SS.mmm": fixed width, so text order is time order.
constexpr size_t kStampLen = 23;

std::string BackupStamp(const util::Time& t) {
  const util::Time::Civil c = t.ToCivil();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", c.year, c.month, c.day,
                     c.hour, c.minute, c.second, t.nsec / 1'000'000);
}

bool IsStamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return false;
  }
  return true;
}

util::Status ErrnoFail(std::string_view what, const fs::path& path, int err) {
  return util::Fail(fmt::format("{} {}: {}", what, path.string(), util::ErrnoText(err)));
}

// mkdir -p with 0755 for each missing part (narrowed by the umask, never widened).
util::Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return util::Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = MakeDirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ErrnoFail("mkdir", dir, errno);
  return {};
}

util::Status WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoFail("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Copies src into dst as gzip with src's permissions; removes src only when
// the compressed file is complete.
util::Status CompressFile(const fs::path& src, const fs::path& dst) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return ErrnoFail("open", src, errno);
  struct stat st {};
  ::fstat(in, &st);
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    const int err = errno;
    ::close(in);
    return ErrnoFail("open", dst, err);
  }
  ::fchmod(out, st.st_mode & 07777);
  if (::fchown(out, st.st_uid, st.st_gid) != 0) {
    // Best effort: only root can hand the file to another owner.
  }
  gzFile gz = ::gzdopen(out, "wb");
  if (gz == nullptr) {
    ::close(out);
    ::close(in);
    std::error_code ec;
    fs::remove(dst, ec);
    return util::Fail(fmt::format("gzip {}: cannot start compression", dst.string()));
  }
  bool ok = true;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (::gzwrite(gz, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  ok = (::gzclose(gz) == Z_OK) && ok;
  ::close(in);
  std::error_code ec;
  if (!ok) {
    fs::remove(dst, ec);
    return util::Fail(fmt::format("gzip {} to {}: write failed", src.string(), dst.string()));
  }
  fs::remove(src, ec);
  return {};
}

}  // namespace

struct RotatingFileWriter::Impl {
  fs::path path;
  RotationSettings settings;
  std::string stem;  // "kalvesta" of kalvesta.log
  std::string ext;   // ".log", possibly empty

  std::mutex write_mu;  // guards fd and size
  int fd = -1;
  uint64_t size = 0;

  std::mutex work_mu;  // guards the worker's flags
  std::condition_variable work_cv;
  bool pending = false;
  bool busy = false;
  bool stopping = false;
  std::thread worker;

  Impl(fs::path p, RotationSettings s) : path(std::move(p)), settings(std::move(s)) {
    stem = path.stem().string();
    ext = path.extension().string();
    worker = std::thread([this] { WorkLoop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(work_mu);
      stopping = true;
    }
    work_cv.notify_all();
    worker.join();
    if (fd >= 0) ::close(fd);
  }

  fs::path BackupPath(std::string_view stamp) const {
    return path.parent_path() / fmt::format("{}-{}{}", stem, stamp, ext);
  }

  // The stamp of a backup file name of this log, or empty for other files.
  std::string_view StampOf(std::string_view name) const {
    if (name.ends_with(".gz")) name.remove_suffix(3);
    if (name.size() != stem.size() + 1 + kStampLen + ext.size()) return {};
    if (!name.starts_with(stem) || name[stem.size()] != '-' || !name.ends_with(ext)) return {};
    const std::string_view stamp = name.substr(stem.size() + 1, kStampLen);
    return IsStamp(stamp) ? stamp : std::string_view{};
  }

  // --------------------------------------------------------------- writing

  util::Status OpenExistingOrNew() {
    const int existing = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (existing >= 0) {
      struct stat st {};
      ::fstat(existing, &st);
      fd = existing;
      size = static_cast<uint64_t>(st.st_size);
      GrantReaders(existing);
      return {};
    }
    if (errno != ENOENT) return ErrnoFail("open", path, errno);
    return OpenNew(0600);
  }

  util::Status OpenNew(mode_t mode) {
    if (auto dirs = MakeDirs(path.parent_path()); !dirs) return dirs;
    const int created = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (created < 0) return ErrnoFail("open", path, errno);
    // A file that replaces a rotated one keeps the permissions given to the log.
    if (mode != 0600) ::fchmod(created, mode);
    GrantReaders(created);
    fd = created;
    size = 0;
    return {};
  }

  // The reader group's id, when one is set and exists on this host.
  std::optional<gid_t> ReaderGroup() const {
    if (settings.reader_group.empty()) return std::nullopt;
    std::vector<char> buf(16 * 1024);
    group entry {};
    group* found = nullptr;
    if (::getgrnam_r(settings.reader_group.c_str(), &entry, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr)
      return std::nullopt;
    return found->gr_gid;
  }

  // Hands the file and its folder to the reader group (file 0640), looked up
  // at each open so a group made after start counts. Without the group the
  // file stays as it is (0600 when new). Rotated and compressed files keep
  // the owner and mode of the file they came from.
  void GrantReaders(int file) const {
    const std::optional<gid_t> gid = ReaderGroup();
    if (!gid) return;
    if (::fchown(file, static_cast<uid_t>(-1), *gid) != 0) return;  // only root may
    ::fchmod(file, 0640);
    if (::chown(path.parent_path().c_str(), static_cast<uid_t>(-1), *gid) != 0) {
      // Best effort: the folder stays world-readable (0755) either way.
    }
  }

  // A rotation name not yet taken: rotations within one millisecond wait for the next.
  fs::path FreeBackupPath() const {
    fs::path backup;
    for (int attempt = 0; attempt < 1000; ++attempt) {
      backup = BackupPath(BackupStamp(util::Time::Now()));
      std::error_code ec;
      if (!fs::exists(backup, ec) && !fs::exists(backup.string() + ".gz", ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return backup;
  }

  util::Status Rotate() {
    struct stat st {};
    const mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
    ::close(fd);
    fd = -1;
    const fs::path backup = FreeBackupPath();
    if (::rename(path.c_str(), backup.c_str()) != 0) return ErrnoFail("rename", path, errno);
    auto opened = OpenNew(mode);
    Signal();
    return opened;
  }

  util::Status Write(std::string_view bytes) {
    std::lock_guard lock(write_mu);
    if (fd < 0) {
      if (auto opened = OpenExistingOrNew(); !opened) return opened;
    }
    // An empty file takes even an oversized write, so it cannot rotate forever.
    if (size > 0 && size + bytes.size() > settings.max_bytes) {
      if (auto rotated = Rotate(); !rotated) return rotated;
    }
    auto written = WriteAll(fd, bytes, path);
    size += bytes.size();
    return written;
  }

  // --------------------------------------------------------------- background work

  void Signal() {
    {
      std::lock_guard lock(work_mu);
      pending = true;
    }
    work_cv.notify_all();
  }

  void WaitIdle() {
    std::unique_lock lock(work_mu);
    work_cv.wait(lock, [this] { return !pending && !busy; });
  }

  // Pending work is finished before the worker stops.
  void WorkLoop() {
    std::unique_lock lock(work_mu);
    for (;;) {
      work_cv.wait(lock, [this] { return pending || stopping; });
      if (!pending) return;
      pending = false;
      busy = true;
      lock.unlock();
      try {
        PruneAndCompress();
      } catch (...) {
        // A failed pass is retried with the next rotation.
      }
      lock.lock();
      busy = false;
      work_cv.notify_all();
    }
  }

  // Backups of this log, stamp -> files (plain and/or .gz), newest last.
  std::map<std::string, std::vector<fs::path>> ListBackups() const {
    std::map<std::string, std::vector<fs::path>> backups;
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      const std::string name = it->path().filename().string();
      const std::string_view stamp = StampOf(name);
      if (!stamp.empty()) backups[std::string(stamp)].push_back(it->path());
    }
    return backups;
  }

  void PruneAndCompress() {
    auto backups = ListBackups();
    const std::string cutoff =
        settings.max_age_days > 0
            ? BackupStamp(util::Time::FromUnix(util::Time::Now().unix_sec -
                                               int64_t{settings.max_age_days} * 86400)
                              .InLocal())
            : std::string();
    int kept = 0;
    std::error_code ec;
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
      const bool too_many = settings.max_backups > 0 && kept >= settings.max_backups;
      const bool too_old = !cutoff.empty() && it->first < cutoff;
      if (too_many || too_old) {
        for (const fs::path& file : it->second) fs::remove(file, ec);
        it->second.clear();
      } else {
        ++kept;
      }
    }
    if (!settings.compress) return;
    for (const auto& [stamp, files] : backups) {
      for (const fs::path& file : files) {
        // A plain file next to a .gz is an unfinished compression: do it again.
        if (file.extension() != ".gz") (void)CompressFile(file, file.string() + ".gz");
      }
    }
  }
};

RotatingFileWriter::RotatingFileWriter(fs::path path, RotationSettings settings)
    : impl_(std::make_unique<Impl>(std::move(path), settings)) {}

RotatingFileWriter::~RotatingFileWriter() = default;

util::Status RotatingFileWriter::Write(std::string_view bytes) {
  try {
    return impl_->Write(bytes);
  } catch (const std::exception& e) {
    return util::Fail(fmt::format("write {}: {}", impl_->path.string(), e.what()));
  }
}

void RotatingFileWriter::WaitIdle() { impl_->WaitIdle(); }

}  // namespace kv::logging
