// POSIX implementation of the platform seam.
//
// Windows semantics are imitated where callers rely on them: opening a
// folder as a file fails, and replacing a file whose write bits are all
// clear fails even for root, as replacing a read-only file does on Windows.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <limits.h>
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

// A path the system takes in one call is used as it is; a longer one is
// reached through its folders, a few thousand bytes of them per call, and
// the call then goes to its last name relative to the folder that holds it.
// Folders on the way are followed as the system would follow them.
class At {
 public:
  explicit At(const std::string& path) {
    if (path.size() < PATH_MAX) {
      name_ = path;
      return;
    }
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    name_ = path.substr(slash + 1, end - slash - 1);  // npos + 1 is 0
    if (slash == std::string::npos) return;
    dir_ = ::open(slash == 0 ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t at = slash == 0 ? 1 : 0;
    while (dir_ >= 0 && at < slash) {
      size_t stop = slash;
      if (stop - at >= PATH_MAX) {
        stop = path.rfind('/', at + PATH_MAX - 1);
        if (stop == std::string::npos || stop <= at) stop = slash;  // one name too long: the call says so
      }
      const int next =
          openat(dir_, path.substr(at, stop - at).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const int error = errno;
      ::close(dir_);
      dir_ = next;
      errno = error;
      at = stop + 1;
    }
    if (dir_ < 0) dir_ = kFailed;
  }
  ~At() {
    if (dir_ >= 0) {
      const int error = errno;
      ::close(dir_);
      errno = error;
    }
  }
  At(const At&) = delete;
  At& operator=(const At&) = delete;

  bool ok() const { return dir_ != kFailed; }
  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }

 private:
  static constexpr int kFailed = -2;
  int dir_ = AT_FDCWD;
  std::string name_;
};

bool nameStartsHidden(const std::string& name) {
  return name.size() > 1 && name[0] == '.' && name != "..";
}

// What `name` in folder `dir` (or a path, with AT_FDCWD) is, a link not
// followed; `hidden` is whether its name starts with a dot.
PathInfo infoAt(int dir, const char* name, bool hidden) {
  PathInfo info;
  struct stat st{};
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    info.error = errno;
    return info;
  }
  uint32_t attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= kAttrReparsePoint;
    info.link = true;
    struct stat target{};
    if (fstatat(dir, name, &target, 0) != 0) {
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
  if (hidden) attributes |= kAttrHidden;
  info.attributes = attributes;
  return info;
}

PathInfo infoOf(const std::string& path) {
  At at(path);
  if (!at.ok()) {
    PathInfo info;
    info.error = errno;
    return info;
  }
  return infoAt(at.dir(), at.name(), nameIsHidden(path));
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
  int rc = -1;
  if (fd >= 0) {
    rc = statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx);
  } else {
    At at(path);
    if (!at.ok()) return false;
    rc = statx(at.dir(), at.name(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx);
  }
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

// Takes a descriptor just opened with O_NONBLOCK for reading and keeps it
// only if it names something readable: a regular file, or with `anyKind`
// anything but a folder (a pipe, a device). Returns it back in blocking mode,
// or -1 with errno saying why it was refused.
int readableDescriptor(int fd, bool anyKind) {
  if (fd < 0) return -1;
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    SavedErrno saved;
    ::close(fd);
    return -1;
  }
  if (S_ISDIR(st.st_mode) || (!anyKind && !S_ISREG(st.st_mode))) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return -1;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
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
  // readableDescriptor switches it off again for the reads.
  const At at(native(path));
  if (!at.ok()) return f;
  f.fd_ = readableDescriptor(openat(at.dir(), at.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK),
                             anyKind);
  if (f.fd_ >= 0) f.path_ = path;
  return f;
}

File File::createNew(const std::u16string& path, bool ownerOnly) {
  File f;
  const int fd = ::open(native(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        ownerOnly ? 0600 : 0666);
  if (fd < 0) return f;
  f.fd_ = fd;
  f.path_ = path;
  return f;
}

File File::createScratch(const std::u16string& path) {
  File f;
  const std::string p = native(path);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return f;
  if (::unlink(p.c_str()) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return f;
  }
  f.fd_ = fd;
  return f;  // no path: the name is gone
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

bool File::setSize(uint64_t size) {
  if (fd_ < 0) return false;
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool File::allowHoles() { return fd_ >= 0; }

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

bool processRunning(uint32_t id) {
  if (id == 0 || id > static_cast<uint32_t>(INT_MAX)) return true;
  // EPERM: it runs, as another user.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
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

namespace {
// The mode `attributes` asks for, from the mode there is.
mode_t modeFor(mode_t mode, uint32_t attributes) {
  mode &= 07777;
  if (attributes & kAttrReadOnly) {
    mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  } else {
    mode |= S_IWUSR;
  }
  return mode;
}
}  // namespace

bool setAttributes(const std::u16string& path, uint32_t attributes) {
  const At at(native(path));
  struct stat st{};
  if (!at.ok() || fstatat(at.dir(), at.name(), &st, 0) != 0) return false;
  // Folders keep their write bits: a read-only folder on Windows still
  // accepts new files, a folder without write bits here would not.
  if (S_ISDIR(st.st_mode)) return true;
  return fchmodat(at.dir(), at.name(), modeFor(st.st_mode, attributes), 0) == 0;
}

bool File::setAttributes(uint32_t attributes) {
  struct stat st{};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
  return fchmod(fd_, modeFor(st.st_mode, attributes)) == 0;
}

bool getTimes(const std::u16string& path, FileTimes& out) { return timesOf(native(path), -1, out); }

bool setTimes(const std::u16string& path, const FileTimes& times) {
  struct timespec ts[2];
  fillTimespecs(times, ts);
  const At at(native(path));
  return at.ok() && utimensat(at.dir(), at.name(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

bool createDirectory(const std::u16string& path) {
  const At at(native(path));
  return at.ok() && mkdirat(at.dir(), at.name(), 0777) == 0;
}

bool removeFile(const std::u16string& path) {
  const At at(native(path));
  return at.ok() && unlinkat(at.dir(), at.name(), 0) == 0;
}

bool removeFolder(const std::u16string& path) {
  const At at(native(path));
  return at.ok() && unlinkat(at.dir(), at.name(), AT_REMOVEDIR) == 0;
}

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
  const Folder opened = Folder::open(folder);
  return opened.valid() && opened.list(items);
}

// ---- Folder --------------------------------------------------------------------

const int kLinkError = ELOOP;

Folder::~Folder() { close(); }

Folder::Folder(Folder&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Folder::close() {
  SavedErrno saved;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Folder::valid() const { return fd_ >= 0; }

Folder Folder::open(const std::u16string& path) {
  Folder f;
  const At at(native(path));
  if (at.ok()) f.fd_ = openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return f;
}

Folder Folder::openChild(const std::u16string& name) const {
  Folder f;
  if (fd_ < 0) {
    errno = EBADF;
    return f;
  }
  const std::string n = native(name);
  f.fd_ = openat(fd_, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd_ < 0) {
    const int error = errno;
    struct stat st{};
    errno = fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                ? kLinkError
                : error;
  }
  return f;
}

bool Folder::makeChild(const std::u16string& name) const {
  return mkdirat(fd_, native(name).c_str(), 0777) == 0;
}

PathInfo Folder::query(const std::u16string& name) const {
  const std::string n = native(name);
  return infoAt(fd_, n.c_str(), nameStartsHidden(n));
}

File Folder::createFile(const std::u16string& name) const {
  File f;
  f.fd_ = openat(fd_, native(name).c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  return f;
}

File Folder::openFile(const std::u16string& name, bool followLink) const {
  File f;
  f.fd_ = readableDescriptor(openat(fd_, native(name).c_str(),
                                    O_RDONLY | O_CLOEXEC | O_NONBLOCK |
                                        (followLink ? 0 : O_NOFOLLOW)),
                             false);
  return f;
}

bool Folder::rename(const std::u16string& from, const std::u16string& to) const {
  return renameat(fd_, native(from).c_str(), fd_, native(to).c_str()) == 0;
}

bool Folder::remove(const std::u16string& name) const {
  const std::string n = native(name);
  if (unlinkat(fd_, n.c_str(), 0) == 0) return true;
  return errno == EISDIR && unlinkat(fd_, n.c_str(), AT_REMOVEDIR) == 0;
}

bool Folder::list(std::vector<FolderItem>& items) const {
  items.clear();
  // The listing gets its own descriptor: closedir closes the one it has.
  const int listed = fd_ < 0 ? -1 : openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return false;
  DIR* dir = fdopendir(listed);
  if (!dir) {
    SavedErrno saved;
    ::close(listed);
    return false;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) break;
    const std::string name = entry->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    const PathInfo info = infoAt(fd_, name.c_str(), nameStartsHidden(name));
    items.push_back({pathFromNative(name), info.attributes, info.kind, info.error});
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
}

bool Folder::getTimes(FileTimes& out) const { return fd_ >= 0 && timesOf({}, fd_, out); }

bool Folder::setTimes(const FileTimes& times) const {
  struct timespec ts[2];
  fillTimespecs(times, ts);
  return fd_ >= 0 && futimens(fd_, ts) == 0;
}

// Folders keep their write bits, as setAttributes() says.
bool Folder::setAttributes(uint32_t) const { return fd_ >= 0; }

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
