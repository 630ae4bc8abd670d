/*
 * Runs a program with CreateProcessW with its standard handles opened on files in the scratch
 * directory, waits for it, and reads the output back with carriage returns removed. The command
 * line is built from quoted wide-string arguments. The program path is rewritten so that a path
 * from the build machine works under Wine. The extra environment variables exist in this process
 * only while the child is being created, and the child inherits them from there.
 */
#include <windows.h>

#include <fstream>
#include <iterator>

#include "cli/run_process.h"
#include "platform/platform.h"

namespace pixcrate::testing {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  for (const char c : text) {
    // Dropping every '\r' turns "a\r\nb" into "a\nb"; a lone carriage return is removed too.
    if (c != '\r') out.push_back(c);
  }
  return out;
}

// Quoting that CommandLineToArgvW and the C runtime read back unchanged.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument must become "" or it would vanish from the parsed argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    // Backslashes are counted, not copied, because their meaning depends on what follows: before a
    // quote they escape it, elsewhere they are literal.
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Trace: a\"b has one backslash before the quote, so three backslashes and the quote are
    // written, giving "a\\\"b", which parses back to a\"b.
    if (c == L'"')
      out.append(backslashes * 2 + 1, L'\\');
    else
      out.append(backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring wide(const std::string& utf8) {
  // fromUtf8 yields UTF-16 code units, which copy unchanged into wstring because wchar_t is 16
  // bits on Windows.
  const std::u16string text = platform::fromUtf8(utf8);
  return std::wstring(text.begin(), text.end());
}

// The build hands over the program's path as the build machine sees it; a
// Windows run under Wine reaches that file system through drive Z:.
std::wstring programPath(const std::string& program) {
  std::wstring path = wide(program);
  // For example /home/build/tool becomes Z:\home\build\tool.
  if (!path.empty() && path[0] == L'/') path = L"Z:" + path;
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

HANDLE inheritable(const std::filesystem::path& p, DWORD access, DWORD disposition) {
  // bInheritHandle TRUE, together with inheritance enabled in CreateProcessW, lets the child
  // receive these handles as its standard streams.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(p.wstring().c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::filesystem::path& scratch) {
  const auto inPath = scratch / "stdin.txt";
  const auto outPath = scratch / "stdout.txt";
  const auto errPath = scratch / "stderr.txt";
  std::ofstream(inPath, std::ios::binary) << stdinText;

  ProcessResult result;
  const HANDLE in = inheritable(inPath, GENERIC_READ, OPEN_EXISTING);
  const HANDLE out = inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  const HANDLE err = inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);

  const std::wstring exe = programPath(program);
  // The quoted executable path also becomes the first token, because the child reads its argv[0]
  // from this command line.
  std::wstring commandLine = quoted(exe);
  for (const std::string& a : args) commandLine += L" " + quoted(wide(a));

  // The child inherits this process's environment; the extra variables are
  // set around the start and taken back afterwards.
  for (const auto& [name, value] : environment) {
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  // A null environment block gives the child a copy of this process's current environment,
  // including the variables just set.
  const BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  for (const auto& [name, value] : environment) {
    SetEnvironmentVariableW(wide(name).c_str(), nullptr);
  }
  // The parent closes its copies even if the start failed; the child keeps its own inherited
  // handles.
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) return result;
  // Waits without a timeout, so a child that never ends blocks the caller.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // The DWORD is cast to int, so a crash status such as 0xC0000005 comes out negative.
  result.exitCode = static_cast<int>(code);
  result.out = slurp(outPath);
  result.err = slurp(errPath);
  return result;
}

}  // namespace pixcrate::testing
