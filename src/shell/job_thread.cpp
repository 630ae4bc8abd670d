/*
 * Runs one job at a time on a worker thread and routes its reports to the window thread through a
 * hidden message-only window. The worker stores progress in atomics or under mutex_ and posts
 * kPostedProgress only while none is pending; windowProc turns that into kJobProgressMessage for
 * the dialog, which reads it with takeProgress. Questions go through ask, which posts
 * kPostedRequest and blocks on answered_ until answerRequest fills request_ or cancel wakes it.
 * The worker's last act is posting kPostedEnded with its generation, and onEnded joins it and
 * tells the dialog.
 */
#include "shell/job_thread.h"

#include <new>
#include <system_error>
#include <utility>

#include "jobs/password_text.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

constexpr wchar_t kWindowClass[] = L"pixcrate job thread";
// Posted by the worker to the thread's own window.
constexpr UINT kPostedProgress = WM_APP + 10;
constexpr UINT kPostedRequest = WM_APP + 11;
constexpr UINT kPostedEnded = WM_APP + 12;  // wParam: the job's number

// Widens each byte to one UTF-16 unit, so a byte above 127 becomes the code point of the same
// value rather than decoded UTF-8.
std::u16string utf16FromAscii(const char* text) {
  std::u16string out;
  for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

// Builds a note for a job that stopped early: text carries a fixed lead-in, reason only the cause.
JobMessage stoppedNote(const std::u16string& why) {
  JobMessage message;
  message.text = u"The job stopped: " + why;
  message.reason = why;
  return message;
}

}  // namespace

// Passes this as the creation parameter, which windowProc stores on WM_NCCREATE; if creation fails
// window_ stays null and start refuses every job.
JobThread::JobThread(HINSTANCE instance) {
  WNDCLASSEXW windowClass = {};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &JobThread::windowProc;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = kWindowClass;
  RegisterClassExW(&windowClass);  // fails harmlessly when registered already
  window_ = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance,
                            this);
}

JobThread::~JobThread() {
  // Cleared first so the end that arrives during the wait is not forwarded to any dialog.
  dialog_ = nullptr;
  if (running()) {
    cancel();
    waitUntilEnded();
  }
  if (window_ != nullptr) DestroyWindow(window_);
}

bool JobThread::start(Work work, HWND dialog) {
  // The earlier worker is joined before the shared state is reset, so it cannot write into the new
  // job's state.
  if (running()) waitUntilEnded();
  host_.cancelRequested.store(false);
  steps_.store(0);
  progressPosted_.store(false);
  {
    std::lock_guard lock(mutex_);
    percent_.clear();
    counter_.clear();
    notes_.clear();
    request_.reset();
  }
  dialog_ = dialog;
  // Each start gets a new number; onEnded ignores an ended post that carries an older one.
  const WPARAM generation = ++generation_;
  if (window_ == nullptr) {
    keepNote(stoppedNote(u"the program could not make the window its worker reports to."));
    return false;
  }
  try {
    // The generation is captured by value so the final post names the job this worker ran.
    thread_ = std::thread([this, work = std::move(work), generation] {
      try {
        work(host_);
      } catch (const std::bad_alloc&) {
        keepNote(stoppedNote(u"there was not enough memory."));
      } catch (const std::exception& e) {
        keepNote(stoppedNote(utf16FromAscii(e.what())));
      }
      // The queue may be full for a moment; the end must arrive.
      while (!PostMessageW(window_, kPostedEnded, generation, 0)) Sleep(10);
    });
  } catch (const std::system_error& e) {
    // No thread was made: thread_ stays unjoinable, running() is false, and the caller is told
    // false.
    keepNote(stoppedNote(u"no thread could be started (" + utf16FromAscii(e.what()) + u")."));
    return false;
  }
  return true;
}

void JobThread::detachDialog() { dialog_ = nullptr; }

void JobThread::cancel() {
  {
    // Set under the lock, so a worker about to wait for an answer sees it.
    std::lock_guard lock(mutex_);
    host_.cancelRequested.store(true);
  }
  // Wakes a worker blocked in ask, whose wait predicate then sees the flag.
  answered_.notify_all();
}

void JobThread::waitUntilEnded() {
  // Only window_'s messages are dispatched, so the ended post reaches onEnded, which joins the
  // worker and makes running() false.
  while (running()) {
    MSG message;
    while (PeekMessageW(&message, window_, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    if (!running()) break;
    // Sleeps up to 50 ms or until a message arrives, then checks again.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_POSTMESSAGE | QS_SENDMESSAGE);
  }
}

JobThread::Progress JobThread::takeProgress() {
  // Cleared first: an update made while this reads posts again.
  progressPosted_.store(false);
  Progress progress;
  progress.steps = steps_.load();
  std::lock_guard lock(mutex_);
  progress.percent = percent_;
  progress.counter = counter_;
  return progress;
}

std::vector<JobMessage> JobThread::takeNotes() {
  std::lock_guard lock(mutex_);
  // Hands over the kept notes and leaves the list empty, so each note is taken once.
  return std::exchange(notes_, {});
}

LRESULT CALLBACK JobThread::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages before WM_NCCREATE find no pointer and get default handling.
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<JobThread*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  switch (message) {
    case kPostedProgress:
      if (self->dialog_ != nullptr) {
        // Sent, so the dialog reads the progress before this returns.
        SendMessageW(self->dialog_, kJobProgressMessage, 0, 0);
      } else {
        // With no dialog, the pending flag is cleared so later updates can post again.
        self->progressPosted_.store(false);
      }
      return 0;
    case kPostedRequest:
      self->answerRequest();
      return 0;
    case kPostedEnded:
      self->onEnded(wParam);
      return 0;
    case WM_NCDESTROY:
      // Cleared so no later message reaches a destroyed object.
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void JobThread::answerRequest() {
  Request request;
  {
    std::lock_guard lock(mutex_);
    // Nothing to do when ask has already withdrawn the request or it was answered.
    if (!request_ || request_->answered) return;
    // Copied out so the prompt or box runs without holding mutex_ while the worker waits.
    request = *request_;
  }
  // After a cancel nothing is asked or shown: the worker has stopped waiting.
  if (!cancelled()) {
    if (request.kind == RequestKind::Password) {
      // With no prompt set, the answer stays empty, which ask returns as no password.
      if (prompt_) request.answer = prompt_(dialog_, request.message.packageId);
    } else {
      MessageBoxW(dialog_, wide(request.message.text), L"Error", MB_ICONERROR);
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (request_) {
      request_->answer = request.answer;
      request_->answered = true;
    }
    // The local copy of the answer is wiped once stored for the worker.
    wipePasswordText(request.answer);
  }
  answered_.notify_all();
}

void JobThread::onEnded(WPARAM generation) {
  // Ignores a stale post from an earlier job or one that arrives after the worker was joined.
  if (generation != generation_ || !running()) return;
  thread_.join();
  if (dialog_ != nullptr) PostMessageW(dialog_, kJobEndedMessage, 0, 0);
}

void JobThread::postProgress() {
  // Only the first update since the last takeProgress posts; e.g. a hundred quick steps cause one
  // post, and the dialog reads the latest values.
  if (!progressPosted_.exchange(true)) PostMessageW(window_, kPostedProgress, 0, 0);
}

std::optional<std::u16string> JobThread::ask(Request request) {
  std::unique_lock lock(mutex_);
  // Checked under the same lock cancel sets the flag under, so a cancel either comes first or
  // wakes the wait below.
  if (host_.cancelRequested.load()) return std::nullopt;
  request_ = std::move(request);
  // If the post fails the request is dropped, so the worker gets no answer instead of waiting
  // forever.
  if (!PostMessageW(window_, kPostedRequest, 0, 0)) {
    request_.reset();
    return std::nullopt;
  }
  answered_.wait(lock, [this] { return request_->answered || host_.cancelRequested.load(); });
  // Only an answered request yields its answer; a wake by cancel yields nullopt.
  std::optional<std::u16string> answer = request_->answered ? request_->answer : std::nullopt;
  wipePasswordText(request_->answer);
  request_.reset();
  return answer;
}

void JobThread::keepNote(const JobMessage& message) {
  std::lock_guard lock(mutex_);
  notes_.push_back(message);
}

void JobThread::Host::stepProgress() {
  owner_.steps_.fetch_add(1);
  owner_.postProgress();
}

void JobThread::Host::setProgressText(const std::u16string& text) {
  {
    std::lock_guard lock(owner_.mutex_);
    owner_.percent_ = text;
  }
  owner_.postProgress();
}

void JobThread::Host::setCounterText(const std::u16string& text) {
  {
    std::lock_guard lock(owner_.mutex_);
    owner_.counter_ = text;
  }
  owner_.postProgress();
}

std::optional<std::u16string> JobThread::Host::askPassword(const std::u16string& packageId) {
  Request request;
  request.kind = RequestKind::Password;
  request.message.packageId = packageId;
  return owner_.ask(std::move(request));
}

void JobThread::Host::showMessage(const JobMessage& message) {
  switch (message.code) {
    case MessageCode::PackageIncomplete:
      // Only counted: the drop's message covers a drop without a whole package.
      return;
    case MessageCode::WrongPassword: {
      // Shown at once, and the job goes on once the user has read it.
      Request request;
      request.kind = RequestKind::WrongPassword;
      request.message = message;
      owner_.ask(std::move(request));
      return;
    }
    default:
      // Kept for the end, where takeNotes returns them in order.
      owner_.keepNote(message);
  }
}

}  // namespace pixcrate::shell
