// ConsoleHost: the jobs' host for pxc. Progress goes to stderr as a bar
// when stderr is a terminal; messages go to stderr one line each; a
// password comes from the command line's source or, on a terminal, from a
// prompt without echo.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "jobs/host.h"

namespace pixcrate::cli {

// What pxc is doing, for the words of its messages.
enum class Activity { Pack, Restore, List, Verify, Repair, Other };

class ConsoleHost : public JobHost {
 public:
  ConsoleHost(bool showProgress, bool showWarnings)
      : showProgress_(showProgress), showWarnings_(showWarnings) {}

  // A password given on the command line, answered for every package.
  ~ConsoleHost() override;
  // Kept as a copy, wiped when replaced and when the host goes.
  void setPassword(const std::optional<std::u16string>& password);
  // Whether a package without a given password may prompt on the terminal.
  void setMayPrompt(bool mayPrompt) { mayPrompt_ = mayPrompt; }
  void setActivity(Activity activity) { activity_ = activity; }
  // Messages are kept back instead of shown until releaseHeld() shows them
  // or dropHeld() forgets them (a pack that is run again).
  void holdMessages(bool hold) { hold_ = hold; }
  void releaseHeld();
  void dropHeld();
  const std::vector<JobMessage>& held() const { return held_; }

  void setProgressRange(int64_t range) override;
  void stepProgress() override;
  void setProgressText(const std::u16string& text) override;
  void setCounterText(const std::u16string& text) override;
  std::optional<std::u16string> askPassword(const std::u16string& packageId) override;
  void showMessage(const JobMessage& message) override;

  // Ends the progress line, if one is showing.
  void finishProgress();
  // Prints "pxc: error: ..." and counts it.
  void error(const std::string& text);
  // Prints "pxc: note: ..." unless quiet; counts for nothing.
  void note(const std::string& text);
  int errorCount() const { return errors_; }
  // Warnings are counted whether or not they are shown.
  int warningCount() const { return warnings_; }

 private:
  void draw();
  void drawLine(const std::string& text);
  void breakLine();

  void print(const JobMessage& message);

  bool showProgress_;
  Activity activity_ = Activity::Other;
  bool hold_ = false;
  std::vector<JobMessage> held_;
  // The collection's counter as last set, and whether it was drawn.
  std::string counter_;
  bool counterDrawn_ = true;
  bool showWarnings_;
  bool mayPrompt_ = false;
  std::optional<std::u16string> password_;
  // Packages whose password nobody could be asked for: their wrong-password
  // message says how to give one instead.
  std::vector<std::u16string> unaskedPackages_;
  int64_t range_ = 0;
  int64_t steps_ = 0;
  std::string text_;
  std::chrono::steady_clock::time_point drawnAt_{};
  bool drawnFinished_ = false;
  bool lineOpen_ = false;
  size_t drawnLength_ = 0;
  int errors_ = 0;
  int warnings_ = 0;
};

// "pxc: error: " or "pxc: warning: " and the message in pxc's own words,
// worded for `activity`; names quoted (see quoteName), nothing in it able
// to act on a terminal. One line, but for a damaged package's list of the
// entries it left out, a name a line.
std::string messageLine(const JobMessage& message, Activity activity);

}  // namespace pixcrate::cli
