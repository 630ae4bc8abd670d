#include "cli/console_host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/terminal.h"
#include "jobs/password_text.h"
#include "platform/platform.h"

namespace pixcrate::cli {

namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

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
  // The fixed wrong-password text names no package; the line does.
  if (message.code == MessageCode::WrongPassword) {
    line += "package " + platform::toUtf8(message.packageId) + ": ";
  }
  // A damaged package lists what it left out, a name a line.
  if (message.code == MessageCode::PackageDamaged) return line + platform::toUtf8(message.text);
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
  // The counter moves once per entry; ten redraws a second are plenty.
  if (!showProgress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (lineOpen_ && now - drawnAt_ < kRedrawInterval) return;
  drawnAt_ = now;
  drawLine(platform::toUtf8(text) + " files & folders collected");
}

void ConsoleHost::draw() {
  // A job sets its text at every step; redrawing at most ten times a
  // second (and at the end) keeps the terminal from slowing the job.
  const auto now = std::chrono::steady_clock::now();
  const bool finished = range_ > 0 && steps_ >= range_;
  if (lineOpen_ && !finished && now - drawnAt_ < kRedrawInterval) return;
  if (finished && drawnFinished_) return;
  drawnAt_ = now;
  drawnFinished_ = finished;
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
  drawnFinished_ = false;
  drawnLength_ = 0;
}

void ConsoleHost::finishProgress() { breakLine(); }

ConsoleHost::~ConsoleHost() { wipePasswordText(password_); }

void ConsoleHost::setPassword(const std::optional<std::u16string>& password) {
  wipePasswordText(password_);
  password_ = password;
}

std::optional<std::u16string> ConsoleHost::askPassword(const std::u16string& packageId) {
  if (password_) return password_;
  if (!mayPrompt_ || !stdinIsTerminal()) {
    unaskedPackages_.push_back(packageId);
    return std::nullopt;
  }
  breakLine();
  std::optional<std::string> line =
      readHiddenLine("Password for package " + platform::toUtf8(packageId) + ": ");
  const WipeOnExit<std::optional<std::string>> wipeLine(line);
  if (!line) return std::nullopt;
  return platform::fromUtf8(*line);
}

void ConsoleHost::showMessage(const JobMessage& message) {
  if (message.kind == MessageKind::Error) ++errors_;
  if (message.kind == MessageKind::Warning) ++warnings_;
  if (message.kind == MessageKind::Warning && !showWarnings_) return;
  breakLine();
  if (message.code == MessageCode::WrongPassword &&
      std::find(unaskedPackages_.begin(), unaskedPackages_.end(), message.packageId) !=
          unaskedPackages_.end()) {
    std::fprintf(stderr,
                 "pxc: error: package %s: needs a password; give it with --password-file or "
                 "--password-stdin, or run on a terminal to be asked\n",
                 platform::toUtf8(message.packageId).c_str());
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
