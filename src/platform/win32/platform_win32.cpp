// Win32 implementation of the platform seam. Paths go to the wide API as
// they are (char16_t and wchar_t are both UTF-16 here).
#include <windows.h>
#include <winternl.h>
#include <winioctl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace pixcrate::platform {

namespace {

// Paths are passed to the wide API without conversion, because char16_t and wchar_t are both
// 16-bit UTF-16 units here; the pointer is only valid while `path` lives and is unchanged.
const wchar_t* wide(const std::u16string& path) {
  return reinterpret_cast<const wchar_t*>(path.c_str());
}

// Joins the two 32-bit halves into one 64-bit count, for example high 1 and low 5 give 4294967301;
// toFiletime below splits it back the same way.
FileTime fromFiletime(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME toFiletime(FileTime t) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(t & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(t >> 32);
  return ft;
}

// The class types keep a null pointer for "no handle", while CreateFileW reports failure as
// INVALID_HANDLE_VALUE; these two helpers translate between the conventions, so valid() only has
// to test for null.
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

// The source's handle is nulled so that only one object closes it in its destructor.
File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = nullptr;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle already held is closed before it is overwritten, so it is not leaked.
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
  // FormatMessageW allocates the text itself, which is why it is given the address of `text` and
  // why LocalFree releases it afterwards.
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
  // When the system has no text, or only punctuation and line breaks, a number is reported
  // instead, for example "system error 5".
  if (out.empty()) out = u"system error " + fromUtf8(std::to_string(error));
  return out;
}

bool isDiskFull(int error) { return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL; }

bool isAlreadyExists(int error) {
  return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
}

File File::open(const std::u16string& path, bool write, unsigned disposition) {
  File f;
  // Other processes may read but not write while the file is open; `disposition` is passed
  // straight through as a CreateFileW creation mode.
  f.handle_ = fromHandle(CreateFileW(wide(path), write ? GENERIC_WRITE : GENERIC_READ,
                                     FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                     nullptr));
  // The path is kept only when the open succeeded.
  if (f.handle_) f.path_ = path;
  return f;
}

File File::openRead(const std::u16string& path, bool anyKind) {
  (void)anyKind;
  return open(path, false, OPEN_EXISTING);
}

File File::createAlways(const std::u16string& path) { return open(path, true, CREATE_ALWAYS); }

// CREATE_NEW fails on any existing name, a link included.
File File::createNew(const std::u16string& path, bool /*ownerOnly*/) {
  return open(path, true, CREATE_NEW);
}

File File::createScratch(const std::u16string& path) {
  File f;
  // No sharing at all and delete-on-close: the file disappears when its handle is closed, and it
  // is created only when the name is free.
  f.handle_ = fromHandle(CreateFileW(wide(path), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                                     CREATE_NEW,
                                     FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  return f;
}

bool File::valid() const { return handle_ != nullptr; }

size_t File::read(void* buffer, size_t size) {
  if (!handle_) return 0;
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < size) {
    // ReadFile takes a DWORD count, so large reads go in pieces of at most 1 GiB (1073741824
    // bytes); a 3 GiB request takes three calls.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 30));
    DWORD got = 0;
    // A zero-byte read means end of file, so a short file returns fewer bytes than asked rather
    // than failing.
    if (!ReadFile(toHandle(handle_), out + done, chunk, &got, nullptr) || got == 0) break;
    done += got;
  }
  return done;
}

bool File::write(const void* buffer, size_t size) {
  if (!handle_) return false;
  // Only allowedWriteSize(size) bytes are written; the result is true only when that covered all
  // `size` bytes.
  const size_t allowed = allowedWriteSize(size);
  const auto* in = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < allowed) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(allowed - done, 1u << 30));
    DWORD put = 0;
    // A call that writes nothing ends the write as a failure instead of looping forever.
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
  // The offset is always measured from the start of the file.
  return SetFilePointerEx(toHandle(handle_), distance, nullptr, FILE_BEGIN) != 0;
}

bool File::setSize(uint64_t size) {
  if (!handle_) return false;
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  // The end of file is set through the handle, so the file may grow or shrink to exactly `size`
  // bytes.
  return SetFileInformationByHandle(toHandle(handle_), FileEndOfFileInfo, &end, sizeof end) != 0;
}

bool File::allowHoles() {
  if (!handle_) return false;
  FILE_SET_SPARSE_BUFFER sparse{};
  sparse.SetSparse = TRUE;
  DWORD returned = 0;
  // Marks the file sparse, so ranges never written need not take disk space.
  return DeviceIoControl(toHandle(handle_), FSCTL_SET_SPARSE, &sparse, sizeof sparse, nullptr, 0,
                         &returned, nullptr) != 0;
}

uint32_t processId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool processRunning(uint32_t id) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  // A failed open still counts as running unless the error is ERROR_INVALID_PARAMETER, which
  // OpenProcess gives for an id with no process; access denied, for instance, means the process
  // exists.
  if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
  // A zero wait returns WAIT_TIMEOUT only while the process has not yet ended.
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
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

namespace {
// Attributes and no times (zero leaves a time alone), on an open handle.
bool setHandleAttributes(HANDLE handle, uint32_t attributes) {
  // FILE_BASIC_INFO is zeroed, so all four times are zero and are left unchanged; only the
  // attributes are set.
  FILE_BASIC_INFO info{};
  info.FileAttributes = attributes;
  return SetFileInformationByHandle(handle, FileBasicInfo, &info, sizeof info) != 0;
}
}  // namespace

bool File::setAttributes(uint32_t attributes) {
  return handle_ && setHandleAttributes(toHandle(handle_), attributes);
}

void File::close() {
  // The last error is saved and restored around CloseHandle, so a caller that closes after a
  // failure still reads the failure's own code.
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
  // The error code is recorded only on failure; the kind and link fields keep their defaults then.
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    info.error = static_cast<int>(error);
    return info;
  }
  // Any reparse point counts as a link, whether it is a symbolic link, junction or mount point.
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
  // GetLastError is read straight after the attributes call, before anything else can change it.
  return infoFromAttributes(attributes, GetLastError());
}

bool setAttributes(const std::u16string& path, uint32_t attributes) {
  return SetFileAttributesW(wide(path), attributes) != 0;
}

bool getTimes(const std::u16string& path, FileTimes& out) {
  // openForTimes uses backup semantics, so this works on folders as well as files.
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
  // The error of SetFileTime is kept across CloseHandle for the caller.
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
  // Folders are left alone; only a read-only file blocks the replace.
  if (readOnly) SetFileAttributesW(wide(to), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (MoveFileExW(wide(from), wide(to), MOVEFILE_REPLACE_EXISTING) != 0) return true;
  const DWORD error = GetLastError();
  // On failure the original attributes are put back and the move's error is restored after them.
  if (readOnly) SetFileAttributesW(wide(to), attributes);
  SetLastError(error);
  return false;
}

bool listFolder(const std::u16string& folder, std::vector<FolderItem>& items) {
  items.clear();
  std::u16string pattern = folder;
  // A separator is appended only when missing, so "C:\\pics" and "C:\\pics\\" both become
  // "C:\\pics\\*"; an empty folder gives "\\*".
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
  // The loop also stops on other errors; only ERROR_NO_MORE_FILES means the whole folder was read,
  // so only that returns true.
  return error == ERROR_NO_MORE_FILES;
}

// ---- Folder --------------------------------------------------------------------
//
// Children are opened by NtCreateFile relative to the folder's handle (the
// root directory of their object attributes), never by a full path, and
// always with FILE_OPEN_REPARSE_POINT, so a symbolic link, junction or mount
// point is opened as itself and never followed. Folders are held without
// FILE_SHARE_DELETE, so a held folder cannot be renamed, moved or deleted
// while it is held.

// ERROR_STOPPED_ON_SYMLINK, which not every set of headers names.
const int kLinkError = 681;

namespace {

// kShareAll lets others delete or rename while the handle is open; kShareFolder leaves out
// FILE_SHARE_DELETE, which is what pins a held folder in place.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ULONG kShareFolder = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// Renames and dispositions as the system's headers number them.
constexpr FILE_INFORMATION_CLASS kFileRenameInformation = static_cast<FILE_INFORMATION_CLASS>(10);
constexpr FILE_INFORMATION_CLASS kFileDispositionInformation =
    static_cast<FILE_INFORMATION_CLASS>(13);

// NT status codes are turned into Win32 errors, so callers read every failure of this file through
// lastError.
void setStatus(NTSTATUS status) { SetLastError(RtlNtStatusToDosError(status)); }

// `name` in the folder `root`, a single name; a link is opened as itself
// unless `followLink`. Null with the last error set when it fails.
HANDLE openRelative(HANDLE root, const std::u16string& name, ACCESS_MASK access, ULONG share,
                    ULONG disposition, ULONG options, bool followLink = false) {
  // UNICODE_STRING stores its length in bytes as a USHORT: 32767 characters are 65534 bytes and
  // fit, while 32768 would be 65536 and wrap to zero.
  if (name.empty() || name.size() > 32767) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(reinterpret_cast<const wchar_t*>(name.c_str()));
  // Length counts bytes, not characters, and no terminating null is needed.
  text.Length = static_cast<USHORT>(name.size() * 2);
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES attributes;
  // With `root` as the root directory, `name` is looked up inside that folder's handle only, and
  // without regard to case.
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // SYNCHRONIZE is always added because FILE_SYNCHRONOUS_IO_NONALERT needs it for synchronous I/O
  // on the handle.
  const NTSTATUS status = NtCreateFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition,
      options | FILE_SYNCHRONOUS_IO_NONALERT | (followLink ? 0 : FILE_OPEN_REPARSE_POINT), nullptr,
      0);
  // Negative NTSTATUS values are errors; warnings and informational codes are positive and count
  // as success.
  if (status < 0) {
    setStatus(status);
    return nullptr;
  }
  return handle;
}

DWORD handleAttributes(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info;
  return GetFileInformationByHandle(handle, &info) ? info.dwFileAttributes
                                                   : INVALID_FILE_ATTRIBUTES;
}

void closeKeepingError(HANDLE handle) {
  // Keeps the last error across the close, as File::close does.
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
}

// A folder handle, asked first with the right to set its times and
// attributes and without it where that is refused (a folder one may only
// read, on a pack).
HANDLE openFolderChild(HANDLE root, const std::u16string& name) {
  HANDLE h = openRelative(root, name, kFolderAccess | FILE_WRITE_ATTRIBUTES, kShareFolder,
                          FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
  // Only an access refusal is retried; any other error, such as a missing name, is returned as it
  // is.
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) {
    h = openRelative(root, name, kFolderAccess, kShareFolder, FILE_OPEN,
                     FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
  }
  return h;
}

// Clears a read-only bit, which stops a replace or a delete; the bits it
// had, or INVALID_FILE_ATTRIBUTES when there was nothing to clear.
DWORD clearReadOnly(HANDLE handle) {
  const DWORD attributes = handleAttributes(handle);
  // Folders and files without the bit are left untouched and report INVALID_FILE_ATTRIBUTES, so a
  // caller restores nothing.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return INVALID_FILE_ATTRIBUTES;
  }
  const DWORD rest = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // Zero in FileAttributes leaves attributes unchanged, so a file whose only bit was read-only
  // gets FILE_ATTRIBUTE_NORMAL instead; for example 0x21 becomes 0x20, but 0x01 becomes NORMAL.
  setHandleAttributes(handle, rest != 0 ? rest : FILE_ATTRIBUTE_NORMAL);
  return attributes;
}

}  // namespace

Folder::~Folder() { close(); }

Folder::Folder(Folder&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

void Folder::close() {
  // The handle is closed keeping the last error, and nulled so a second close does nothing.
  if (handle_) closeKeepingError(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

bool Folder::valid() const { return handle_ != nullptr; }

Folder Folder::open(const std::u16string& path) {
  Folder f;
  // Opened by full path with CreateFileW, first with the right to set times and attributes and
  // then without it; backup semantics is needed to open a folder at all.
  HANDLE h = CreateFileW(wide(path), kFolderAccess | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
                         kShareFolder, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileW(wide(path), kFolderAccess | SYNCHRONIZE, kShareFolder, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return f;
  const DWORD attributes = handleAttributes(h);
  // A handle that turns out not to be a folder is closed and reported as ERROR_DIRECTORY.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    SetLastError(ERROR_DIRECTORY);
    return f;
  }
  f.handle_ = h;
  return f;
}

Folder Folder::openChild(const std::u16string& name) const {
  Folder f;
  HANDLE h = openFolderChild(static_cast<HANDLE>(handle_), name);
  if (!h) {
    // A link to a file, opened as a folder, says only that it is not one.
    const DWORD error = GetLastError();
    // The name is queried only to choose the error; the folder open's own error is kept unless the
    // name is a link.
    const PathInfo info = query(name);
    SetLastError(info.link ? static_cast<DWORD>(kLinkError) : error);
    return f;
  }
  const DWORD attributes = handleAttributes(h);
  // A junction or directory link opens as a folder itself because reparse points are not followed,
  // so it is rejected here by its attribute and never held as a folder.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    SetLastError(attributes == INVALID_FILE_ATTRIBUTES ? ERROR_ACCESS_DENIED
                                                       : static_cast<DWORD>(kLinkError));
    return f;
  }
  f.handle_ = h;
  return f;
}

bool Folder::makeChild(const std::u16string& name) const {
  // FILE_CREATE fails when the name already exists; the new folder's handle is not kept.
  HANDLE h = openRelative(static_cast<HANDLE>(handle_), name, FILE_LIST_DIRECTORY, kShareFolder,
                          FILE_CREATE, FILE_DIRECTORY_FILE | FILE_OPEN_FOR_BACKUP_INTENT);
  if (!h) return false;
  CloseHandle(h);
  return true;
}

PathInfo Folder::query(const std::u16string& name) const {
  // No directory or non-directory option is given, so the name may be either; full sharing lets
  // the query succeed while others hold the item.
  HANDLE h = openRelative(static_cast<HANDLE>(handle_), name, FILE_READ_ATTRIBUTES, kShareAll,
                          FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT);
  if (!h) return infoFromAttributes(INVALID_FILE_ATTRIBUTES, GetLastError());
  const DWORD attributes = handleAttributes(h);
  // The error is captured before CloseHandle, so a failed attribute read keeps its own code.
  const DWORD error = GetLastError();
  CloseHandle(h);
  return infoFromAttributes(attributes, error);
}

File Folder::createFile(const std::u16string& name) const {
  File f;
  // FILE_CREATE fails on any existing name, and with FILE_NON_DIRECTORY_FILE the result is always
  // a file.
  f.handle_ = openRelative(static_cast<HANDLE>(handle_), name, GENERIC_WRITE, FILE_SHARE_READ,
                           FILE_CREATE, FILE_NON_DIRECTORY_FILE);
  return f;
}

File Folder::openFile(const std::u16string& name, bool followLink) const {
  File f;
  // Reparse points are opened as themselves unless `followLink` is set.
  f.handle_ = openRelative(static_cast<HANDLE>(handle_), name, GENERIC_READ, FILE_SHARE_READ,
                           FILE_OPEN, FILE_NON_DIRECTORY_FILE, followLink);
  return f;
}

bool Folder::rename(const std::u16string& from, const std::u16string& to) const {
  const HANDLE root = static_cast<HANDLE>(handle_);
  // DELETE access on the source is what a rename by handle requires; folders cannot be renamed
  // here.
  HANDLE source =
      openRelative(root, from, DELETE, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!source) return false;
  // Windows refuses to replace a read-only file; the restore replaces it
  // all the same, so the bit goes first (and comes back if the move fails).
  DWORD targetAttributes = INVALID_FILE_ATTRIBUTES;
  if (HANDLE target = openRelative(root, to, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                   kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE)) {
    // A read-only target would block ReplaceIfExists, so its bit is cleared and the old attributes
    // are kept for the restore.
    targetAttributes = clearReadOnly(target);
    CloseHandle(target);
  }
  // The name follows the structure in the same buffer; for "a.jpg" FileNameLength is 10 bytes.
  // With RootDirectory set, `to` is taken inside this same folder.
  std::vector<uint8_t> buffer(sizeof(FILE_RENAME_INFORMATION) + to.size() * 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = root;
  info->FileNameLength = static_cast<ULONG>(to.size() * 2);
  std::memcpy(info->FileName, to.data(), to.size() * 2);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(source, &io, info,
                                               static_cast<ULONG>(buffer.size()),
                                               kFileRenameInformation);
  CloseHandle(source);
  if (status >= 0) return true;
  // The read-only bit is put back only when it was cleared and the rename failed; setStatus comes
  // last so these calls cannot overwrite the rename's error.
  if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
    if (HANDLE target = openRelative(root, to, FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN,
                                     FILE_NON_DIRECTORY_FILE)) {
      setHandleAttributes(target, targetAttributes);
      CloseHandle(target);
    }
  }
  setStatus(status);
  return false;
}

bool Folder::remove(const std::u16string& name) const {
  HANDLE h = openRelative(static_cast<HANDLE>(handle_), name,
                          DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                          FILE_OPEN, FILE_OPEN_FOR_BACKUP_INTENT);
  if (!h) return false;
  // Deletion is refused for a read-only file, so the bit is cleared first; its return value is not
  // needed because the item is going away.
  clearReadOnly(h);
  // A single BOOLEAN matches the layout the disposition class expects; the item is removed once
  // its last handle closes.
  struct {
    BOOLEAN deleteFile;
  } disposition{TRUE};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(h, &io, &disposition, sizeof disposition, kFileDispositionInformation);
  CloseHandle(h);
  if (status < 0) {
    setStatus(status);
    return false;
  }
  return true;
}

bool Folder::list(std::vector<FolderItem>& items) const {
  items.clear();
  if (!handle_) return false;
  std::vector<uint8_t> buffer(64 * 1024);
  // The first call uses the restart class so listing always begins at the first entry, even when
  // this handle was listed before; later calls continue where the previous one stopped.
  FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(static_cast<HANDLE>(handle_), kind, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
      // Running out of entries ends the listing with success; any other error returns false with a
      // partial list.
      return GetLastError() == ERROR_NO_MORE_FILES;
    }
    kind = FileIdBothDirectoryInfo;
    for (size_t at = 0;;) {
      // Entries in the 64 KiB buffer are chained by NextEntryOffset, and a zero offset marks the
      // last one in this batch.
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer.data() + at);
      const std::u16string name(reinterpret_cast<const char16_t*>(entry->FileName),
                                entry->FileNameLength / 2);
      if (!name.empty() && name != u"." && name != u"..") {
        const PathInfo info = infoFromAttributes(entry->FileAttributes, 0);
        items.push_back({name, entry->FileAttributes, info.kind, 0});
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

bool Folder::getTimes(FileTimes& out) const {
  FILETIME c, a, w;
  if (!handle_ || !GetFileTime(static_cast<HANDLE>(handle_), &c, &a, &w)) return false;
  out.creation = fromFiletime(c);
  out.lastAccess = fromFiletime(a);
  out.lastWrite = fromFiletime(w);
  return true;
}

bool Folder::setTimes(const FileTimes& times) const {
  if (!handle_) return false;
  const FILETIME c = toFiletime(times.creation), a = toFiletime(times.lastAccess),
                 w = toFiletime(times.lastWrite);
  // As with files, a zero time leaves that time as it is.
  return SetFileTime(static_cast<HANDLE>(handle_), times.creation ? &c : nullptr,
                     times.lastAccess ? &a : nullptr, times.lastWrite ? &w : nullptr) != 0;
}

bool Folder::setAttributes(uint32_t attributes) const {
  return handle_ && setHandleAttributes(static_cast<HANDLE>(handle_), attributes);
}

namespace {
class SystemClock : public Clock {
 public:
  LocalTime localTime() override {
    SYSTEMTIME st;
    GetLocalTime(&st);
    return {st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
  }
  // GetTickCount counts milliseconds since the system started, and wraps to zero after about 49.7
  // days.
  uint32_t tickCount() override { return GetTickCount(); }
};
}  // namespace

Clock& systemClock() {
  // One clock for the process, made on the first call; C++ guarantees this initialisation runs
  // only once even across threads.
  static SystemClock clock;
  return clock;
}

}  // namespace pixcrate::platform
