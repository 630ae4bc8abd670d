// The work folder of a fuzz target: one per process, since several fuzzing
// jobs may run at once, emptied before and after every input and removed at
// exit.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace pixcrate::fuzz {

class WorkDir {
 public:
  explicit WorkDir(const char* targetName) {
    std::error_code error;
    path_ = std::filesystem::temp_directory_path(error) /
            (std::string("pixcrate-") + targetName + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(path_, error);
  }
  ~WorkDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // Removes the folder at once, for a target about to abort: the
  // destructor never runs then.
  void remove() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }

  // The folder, emptied.
  std::u16string fresh() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(path_, error)) {
      std::filesystem::remove_all(entry.path(), error);
    }
    return path_.u16string();
  }

 private:
  std::filesystem::path path_;
};

}  // namespace pixcrate::fuzz
