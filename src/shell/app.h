// The desktop program's state and its main window.
//
// App owns everything the program keeps while it runs: the settings, the
// command line's argument text, the paths of the last drop. It lives on
// the stack of runDesktopApp and is passed by reference; the only global
// Win32 forces on us is the window class, registered once per process.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/commands.h"
#include "shell/core/settings.h"
#include "shell/job_thread.h"

namespace pixcrate::shell {

// The paths of the current drop, by count and index: from a drop with the
// mouse, or from the paths named on a command line (this program's own at
// start, or a second start's). They are copied out when the drop arrives,
// so they stay readable after the handle is released and while a job
// still works on them.
class DroppedPaths {
 public:
  DroppedPaths() = default;
  explicit DroppedPaths(std::vector<std::u16string> paths) : paths_(std::move(paths)) {}
  static DroppedPaths read(HDROP drop);

  size_t count() const { return paths_.size(); }
  const std::u16string& path(size_t index) const { return paths_.at(index); }
  // What the jobs take.
  const std::vector<std::u16string>& all() const { return paths_; }

 private:
  std::vector<std::u16string> paths_;
};

// WM_COPYDATA from a second start: its dwData, and the running window's
// answers. The block is encodeHandOver's.
constexpr ULONG_PTR kHandOverTag = 0x50584344;
constexpr LRESULT kHandOverTaken = 1;
// Busy with a job or a dialog; nothing was taken. The running program's
// language rides along, so the second start answers in it.
constexpr LRESULT kHandOverBusy = 2;
constexpr LRESULT kHandOverJapanese = 4;

struct App {
  HINSTANCE instance = nullptr;
  Settings settings;
  // The part of the command line after the program path, and the paths
  // Windows makes of it. Paths at start are a drop, handled while the
  // window is made; `commandLineDropPending` is cleared when it is.
  std::u16string argumentText;
  std::vector<std::u16string> commandLinePaths;
  bool commandLineDropPending = false;
  // options.txt, fixed at start for the whole run (beside the program when
  // started with paths, else in the current folder). Empty: the current
  // folder's, as tests in process want.
  std::u16string settingsFile;
  // A drop is being handled (its dialogs and job run inside it); a second
  // start's paths are refused meanwhile.
  bool dropInProgress = false;
  // Where "Go to product page" leads; empty: the manual.
  std::u16string productPage;
  // Opens a document or address with the system's handler. Tests replace it.
  std::function<void(HWND owner, const std::u16string& target)> openDocument;
  DroppedPaths droppedPaths;
  HWND window = nullptr;
  // The mode pictures, by Mode; loaded with the window, released with it.
  HBITMAP pictures[3] = {};
  // The worker of the current job; made on first use, on the window's thread.
  std::unique_ptr<JobThread> jobThread;
  // The Processing dialog's title dots, carried from one job to the next.
  int titleDots = 0;
  // The password text file chosen last, where the next choice starts.
  std::u16string lastPasswordFile;
  // Stamps packages and seeds cxp files; null: the system's clock.
  platform::Clock* clock = nullptr;
  // The system's file and folder choosers; tests put answers here.
  std::function<std::optional<std::u16string>(HWND owner, const std::u16string& title,
                                              const std::u16string& startPath)>
      chooseTextFile;
  std::function<std::optional<std::u16string>(HWND owner, const std::u16string& initialFolder)>
      chooseFolder;

  JobThread& jobs();
  platform::Clock& clockOrSystem() { return clock != nullptr ? *clock : platform::systemClock(); }

  // Takes the argument text given at start: splits it into paths and
  // fixes where options.txt lies.
  void startWith(std::u16string_view argumentText);
  std::u16string settingsPath() const;
  void saveSettings() const;
  // After the Options dialog: options.txt and pixcrate.ini beside it.
  void saveOptions() const;
  // options.txt, then pixcrate.ini beside it.
  void loadSettings();
  // manual.mht or manualj.mht, by language, in the program's own folder.
  std::u16string manualPath() const;
};

// Registers the window class (once) and creates the main window for `app`,
// shown with `showCommand`. Null when the window cannot be created.
HWND createMainWindow(App& app, int showCommand);

// Switches the window to `mode`, saves the settings and repaints.
void setMode(HWND hwnd, App& app, Mode mode);

// What a drop does, by the current mode: pack the dropped items, restore
// the dropped packages, or show the analysis report. Runs every dialog of
// the job modally and returns when the job has ended.
void dispatchDrop(HWND hwnd, App& app);

// The client area's side in pixels for a view at the system's dpi.
int clientSide(View view);

// wWinMain's body: single instance, settings, window, message loop.
// Returns the exit code.
int runDesktopApp(HINSTANCE instance, const wchar_t* argumentText, int showCommand);

}  // namespace pixcrate::shell
