// Shared by the jobs and pxc tests: a host that records what a job told
// it, file tree fixtures and a tree comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/temp_dir.h"
#include "jobs/host.h"

namespace pixcrate::testing {

// Stands in for a job's host: each callback appends to or overwrites a public field for tests to
// read afterwards, and tests set the inherited cancelRequested to ask for a cancel.
class RecordingHost : public JobHost {
 public:
  void setProgressRange(int64_t range) override { this->range = range; }
  void stepProgress() override {
    ++steps;
    // The callback gets the count after the increment, so the first step passes 1.
    if (onStep) onStep(steps);
  }
  void setProgressText(const std::u16string& text) override { texts.push_back(text); }
  void setCounterText(const std::u16string& text) override {
    counter = text;
    if (onCounter) onCounter(text);
  }
  // Every prompt gets the same answer, and with password left unset each prompt returns nullopt.
  std::optional<std::u16string> askPassword(const std::u16string& packageId) override {
    askedIds.push_back(packageId);
    return password;
  }
  void showMessage(const JobMessage& message) override { messages.push_back(message); }

  // Only messages of kind Error are counted; warnings are left out.
  int errors() const {
    int n = 0;
    for (const JobMessage& m : messages) n += m.kind == MessageKind::Error ? 1 : 0;
    return n;
  }
  std::u16string allText() const {
    std::u16string all;
    for (const JobMessage& m : messages) all += m.packageId + u"|" + m.text + u"\n";
    return all;
  }

  // -1 marks a range that was never set.
  int64_t range = -1;
  int64_t steps = 0;
  std::vector<std::u16string> texts;
  std::u16string counter;
  std::vector<std::u16string> askedIds;
  std::optional<std::u16string> password;  // the answer to every prompt
  std::vector<JobMessage> messages;
  std::function<void(int64_t)> onStep;
  std::function<void(const std::u16string&)> onCounter;
};

inline void writeText(const std::filesystem::path& p, const std::string& text) {
  writeBytes(p, std::vector<uint8_t>(text.begin(), text.end()));
}

// Relative path -> contents ("<dir>" for folders) of everything below root.
inline std::map<std::u16string, std::vector<uint8_t>> treeOf(const std::filesystem::path& root) {
  std::map<std::u16string, std::vector<uint8_t>> tree;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root)) {
    // Keys are relative to root in generic slash form, so trees under different roots compare
    // equal, and the ordered map makes equality independent of iteration order.
    const std::u16string rel = item.path().lexically_relative(root).generic_u16string();
    if (item.is_directory()) {
      // A folder is stored as the bytes of "<dir>", so an empty folder still shows in the tree.
      tree[rel] = {'<', 'd', 'i', 'r', '>'};
    } else {
      tree[rel] = readBytes(item.path());
    }
  }
  return tree;
}

}  // namespace pixcrate::testing
