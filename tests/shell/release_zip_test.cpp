// The release zip as a user meets it: unpacked (by the release_zip_unpack
// test) into a folder whose path holds spaces and Japanese characters, its
// files all there, pixcrate.exe starting from there and closing cleanly,
// and pxc.exe answering --version.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "desktop_process.h"
#include "shell/scoped_win.h"

namespace pixcrate::testing {
namespace {

// Passes the build-time PIXCRATE_RELEASE_FOLDER through wineViewOf and is called afresh at each
// use, so every test reads the same unpacked folder.
std::filesystem::path releaseFolder() {
  return std::filesystem::path(wineViewOf(PIXCRATE_RELEASE_FOLDER));
}

// Binary mode keeps each "\r\n" pair as two bytes, which the line-end checks below depend on. A
// file that cannot be opened gives an empty string, so the find that follows fails instead of the
// test crashing.
std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(ReleaseZipTest, UnpacksIntoAFolderWithSpacesAndJapanese) {
  const std::wstring folder = releaseFolder().wstring();
  // The path checks come first: the rest of the file only proves anything if the folder really has
  // both kinds of character.
  EXPECT_NE(folder.find(L' '), std::wstring::npos) << "the folder's path must hold a space";
  EXPECT_NE(folder.find(L"リリース"), std::wstring::npos) << "the folder's path must hold Japanese";

  std::set<std::wstring> names;
  // Only the top level is listed. A stray subfolder shows up as one extra name and fails the set
  // comparison.
  for (const auto& entry : std::filesystem::directory_iterator(releaseFolder())) {
    names.insert(entry.path().filename().wstring());
  }
  const std::set<std::wstring> expected = {L"pixcrate.exe", L"pxc.exe",
                                           L"manual.mht",   L"manualj.mht",
                                           L"readme.txt",   L"licence.txt",
                                           L"licence-libpng.txt", L"licence-zlib.txt",
                                           L"licence-isa-l.txt", L"licence-libsodium.txt"};
  // Set equality ignores order but is exact: a missing file and an extra file both fail.
  EXPECT_EQ(names, expected);

  // Each licence is recognised by one phrase found anywhere in its bytes, not by its whole text.
  EXPECT_NE(contentOf(releaseFolder() / "licence-libpng.txt").find("PNG Reference Library"),
            std::string::npos);
  EXPECT_NE(contentOf(releaseFolder() / "licence-zlib.txt").find("Jean-loup Gailly and Mark Adler"),
            std::string::npos);
  EXPECT_NE(contentOf(releaseFolder() / "licence.txt").find("MIT License"), std::string::npos);
  EXPECT_NE(contentOf(releaseFolder() / "licence-isa-l.txt").find("Redistribution and use"),
            std::string::npos);
  EXPECT_NE(contentOf(releaseFolder() / "licence-libsodium.txt").find("ISC License"),
            std::string::npos);
  const std::string readme = contentOf(releaseFolder() / "readme.txt");
  EXPECT_NE(readme.find("manual.mht"), std::string::npos);
  // A "\r\n" shows the readme was converted to Windows line ends. No "\r\r" rules out a second
  // conversion, which would turn each "\r\n" into "\r\r\n".
  EXPECT_NE(readme.find("\r\n"), std::string::npos) << "text files have Windows line ends";
  EXPECT_EQ(readme.find("\r\r"), std::string::npos);
}

TEST(ReleaseZipTest, PixcrateStartsFromTheUnpackedFolderAndClosesCleanly) {
  const std::filesystem::path exe = releaseFolder() / "pixcrate.exe";
  ASSERT_TRUE(std::filesystem::exists(exe));
  DesktopProcess process;
  // start returns a Win32 error code, so ERROR_SUCCESS (0) means the process is running. The cast
  // keeps both sides DWORD.
  ASSERT_EQ(process.start(releaseFolder(), L"", exe.wstring()), static_cast<DWORD>(ERROR_SUCCESS))
      << "cannot start the unpacked pixcrate.exe";
  const HWND hwnd = process.waitForMainWindow();
  ASSERT_NE(hwnd, nullptr) << "no visible PIXCRATE window appeared";
  EXPECT_EQ(classNameOf(hwnd), L"PIXCRATE");
  // WM_CLOSE is posted as a user's close would be, and the exit code must then be 0.
  PostMessageW(hwnd, WM_CLOSE, 0, 0);
  // Preset to 0xFFFFFFFF so an exit code that is never written cannot pass as 0.
  DWORD exitCode = 0xFFFFFFFF;
  ASSERT_TRUE(process.waitForExit(exitCode)) << "pixcrate.exe did not end";
  EXPECT_EQ(exitCode, 0u);
}

TEST(ReleaseZipTest, PxcPrintsItsVersion) {
  const std::filesystem::path exe = releaseFolder() / "pxc.exe";
  ASSERT_TRUE(std::filesystem::exists(exe));

  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inherit, 0));
  shell::ScopedHandle reader(readEnd);
  shell::ScopedHandle writer(writeEnd);
  // Only the write end is inheritable, so the child gets that end alone, as its stdout and stderr.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  // The exe path is quoted because the folder holds spaces; unquoted, the child's command line
  // would split at the first space.
  std::wstring commandLine = L"\"" + exe.wstring() + L"\" --version";
  const std::wstring folder = releaseFolder().wstring();
  PROCESS_INFORMATION info = {};
  ASSERT_TRUE(CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                             nullptr, folder.c_str(), &startup, &info))
      << "cannot start the unpacked pxc.exe: error " << GetLastError();
  shell::ScopedHandle process(info.hProcess);
  shell::ScopedHandle thread(info.hThread);
  writer.reset();  // the child holds the only write end now

  std::string output;
  char buffer[256];
  DWORD got = 0;
  // The loop reads until ReadFile fails or returns 0 bytes. That happens once the child has ended
  // and the last write end is closed, which is why writer was reset first.
  while (ReadFile(readEnd, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    output.append(buffer, got);
  }
  ASSERT_EQ(WaitForSingleObject(process.get(), kExitTimeoutMs), WAIT_OBJECT_0);
  DWORD exitCode = 0xFFFFFFFF;
  GetExitCodeProcess(process.get(), &exitCode);
  EXPECT_EQ(exitCode, 0u);
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  EXPECT_EQ(output, std::string("pxc ") + PIXCRATE_VERSION);
}

}  // namespace
}  // namespace pixcrate::testing
