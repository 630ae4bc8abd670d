// One long job at a time on a worker thread, reporting to a dialog on the
// user-interface thread.
//
// The worker never waits for the window thread to draw: progress is stored
// and one message is posted while none is pending, so the dialog always
// shows the latest value and a fast job cannot flood the queue. Questions
// (a package's password) and the wrong-password box are posted to the
// window thread, and the worker waits for the answer or for a cancel,
// whichever comes first. Every other message of the job is kept and shown
// once, when the job has ended. The end is posted with the job's number;
// the window thread joins the worker when it arrives, so a worker never
// outlives the job that started it unseen.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "jobs/host.h"

namespace pixcrate::shell {

// Sent to the job's dialog on the window thread.
constexpr UINT kJobProgressMessage = WM_APP + 1;  // new progress: call takeProgress
constexpr UINT kJobEndedMessage = WM_APP + 2;     // the worker has ended and was joined

class JobThread {
 public:
  using Work = std::function<void(JobHost& host)>;
  // Shows the password prompt for a package, owned by `owner`.
  using PasswordPrompt =
      std::function<std::optional<std::u16string>(HWND owner, const std::u16string& packageId)>;

  explicit JobThread(HINSTANCE instance);
  ~JobThread();
  JobThread(const JobThread&) = delete;
  JobThread& operator=(const JobThread&) = delete;

  // Starts `work` on a new worker that reports to `dialog`. An earlier job
  // is waited for first. False when no thread could be started; the reason
  // is then among the notes.
  bool start(Work work, HWND dialog);
  // The dialog is going away: nothing more is sent to it.
  void detachDialog();
  // Asks the worker to stop at its next check, and wakes it when it waits
  // for an answer.
  void cancel();
  bool cancelled() const { return host_.cancelRequested.load(); }
  // A worker was started and has not been joined yet.
  bool running() const { return thread_.joinable(); }
  // Handles this thread's own messages (and only those) until the worker
  // has ended and was joined. A worker never waits for the window thread
  // once cancelled, so this ends soon after a cancel.
  void waitUntilEnded();

  struct Progress {
    int64_t steps = 0;  // stepProgress calls so far
    std::u16string percent;
    std::u16string counter;
  };
  Progress takeProgress();
  // The job's messages kept for the end, in the order they came.
  std::vector<JobMessage> takeNotes();

  void setPasswordPrompt(PasswordPrompt prompt) { prompt_ = std::move(prompt); }

 private:
  class Host;
  enum class RequestKind { Password, WrongPassword };
  struct Request {
    RequestKind kind = RequestKind::Password;
    JobMessage message;
    std::optional<std::u16string> answer;
    bool answered = false;
  };

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void answerRequest();
  void onEnded(WPARAM generation);
  // Worker side.
  void postProgress();
  std::optional<std::u16string> ask(Request request);
  void keepNote(const JobMessage& message);

  class Host final : public JobHost {
   public:
    explicit Host(JobThread& owner) : owner_(owner) {}
    void stepProgress() override;
    void setProgressText(const std::u16string& text) override;
    void setCounterText(const std::u16string& text) override;
    std::optional<std::u16string> askPassword(const std::u16string& packageId) override;
    void showMessage(const JobMessage& message) override;

   private:
    JobThread& owner_;
  };

  HWND window_ = nullptr;  // message-only, for the worker's posts
  HWND dialog_ = nullptr;
  Host host_{*this};
  std::thread thread_;
  WPARAM generation_ = 0;
  PasswordPrompt prompt_;

  std::mutex mutex_;
  std::condition_variable answered_;
  std::atomic<bool> progressPosted_{false};
  std::atomic<int64_t> steps_{0};
  std::u16string percent_;
  std::u16string counter_;
  std::vector<JobMessage> notes_;
  std::optional<Request> request_;
};

}  // namespace pixcrate::shell
