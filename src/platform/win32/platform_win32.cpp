// Win32 implementation of the platform seam. Paths go to the wide API as
// they are (char16_t and wchar_t are both UTF-16 here).
#include <windows.h>

#include <algorithm>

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

File File::openRead(const std::u16string& path) {
  File f;
  f.handle_ = fromHandle(CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.handle_) f.path_ = path;
  return f;
}

File File::createAlways(const std::u16string& path) {
  File f;
  f.handle_ = fromHandle(CreateFileW(wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (f.handle_) f.path_ = path;
  return f;
}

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
  return SetFileTime(toHandle(handle_), &c, &a, &w) != 0;
}

void File::close() {
  if (handle_) CloseHandle(toHandle(handle_));
  handle_ = nullptr;
}

uint32_t getAttributes(const std::u16string& path) { return GetFileAttributesW(wide(path)); }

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
  const bool ok = SetFileTime(h, &c, &a, &w) != 0;
  CloseHandle(h);
  return ok;
}

bool createDirectory(const std::u16string& path) {
  return CreateDirectoryW(wide(path), nullptr) != 0;
}

bool removeFile(const std::u16string& path) { return DeleteFileW(wide(path)) != 0; }

std::vector<FolderItem> listFolder(const std::u16string& folder) {
  std::vector<FolderItem> items;
  std::u16string pattern = folder;
  if (pattern.empty() || !isSeparator(pattern.back())) pattern.push_back(u'\\');
  pattern += u"*";
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(wide(pattern), &data);
  if (find == INVALID_HANDLE_VALUE) return items;
  do {
    const std::u16string name(reinterpret_cast<const char16_t*>(data.cFileName));
    if (name.empty() || name == u"." || name == u"..") continue;
    items.push_back({name, data.dwFileAttributes});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return items;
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
