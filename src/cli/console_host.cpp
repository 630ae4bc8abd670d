#include "cli/console_host.h"

#include <algorithm>
#include <cstdio>

#include "cli/terminal.h"
#include "platform/platform.h"

namespace pixcrate::cli {

namespace {

constexpr int kBarWidth = 30;

std::string oneLine(const std::u16string& text) {
  std::string line = platform::toUtf8(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}

}  // namespace

std::string messageLine(const JobMessage& message) {
  std::string line = message.kind == MessageKind::Error ? "pxc: error: " : "pxc: warning: ";
  if (!message.subject.empty()) line += platform::toUtf8(message.subject) + ": ";
  return line + oneLine(message.text);
}

void ConsoleHost::setProgressRange(int64_t range) {
  range_ = range;
  steps_ = 0;
}

void ConsoleHost::stepProgress() { ++steps_; }

void ConsoleHost::setProgressText(const std::u16string& text) {
  if (!showProgress_) return;
  text_ = platform::toUtf8(text);
  draw();
}

void ConsoleHost::setCounterText(const std::u16string& text) {
  // The counter moves once per entry; every 128th is plenty to watch.
  if (!showProgress_ || counterCalls_++ % 128 != 0) return;
  drawLine(platform::toUtf8(text) + " files & folders collected");
}

void ConsoleHost::draw() {
  // A job sets its text at every step; redrawing only when the shown value
  // moves by a tenth of a percent keeps the terminal from slowing the job.
  std::string key = text_;
  if (key.size() > 2) key.resize(key.size() - 2);
  if (key == drawnKey_) return;
  drawnKey_ = key;
  std::string bar;
  if (range_ > 0) {
    const int64_t filled = std::min<int64_t>(steps_, range_) * kBarWidth / range_;
    bar.push_back('[');
    bar.append(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kBarWidth - filled), '.');
    bar.append("] ");
  }
  drawLine(bar + text_);
}

void ConsoleHost::drawLine(const std::string& text) {
  // Spaces wipe what a longer earlier line (the collection counter) left.
  const size_t wipe = drawnLength_ > text.size() ? drawnLength_ - text.size() : 0;
  std::fprintf(stderr, "\r%s%s", text.c_str(), std::string(wipe, ' ').c_str());
  std::fflush(stderr);
  drawnLength_ = text.size();
  lineOpen_ = true;
}

void ConsoleHost::breakLine() {
  if (!lineOpen_) return;
  std::fputs("\n", stderr);
  lineOpen_ = false;
  drawnKey_.clear();
  drawnLength_ = 0;
}

void ConsoleHost::finishProgress() { breakLine(); }

std::optional<std::u16string> ConsoleHost::askPassword(const std::u16string& packageId) {
  if (password_) return password_;
  if (!mayPrompt_ || !stdinIsTerminal()) {
    unaskedPackages_.push_back(u"package " + packageId);
    return std::nullopt;
  }
  breakLine();
  const std::optional<std::string> line =
      readHiddenLine("Password for package " + platform::toUtf8(packageId) + ": ");
  if (!line) return std::nullopt;
  return platform::fromUtf8(*line);
}

void ConsoleHost::showMessage(const JobMessage& message) {
  if (message.kind == MessageKind::Error) ++errors_;
  if (message.kind == MessageKind::Warning) ++warnings_;
  if (message.kind == MessageKind::Warning && !showWarnings_) return;
  breakLine();
  if (!message.subject.empty() &&
      std::find(unaskedPackages_.begin(), unaskedPackages_.end(), message.subject) !=
          unaskedPackages_.end()) {
    std::fprintf(stderr,
                 "pxc: error: %s: needs a password; give it with --password-file or "
                 "--password-stdin, or run on a terminal to be asked\n",
                 platform::toUtf8(message.subject).c_str());
    std::fflush(stderr);
    return;
  }
  std::fprintf(stderr, "%s\n", messageLine(message).c_str());
  std::fflush(stderr);
}

void ConsoleHost::error(const std::string& text) {
  JobMessage message;
  message.kind = MessageKind::Error;
  message.text = platform::fromUtf8(text);
  showMessage(message);
}

void ConsoleHost::note(const std::string& text) {
  if (!showWarnings_) return;
  breakLine();
  std::fprintf(stderr, "pxc: note: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace pixcrate::cli
