// Win32 implementation of the platform seam. Paths go to the wide API as
// they are (char16_t and wchar_t are both UTF-16 here).
#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace pixcrate::platform {

namespace {

const wchar_t* wide(const std::u16string& path) {
  return reinterpret_cast<const wchar_t*>(path.c_str());
}

FileTime fromFiletime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME toFiletime(FileTime t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

HANDLE toHandle(void* h) { return h ? static_cast<HANDLE>(h) : INVALID_HANDLE_VALUE; }

void* fromHandle(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

// Opens a file or a folder for its time stamps (folders need backup
// semantics to be opened at all).
HANDLE openForTimes(const std::u16string& path, DWORD access) {
  return CreateFileW(wide(path), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

File::~File() { close(); }

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = nullptr;
  }
  return *this;
}

int lastError() { return static_cast<int>(GetLastError()); }

std::u16string errorText(int error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string out;
  if (length != 0 && text) out.assign(reinterpret_cast<const char16_t*>(text), length);
  if (text) LocalFree(text);
  // The system's texts end with a full stop and a line break.
  while (!out.empty() && (out.back() == u'\n' || out.back() == u'\r' || out.back() == u' ' ||
                          out.back() == u'.')) {
    out.pop_back();
  }
  if (out.empty()) out = u"system error " + fromUtf8(std::to_string(error));
  return out;
}

bool isDiskFull(int error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

bool isAlreadyExists(int error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

File File::open(const std::u16string& path, bool write, unsigned disposition) {
  File f;
  f.handle_ = fromHandle(CreateFileW(wide(path), write ? GENERIC_WRITE : GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
  if (f.handle_) f.path_ = path;
  return f;
}

File File::openRead(const std::u16string& path, bool anyKind) {
  (void)anyKind;
  return open(path, false, OPEN_EXISTING);
}

File File::createAlways(const std::u16string& path) { return open(path, true, CREATE_ALWAYS); }

// CREATE_NEW fails on any existing name, a link included.
File File::createNew(const std::u16string& path) { return open(path, true, CREATE_NEW); }

bool File::valid() const { return handle_ != nullptr; }

size_t File::read(void* buffer, size_t size) {
  if (!handle_) return 0;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(toHandle(handle_), out + done, chunk, &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

bool File::write(const void* buffer, size_t size) {
  if (!handle_) return false;
  const size_t allowed = allowedWriteSize(size);
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < allowed) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(allowed - done, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(toHandle(handle_), in + done, chunk, &put, nullptr) || put == 0) return false;
    done += put;
  }
  if (done < size) SetLastError(ERROR_DISK_FULL);  // a test's imitation of a full disk
  return done == size;
}

bool File::seek(uint64_t offset) {
  if (!handle_) return false;
  LARGE_INTEGER distance;
  distance.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(toHandle(handle_), distance, nullptr, FILE_BEGIN) != 0;
}

bool File::size(uint64_t& out) const {
  LARGE_INTEGER size;
  if (!handle_ || !GetFileSizeEx(toHandle(handle_), &size)) return false;
  out = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool File::getTimes(FileTimes& out) const {
  FILETIME c, a, w;
  if (!handle_ || !GetFileTime(toHandle(handle_), &c, &a, &w)) return false;
  out.creation = fromFiletime(c);
  out.lastAccess = fromFiletime(a);
  out.lastWrite = fromFiletime(w);
  return true;
}

bool File::setTimes(const FileTimes& times) {
  if (!handle_) return false;
  const FILETIME c = toFiletime(times.creation), a = toFiletime(times.lastAccess),
                 w = toFiletime(times.lastWrite);
  // A null time leaves that time alone: zero means the time is unknown.
  return SetFileTime(toHandle(handle_), times.creation ? &c : nullptr,
                     times.lastAccess ? &a : nullptr, times.lastWrite ? &w : nullptr) != 0;
}

void File::close() {
  const DWORD error = GetLastError();
  if (handle_) CloseHandle(toHandle(handle_));
  handle_ = nullptr;
  SetLastError(error);
}

uint32_t getAttributes(const std::u16string& path) { return GetFileAttributesW(wide(path)); }

namespace {
PathInfo infoFromAttributes(DWORD attributes, DWORD error) {
  PathInfo info;
  info.attributes = attributes;
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    info.error = static_cast<int>(error);
    return info;
  }
  info.link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    info.kind = PathKind::Folder;
  } else if (attributes & FILE_ATTRIBUTE_DEVICE) {
    info.kind = PathKind::Special;
  } else {
    info.kind = PathKind::File;
  }
  return info;
}
}  // namespace

PathInfo queryPath(const std::u16string& path) {
  const DWORD attributes = GetFileAttributesW(wide(path));
  return infoFromAttributes(attributes, GetLastError());
}

bool setAttributes(const std::u16string& path, uint32_t attributes) {
  return SetFileAttributesW(wide(path), attributes) != 0;
}

bool getTimes(const std::u16string& path, FileTimes& out) {
  const HANDLE h = openForTimes(path, GENERIC_READ);
  if (h == INVALID_HANDLE_VALUE) return false;
  FILETIME c, a, w;
  const bool ok = GetFileTime(h, &c, &a, &w) != 0;
  CloseHandle(h);
  if (!ok) return false;
  out.creation = fromFiletime(c);
  out.lastAccess = fromFiletime(a);
  out.lastWrite = fromFiletime(w);
  return true;
}

bool setTimes(const std::u16string& path, const FileTimes& times) {
  const HANDLE h = openForTimes(path, FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return false;
  const FILETIME c = toFiletime(times.creation), a = toFiletime(times.lastAccess),
                 w = toFiletime(times.lastWrite);
  const bool ok = SetFileTime(h, times.creation ? &c : nullptr, times.lastAccess ? &a : nullptr,
                              times.lastWrite ? &w : nullptr) != 0;
  const DWORD error = GetLastError();
  CloseHandle(h);
  SetLastError(error);
  return ok;
}

bool createDirectory(const std::u16string& path) {
  return CreateDirectoryW(wide(path), nullptr) != 0;
}

bool removeFile(const std::u16string& path) { return DeleteFileW(wide(path)) != 0; }

bool removeFolder(const std::u16string& path) { return RemoveDirectoryW(wide(path)) != 0; }

bool moveFile(const std::u16string& from, const std::u16string& to, bool replace) {
  if (!replace) return MoveFileExW(wide(from), wide(to), 0) != 0;
  // Windows refuses to replace a read-only file; the restore replaces it
  // all the same, so the bit goes first (and comes back if the move fails).
  const DWORD attributes = GetFileAttributesW(wide(to));
  const bool readOnly = attributes != INVALID_FILE_ATTRIBUTES &&
                        (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (readOnly) SetFileAttributesW(wide(to), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  const DWORD error = GetLastError();
  if (readOnly) SetFileAttributesW(wide(to), attributes);
  SetLastError(error);
  return false;
}

bool listFolder(const std::u16string& folder, std::vector<FolderItem>& items) {
  items.clear();
  std::u16string pattern = folder;
  if (pattern.empty() || !isSeparator(pattern.back())) pattern.push_back(u'\\');
  pattern += u"*";
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(wide(pattern), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  do {
    const std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
    if (name.empty() || name == u"." || name == u"..") continue;
    const PathInfo info = infoFromAttributes(data.dwFileAttributes, 0);
    items.push_back({name, data.dwFileAttributes, info.kind, 0});
  } while (FindNextFileW(find, &data));
  const DWORD error = GetLastError();
  FindClose(find);
  SetLastError(error);
  return error == ERROR_NO_MORE_FILES;
}

namespace {
class SystemClock : public Clock {
 public:
  LocalTime localTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  }
  uint32_t tickCount() override { return GetTickCount(); }
};
}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace pixcrate::platform
