// JobHost: everything a long job needs from the front end that runs it.
//
// The jobs never print, never show a window and never read the console;
// they report progress, ask for passwords and hand over messages through
// this interface, which the command line and the desktop dialogs each
// implement. A job calls the host only from the thread it runs on, so an
// implementation that drives windows marshals the calls itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace pixcrate {

enum class MessageKind {
  Error,    // something the user asked for did not happen, or happened only in part
  Warning,  // the job went on, but the result differs from what was asked (a file fell short)
};

struct JobMessage {
  MessageKind kind = MessageKind::Error;
  // Complete on its own, as a message box shows it; may hold line breaks.
  std::u16string text;
  // Set only when `text` cannot name what it is about (the fixed
  // wrong-password text): for example "package 20110414090507123". Front
  // ends that print one line per message put it in front of the text.
  std::u16string subject;
};

class JobHost {
 public:
  virtual ~JobHost() = default;

  // The progress bar runs from 0 to `range`; a job calls stepProgress at
  // most `range` times.
  virtual void setProgressRange(int64_t range) { (void)range; }
  virtual void stepProgress() {}
  // Share of the job done, formatted "%.2f%%" (for example "37.50%").
  virtual void setProgressText(const std::u16string& text) { (void)text; }
  // The collection's counter: entries handed to the writer so far.
  virtual void setCounterText(const std::u16string& text) { (void)text; }
  // The password for the package named by its 17-digit id text; nullopt
  // when the user declined. An empty password is a password too.
  virtual std::optional<std::u16string> askPassword(const std::u16string& packageId) {
    (void)packageId;
    return std::nullopt;
  }
  virtual void showMessage(const JobMessage& message) = 0;

  // Set by the front end from any thread; jobs poll it between steps.
  std::atomic<bool> cancelRequested{false};
};

// "%.2f%%" of done * 100 / total, the progress text every job shows.
std::u16string percentText(int64_t done, int64_t total);
// Decimal digits of a count, for counters and messages.
std::u16string decimalText(int64_t value);

}  // namespace pixcrate
