// The one seam between pixcrate and the operating system.
//
// Paths are UTF-16 (std::u16string). The Win32 build hands them to the wide
// API unchanged; the POSIX build converts them to UTF-8 at the system call.
// Attributes are Windows attribute bits and times are FILETIME values
// (100 ns ticks since 1601-01-01 UTC) on every system; the POSIX build maps
// them as described beside each function.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pixcrate::platform {

using FileTime = uint64_t;

constexpr uint32_t kInvalidAttributes = 0xFFFFFFFFu;
constexpr uint32_t kAttrReadOnly = 0x01;
constexpr uint32_t kAttrHidden = 0x02;
constexpr uint32_t kAttrDirectory = 0x10;
constexpr uint32_t kAttrArchive = 0x20;
constexpr uint32_t kAttrDevice = 0x40;  // POSIX: a pipe, socket or device
constexpr uint32_t kAttrReparsePoint = 0x400;

// The separator restored paths and joined paths use on this system.
#ifdef _WIN32
constexpr char16_t kNativeSeparator = u'\\';
#else
constexpr char16_t kNativeSeparator = u'/';
#endif

inline bool isSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

struct FileTimes {
  FileTime creation = 0;
  FileTime lastAccess = 0;
  FileTime lastWrite = 0;
};

// The calling thread's last system error (errno, GetLastError()), kept
// by every function here that fails, and its text for messages.
int lastError();
std::u16string errorText(int error);
bool isDiskFull(int error);
bool isAlreadyExists(int error);

// Injectable failure points, so tests can simulate a full disk or a file
// that stops delivering bytes. Null members mean "no fault".
struct FaultHooks {
  // Called before every write; returns how many of `size` bytes may be
  // written (fewer means the write fails part way, as on a full disk).
  std::function<size_t(size_t size)> limitWrite;
};
void setFaultHooks(FaultHooks hooks);  // test use only
void clearFaultHooks();

// An open file. Move-only; closes on destruction.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Existing file, read only. POSIX: only a regular file is opened unless
  // `anyKind` (a pipe would block, a device never end); a link is followed.
  static File openRead(const std::u16string& path, bool anyKind = false);
  // Created, or truncated when it exists (fails on a read-only file).
  static File createAlways(const std::u16string& path);
  // Created; fails when anything, a link included, has that name already.
  // Never writes through a link. `ownerOnly`: POSIX creates it readable
  // and writable by its owner alone (mode 0600), for files that hold a
  // secret; Windows gives it the folder's inherited permissions either way.
  static File createNew(const std::u16string& path, bool ownerOnly = false);
  // Created new (as createNew), for reading and writing, and gone from the
  // folder by the time the last handle closes, however the process ends:
  // POSIX unlinks it at once, Windows deletes it on close. Scratch space
  // that can never be left behind.
  static File createScratch(const std::u16string& path);

  bool valid() const;
  explicit operator bool() const { return valid(); }

  // Reads up to `size` bytes; returns how many arrived (fewer at the end
  // of the file or on an error).
  size_t read(void* buffer, size_t size);
  // True only when every byte was written.
  bool write(const void* buffer, size_t size);
  bool seek(uint64_t offset);
  bool size(uint64_t& out) const;
  // Makes the file `size` bytes long: cut, or grown with bytes that read
  // as zeros (a hole where the file system keeps them).
  bool setSize(uint64_t size);
  // Lets the bytes skipped by a seek past the end stay holes that take no
  // room: Windows marks the file sparse (false when the volume cannot keep
  // sparse files); POSIX file systems keep holes by themselves (true).
  // Either way skipped bytes read back as zeros.
  bool allowHoles();
  bool getTimes(FileTimes& out) const;
  bool setTimes(const FileTimes& times);
  // Sets the attribute bits on the open file, as setAttributes() does by
  // name (POSIX: only read-only, as the owner's write bit).
  bool setAttributes(uint32_t attributes);
  void close();

 private:
  friend class Folder;
#ifdef _WIN32
  static File open(const std::u16string& path, bool write, unsigned disposition);
  void* handle_ = nullptr;  // INVALID_HANDLE_VALUE is kept as nullptr
#else
  int fd_ = -1;
#endif
  std::u16string path_;  // POSIX needs the path to set times by name
};

// Windows attribute bits, or kInvalidAttributes when the path cannot be
// queried. POSIX: 0x10 for a folder, 0x20 for anything else, 0x40 besides
// for what is neither file nor folder (pipe, socket, device), 0x01 when the
// owner cannot write, 0x02 when the name starts with a dot, 0x400 for a
// symbolic link (the other bits then describe the link's target, or are
// 0x20 when the link leads nowhere).
uint32_t getAttributes(const std::u16string& path);

// What a path is, for walks that must not open everything they meet.
enum class PathKind {
  Unreadable,  // cannot be queried; `error` says why
  File,
  Folder,
  Special,     // pipe, socket, device: never opened for reading
  BrokenLink,  // a link whose target is missing or that loops; `error` says why
};
struct PathInfo {
  PathKind kind = PathKind::Unreadable;
  uint32_t attributes = kInvalidAttributes;
  bool link = false;  // a symbolic link or another reparse point
  int error = 0;
};
PathInfo queryPath(const std::u16string& path);
// POSIX: only read-only is applied (clears or restores the write bits).
bool setAttributes(const std::u16string& path, uint32_t attributes);

// Times of a file or folder by path. POSIX: creation is the birth time
// where the file system records one, else the change time.
bool getTimes(const std::u16string& path, FileTimes& out);
// A time of zero means "unknown" and leaves that time as it is (here and
// in File::setTimes). POSIX: creation time cannot be set and is ignored.
// Does not follow a final link.
bool setTimes(const std::u16string& path, const FileTimes& times);

bool createDirectory(const std::u16string& path);
// Creates every missing folder along `path`: at each separator the prefix
// up to it is created when it does not exist. A path ending with a
// separator gets its last folder too. A folder that cannot be made shows
// when something is created in it.
void makeDirectories(const std::u16string& path);
bool removeFile(const std::u16string& path);
// Removes an empty folder.
bool removeFolder(const std::u16string& path);
// Renames a file. With `replace`, whatever file or link has the new name is
// replaced (a read-only file too); without it, an existing name fails.
bool moveFile(const std::u16string& from, const std::u16string& to, bool replace);

struct FolderItem {
  std::u16string name;
  uint32_t attributes = 0;  // as getAttributes reports them
  PathKind kind = PathKind::Unreadable;
  int error = 0;  // why the item could not be queried
};
// Items of a folder in the order the system returns them, without "." and
// "..". False when the folder cannot be listed (to its end); `items` then
// holds what was read.
bool listFolder(const std::u16string& folder, std::vector<FolderItem>& items);

// An open folder. Whatever is made, opened, renamed or queried through it
// is found relative to the folder itself and not by its path: once opened,
// a Folder means that folder even when a folder on its way is replaced by a
// link, so nothing reached through it can land outside it. No call here
// follows a link or another reparse point among its children: a child that
// is one is reported as such (PathInfo::link) and never opened as a folder.
// Names are single names, never paths. Move-only; closes on destruction.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder at `path`, links on its way followed: the user named it.
  static Folder open(const std::u16string& path);

  bool valid() const;
  explicit operator bool() const { return valid(); }

  // The child folder `name`. Fails when it is missing, not a folder, or a
  // link (lastError() then says why; a link gives kLinkError).
  Folder openChild(const std::u16string& name) const;
  // Makes the folder `name` here; fails (isAlreadyExists) when the name is
  // taken by anything.
  bool makeChild(const std::u16string& name) const;
  // What `name` here is; a link is reported as a link, with `kind` what it
  // leads to as queryPath() says it.
  PathInfo query(const std::u16string& name) const;
  // Created here, for writing; fails when anything, a link included, has
  // that name already.
  File createFile(const std::u16string& name) const;
  // An existing file here, for reading; only a regular file, and a link
  // only when `followLink`.
  File openFile(const std::u16string& name, bool followLink) const;
  // Renames `from` to `to`, both here, replacing whatever file or link has
  // the name `to` (a read-only file too).
  bool rename(const std::u16string& from, const std::u16string& to) const;
  // Removes the file, link or empty folder `name` here (a read-only file
  // too).
  bool remove(const std::u16string& name) const;
  // Items here, as listFolder() gives them; links are never followed to
  // tell a kind (a link's kind is that of its target, as queryPath says).
  bool list(std::vector<FolderItem>& items) const;
  // Of this folder itself.
  bool getTimes(FileTimes& out) const;
  bool setTimes(const FileTimes& times) const;
  bool setAttributes(uint32_t attributes) const;
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// The error lastError() gives when a child that should be a folder is a
// link or another reparse point.
extern const int kLinkError;

// The longest full path this system can reach a file by; 0 when there is
// no such limit (POSIX: any depth is reached through Folder handles).
#ifdef _WIN32
constexpr size_t kMaxPathLength = 32767 - 4;  // a "\\?\" path, less its prefix
#else
constexpr size_t kMaxPathLength = 0;
#endif

// The folders from a root down to the folder in use, as a stack of names,
// each held open as a Folder while it is near the top. Going down one level
// and up one level each cost one open at most, whatever the depth. Handles
// are bounded: the last kHeldWindow levels stay open and every
// kHeldWindow-th level above them; a level let go is opened again from the
// nearest held one above it, by name, never through a link, when the walk
// comes back to it.
class FolderChain {
 public:
  static constexpr size_t kHeldWindow = 64;

  FolderChain() = default;
  explicit FolderChain(Folder root);
  bool valid() const { return !levels_.empty() && levels_[0].folder.valid(); }

  // Names below the root (0: the root itself).
  size_t depth() const { return levels_.empty() ? 0 : levels_.size() - 1; }
  const std::u16string& name(size_t level) const { return levels_[level].name; }

  // Goes into the child folder `name` of the top, making it first when
  // `make` and it is missing. False, with the chain unchanged, when it
  // cannot be had; `info` then says what stands there (a link, a file) and
  // `error` the system's reason. `made`, when given, tells whether this call
  // made the folder.
  bool enter(const std::u16string& name, bool make, PathInfo& info, int& error,
             bool* made = nullptr);
  // Back to the parent; the root stays.
  void leave();
  // The top folder, opened again when its handle was let go; null when that
  // fails (`error` says why), the chain then ends at the last level that
  // could be opened.
  const Folder* top(int& error);

 private:
  struct Level {
    std::u16string name;
    Folder folder;
  };
  std::vector<Level> levels_;
};

// This process's id, and whether the process of an id runs on this
// machine now (true when that cannot be told: only an id known to be free
// is reported as not running).
uint32_t processId();
bool processRunning(uint32_t id);

// Local wall-clock time, broken down as the package id needs it.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// Clock and tick count, injectable so a test can fix a package's id and
// seeds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual LocalTime localTime() = 0;
  virtual uint32_t tickCount() = 0;
};
// The system's clock; one instance for the process, stateless.
Clock& systemClock();

// Fixed answers for tests and reproducible builds.
class FixedClock : public Clock {
 public:
  FixedClock(LocalTime time, uint32_t ticks) : time_(time), ticks_(ticks) {}
  LocalTime localTime() override { return time_; }
  uint32_t tickCount() override { return ticks_; }

 private:
  LocalTime time_;
  uint32_t ticks_;
};

// UTF-8 <-> UTF-16; invalid sequences become U+FFFD.
std::u16string fromUtf8(const std::string& text);
std::string toUtf8(const std::u16string& text);
// True when `text` is well-formed UTF-8.
bool isValidUtf8(const std::string& text);

// A path or name as the system spells it <-> UTF-16, losslessly. POSIX
// names are bytes: those that are not UTF-8 travel as lone surrogates
// U+DC80..U+DCFF, one per byte, and turn back into the same bytes. On
// Windows the system's text is UTF-16 already; these are UTF-8 for the
// console's arguments.
std::u16string pathFromNative(const std::string& bytes);
std::string pathToNative(const std::u16string& path);

// Path helpers shared by the engine and the front ends.
std::u16string joinPath(const std::u16string& folder, const std::u16string& name);
// `folder` with the native separator appended unless it already ends with
// one; an empty text stays empty.
std::u16string withTrailingSeparator(std::u16string folder);
// Position just after the last separator, 0 when there is none.
size_t nameOffset(const std::u16string& path);

}  // namespace pixcrate::platform
