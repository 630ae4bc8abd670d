/*
 * Starts child programs with fork and execv, wires their standard streams to files in a scratch
 * directory, and reads back the exit code and both output files once the child ends. runProcess
 * writes the input text to a file, forks and waits at once. startProcess leaves the child running
 * with input from /dev/null, and waitProcess reaps it later. Both use execChild for the child's
 * side and the same stdout.txt and stderr.txt names inside the scratch directory.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "cli/run_process.h"

namespace pixcrate::testing {

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string, because
// the failed stream yields no characters.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

namespace {

// In the forked child: standard streams from and to the files, the
// environment and user asked for, then the program. Never returns.
[[noreturn]] void execChild(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& inPath,
                            const std::filesystem::path& outPath,
                            const std::filesystem::path& errPath,
                            const std::vector<std::pair<std::string, std::string>>& environment,
                            int runAsUser) {
  const int in = open(inPath.c_str(), O_RDONLY);
  const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A stream file that cannot be opened exits with 127, the same code as a failed execv.
  if (in < 0 || out < 0 || err < 0) _exit(127);
  // Descriptors 0, 1 and 2 are replaced before exec, so the program inherits the files as its
  // standard streams.
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  // The third argument 1 makes each extra variable overwrite any inherited value of the same name,
  // and execv passes this modified environment on.
  for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
  // Supplementary groups are dropped and the group is set before the user, because after setuid a
  // non-root process can no longer change its group; any failure exits with 126.
  if (runAsUser >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(runAsUser)) != 0 ||
                         setuid(static_cast<uid_t>(runAsUser)) != 0)) {
    _exit(126);
  }
  // execv wants a null-terminated array of char pointers with the program path as argv[0], e.g.
  // "/bin/echo" with {"hi"} gives {"/bin/echo", "hi", nullptr}.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // execv does not search PATH, so program must be a path to the file.
  execv(program.c_str(), argv.data());
  _exit(127);
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::filesystem::path& scratch) {
  const auto inPath = scratch / "stdin.txt";
  std::ofstream(inPath, std::ios::binary) << stdinText;
  RunningProcess process;
  process.outPath = scratch / "stdout.txt";
  process.errPath = scratch / "stderr.txt";
  process.pid = fork();
  // A failed fork returns the default result: exitCode -1 and empty output.
  if (process.pid < 0) return {};
  if (process.pid == 0) {
    execChild(program, args, inPath, process.outPath, process.errPath, environment, -1);
  }
  return waitProcess(process);
}

RunningProcess startProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& scratch, int runAsUser) {
  RunningProcess process;
  process.outPath = scratch / "stdout.txt";
  process.errPath = scratch / "stderr.txt";
  process.pid = fork();
  if (process.pid == 0) {
    // The parent returns without waiting, so the caller must call waitProcess to reap the child.
    execChild(program, args, "/dev/null", process.outPath, process.errPath, {}, runAsUser);
  }
  return process;
}

ProcessResult waitProcess(const RunningProcess& process) {
  ProcessResult result;
  int status = 0;
  // If waitpid fails, exitCode stays -1 and the output files are not read.
  if (process.pid < 0 || waitpid(process.pid, &status, 0) != process.pid) return result;
  // A child killed by a signal reports 128 plus the signal number, as shells do; SIGKILL (9) gives
  // 137.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = slurp(process.outPath);
  result.err = slurp(process.errPath);
  return result;
}

}  // namespace pixcrate::testing
