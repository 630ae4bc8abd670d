// Runs a program with arguments, standard input text and extra
// environment variables, and captures its exit code and output. The output
// goes through files rather than pipes, so a chatty child can never block.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace pixcrate::testing {

struct ProcessResult {
  int exitCode = -1;
  std::string out;  // line ends normalised to "\n"
  std::string err;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& stdinText,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         const std::filesystem::path& scratch);

#ifndef _WIN32
// A child started and left running, so that a test can signal it.
struct RunningProcess {
  int pid = -1;
  std::filesystem::path outPath, errPath;
};
// `runAsUser` >= 0: the child takes that user and group id first (only
// root may; a test that needs a second user runs this way as root).
RunningProcess startProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::filesystem::path& scratch, int runAsUser = -1);
ProcessResult waitProcess(const RunningProcess& process);
#endif

}  // namespace pixcrate::testing
