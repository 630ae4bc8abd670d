// POSIX implementation of the platform seam.
//
// Windows semantics are imitated where callers rely on them: opening a
// folder as a file fails, and replacing a file whose write bits are all
// clear fails even for root, as replacing a read-only file does on Windows.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace pixcrate::platform {

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference = 11644473600LL;

FileTime toFileTime(const struct timespec& ts) {
  const int64_t ticks = (static_cast<int64_t>(ts.tv_sec) + kEpochDifference) * 10000000LL +
                        ts.tv_nsec / 100;
  return ticks < 0 ? 0 : static_cast<FileTime>(ticks);
}

struct timespec toTimespec(FileTime ft) {
  struct timespec ts{};
  const int64_t ticks = static_cast<int64_t>(ft);
  ts.tv_sec = static_cast<time_t>(ticks / 10000000LL - kEpochDifference);
  ts.tv_nsec = static_cast<long>((ticks % 10000000LL) * 100);
  return ts;
}

std::string native(const std::u16string& path) { return pathToNative(path); }

bool nameIsHidden(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::string name = path.substr(start, end - start);
  return name.size() > 1 && name[0] == '.' && name != "..";
}

PathInfo infoOf(const std::string& path) {
  PathInfo info;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    info.error = errno;
    return info;
  }
  uint32_t attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= kAttrReparsePoint;
    info.link = true;
    struct stat target{};
    if (stat(path.c_str(), &target) != 0) {
      info.error = errno;
      info.kind = PathKind::BrokenLink;
      info.attributes = attributes | kAttrArchive;
      return info;
    }
    st = target;
  }
  if (S_ISDIR(st.st_mode)) {
    info.kind = PathKind::Folder;
    attributes |= kAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    info.kind = PathKind::File;
    attributes |= kAttrArchive;
  } else {
    info.kind = PathKind::Special;
    attributes |= kAttrArchive | kAttrDevice;
  }
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  if (nameIsHidden(path)) attributes |= kAttrHidden;
  info.attributes = attributes;
  return info;
}

// Keeps errno across cleanup calls that may change it.
class SavedErrno {
 public:
  SavedErrno() : value_(errno) {}
  ~SavedErrno() { errno = value_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int value_;
};

bool timesOf(const std::string& path, int fd, FileTimes& out) {
  struct statx sx{};
  const int rc = fd >= 0 ? statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx)
                         : statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  if (rc != 0) return false;
  auto conv = [](const struct statx_timestamp& t) {
    struct timespec ts{};
    ts.tv_sec = t.tv_sec;
    ts.tv_nsec = t.tv_nsec;
    return toFileTime(ts);
  };
  out.creation = (sx.stx_mask & STATX_BTIME) ? conv(sx.stx_btime) : conv(sx.stx_ctime);
  out.lastAccess = conv(sx.stx_atime);
  out.lastWrite = conv(sx.stx_mtime);
  return true;
}

// A zero time is unknown: UTIME_OMIT leaves the file's own time alone.
void fillTimespecs(const FileTimes& times, struct timespec ts[2]) {
  ts[0] = toTimespec(times.lastAccess);
  ts[1] = toTimespec(times.lastWrite);
  if (times.lastAccess == 0) ts[0] = {0, UTIME_OMIT};
  if (times.lastWrite == 0) ts[1] = {0, UTIME_OMIT};
}

}  // namespace

File::~File() { close(); }

File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

int lastError() { return errno; }

std::u16string errorText(int error) {
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be in `buffer`.
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return fromUtf8(text ? text : "unknown error");
}

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

bool isAlreadyExists(int error) { return error == EEXIST; }

File File::openRead(const std::u16string& path, bool anyKind) {
  File f;
  // Non-blocking, so that opening a pipe without a writer returns at once;
  // it is switched off again for the reads.
  const int fd = ::open(native(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return f;
  struct stat st{};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || (!anyKind && !S_ISREG(st.st_mode))) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? errno : ENXIO;
    ::close(fd);
    errno = error;
    return f;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

File File::createNew(const std::u16string& path) {
  File f;
  const int fd =
      ::open(native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

File File::createAlways(const std::u16string& path) {
  File f;
  const std::string p = native(path);
  struct stat st{};
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return f;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {  // read-only file
      errno = EACCES;
      return f;
    }
  }
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

bool File::valid() const { return fd_ >= 0; }

size_t File::read(void* buffer, size_t size) {
  if (fd_ < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd_, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

bool File::write(const void* buffer, size_t size) {
  if (fd_ < 0) return false;
  const size_t allowed = allowedWriteSize(size);
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < allowed) {
    const ssize_t n = ::write(fd_, in + done, allowed - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  if (done < size) errno = ENOSPC;  // a test's imitation of a full disk
  return done == size;
}

bool File::seek(uint64_t offset) {
  if (fd_ < 0) return false;
  return lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool File::size(uint64_t& out) const {
  struct stat st{};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
  out = static_cast<uint64_t>(st.st_size);
  return true;
}

bool File::getTimes(FileTimes& out) const {
  if (fd_ < 0) return false;
  return timesOf({}, fd_, out);
}

bool File::setTimes(const FileTimes& times) {
  if (fd_ < 0) return false;
  struct timespec ts[2];
  fillTimespecs(times, ts);
  return futimens(fd_, ts) == 0;
}

void File::close() {
  SavedErrno saved;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint32_t getAttributes(const std::u16string& path) { return infoOf(native(path)).attributes; }

PathInfo queryPath(const std::u16string& path) { return infoOf(native(path)); }

bool setAttributes(const std::u16string& path, uint32_t attributes) {
  const std::string p = native(path);
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return false;
  // Folders keep their write bits: a read-only folder on Windows still
  // accepts new files, a folder without write bits here would not.
  if (S_ISDIR(st.st_mode)) return true;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode |= S_IWUSR;
  }
  return chmod(p.c_str(), mode) == 0;
}

bool getTimes(const std::u16string& path, FileTimes& out) { return timesOf(native(path), -1, out); }

bool setTimes(const std::u16string& path, const FileTimes& times) {
  struct timespec ts[2];
  fillTimespecs(times, ts);
  return utimensat(AT_FDCWD, native(path).c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool createDirectory(const std::u16string& path) { return mkdir(native(path).c_str(), 0777) == 0; }

bool removeFile(const std::u16string& path) { return unlink(native(path).c_str()) == 0; }

bool removeFolder(const std::u16string& path) { return rmdir(native(path).c_str()) == 0; }

bool moveFile(const std::u16string& from, const std::u16string& to, bool replace) {
  const std::string source = native(from);
  const std::string target = native(to);
  if (replace) return rename(source.c_str(), target.c_str()) == 0;
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: a hard link fails on an
  // existing name just the same.
  if (link(source.c_str(), target.c_str()) != 0) return false;
  unlink(source.c_str());
  return true;
}

bool listFolder(const std::u16string& folder, std::vector<FolderItem>& items) {
  items.clear();
  const std::string base = native(folder);
  DIR* dir = opendir(base.c_str());
  if (!dir) return false;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    std::string full = base;
    if (!full.empty() && full.back() != '/') full.push_back('/');
    full += name;
    const PathInfo info = infoOf(full);
    items.push_back({pathFromNative(name), info.attributes, info.kind, info.error});
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

namespace {
class SystemClock : public Clock {
 public:
  LocalTime localTime() override {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm{};
    localtime_r(&ts.tv_sec, &tm);
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;  // a leap second would break the id
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    return t;
  }
  uint32_t tickCount() override {
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
  }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace pixcrate::platform
