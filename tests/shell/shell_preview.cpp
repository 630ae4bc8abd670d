// Shows one window of the desktop program as it looks, for screenshots:
//
//   shell_preview SCENE LANGUAGE SIGNAL_FOLDER
//
// SCENE is main-MODE-VIEW (MODE: file2png, png2file, analysis; VIEW:
// compact, large), options, about, password, sealpassword or pngname; or one of the
// scenes of a real drop, run on files made in SIGNAL_FOLDER\input:
//
//   collecting       a tree of many small files dropped in file -> png,
//                    shown while the collection dialog counts it
//   processing       a large file packed into small pngs, shown while the
//                    Processing dialog's bar is part-way
//   packagepassword  the pngs of a package with a password dropped in
//                    png -> file, shown while the restore asks for it
//   result           pngs of three packages (one incomplete, two with a
//                    password) and a file that is none, dropped in png
//                    Analysis, shown with their report
//
// LANGUAGE is en or ja. When the window is up (for a drop: when its dialog
// is up and under way) the program writes SIGNAL_FOLDER\ready; once
// SIGNAL_FOLDER\done exists it ends (a drop's job is cancelled or
// answered to its end first), or after two minutes in any case.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dialog_driver.h"
#include "resource.h"
#include "shell/app.h"
#include "shell/dialogs.h"

namespace {

using namespace pixcrate::shell;
namespace fs = std::filesystem;

std::wstring signalFolder;
ULONGLONG started = 0;
constexpr ULONGLONG kLifetimeMs = 120000;

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void signalReady() {
  CloseHandle(CreateFileW((signalFolder + L"\\ready").c_str(), GENERIC_WRITE, 0, nullptr,
                          CREATE_ALWAYS, 0, nullptr));
}
// `dialog` is drawn to its last change, then the shot may be taken.
void signalReadyWhenDrawn(HWND dialog) {
  RedrawWindow(dialog, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
  signalReady();
}
bool doneAsked() { return exists(signalFolder + L"\\done"); }

void CALLBACK poll(HWND, UINT, UINT_PTR, DWORD) {
  static bool ready = false;
  if (!ready && GetTickCount64() - started > 1500) {
    ready = true;
    signalReady();
  }
  if (doneAsked() || GetTickCount64() - started > 60000) ExitProcess(0);
}

// ------------------------------------------------------ driving a drop

// A visible dialog of this process that holds control `id` and, when
// `without` is not 0, not control `without`; null when none is up.
HWND dialogWith(int id, int without = 0) {
  for (HWND hwnd : visibleDialogs()) {
    if (GetDlgItem(hwnd, id) != nullptr && (without == 0 || GetDlgItem(hwnd, without) == nullptr)) {
      return hwnd;
    }
  }
  return nullptr;
}

// Waits for such a dialog for as long as the program lives.
HWND waitForDialogWith(int id, int without = 0) {
  while (GetTickCount64() - started < kLifetimeMs) {
    if (HWND found = dialogWith(id, without)) return found;
    Sleep(20);
  }
  ExitProcess(3);
}

std::wstring itemText(HWND dialog, int id) {
  wchar_t text[256] = {};
  GetDlgItemTextW(dialog, id, text, 256);
  return text;
}

void waitUntilGone(HWND dialog) {
  while (IsWindow(dialog) && IsWindowVisible(dialog) && GetTickCount64() - started < kLifetimeMs) Sleep(20);
}

void answer(HWND dialog, int editId, const wchar_t* text, int button = IDOK) {
  SendDlgItemMessageW(dialog, editId, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  waitUntilGone(dialog);
}

// Answers the set-password and png name dialogs a pack drop opens first.
void answerPackQuestions(const wchar_t* password) {
  answer(waitForDialogWith(IDC_PASSWORD, IDC_PACKAGE_ID), IDC_PASSWORD, password);
  answer(waitForDialogWith(IDC_PNG_NAME), IDC_PNG_NAME, L"");
}

// Polls `id` of `dialog` until `accept` takes its text (or the dialog is gone).
bool waitForText(HWND dialog, int id, const std::function<bool(const std::wstring&)>& accept) {
  while (IsWindow(dialog) && GetTickCount64() - started < kLifetimeMs) {
    if (accept(itemText(dialog, id))) return true;
    Sleep(10);
  }
  return false;
}

void waitForDone() {
  while (!doneAsked() && GetTickCount64() - started < kLifetimeMs) Sleep(50);
}

std::atomic<bool> dropEnded{false};

// Once the shot is taken: closes the message boxes the drop still shows
// (the notes of a cancelled job, say) until the drop has ended.
void closeBoxesUntilEnded() {
  constexpr int kMessageBoxText = 0xFFFF;
  while (!dropEnded && GetTickCount64() - started < kLifetimeMs) {
    if (HWND box = dialogWith(kMessageBoxText)) {
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
      waitUntilGone(box);
    }
    Sleep(50);
  }
}

void cancel(HWND dialog) {
  PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
  waitUntilGone(dialog);
}

// Runs `script` on a helper thread while this thread handles the drop of
// `paths` in the current mode, as the window would.
void drop(App& app, const std::vector<fs::path>& paths, std::function<void()> script) {
  std::vector<std::u16string> texts;
  for (const fs::path& p : paths) texts.push_back(p.u16string());
  app.droppedPaths = DroppedPaths(std::move(texts));
  dropEnded = false;
  std::thread helper(std::move(script));
  dispatchDrop(app.window, app);
  dropEnded = true;
  helper.join();
}

// ----------------------------------------------------------- real input

void writeFile(const fs::path& path, const std::vector<char>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<char> randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<char> bytes(size);
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t r = random();
    std::memcpy(bytes.data() + i, &r, 4);
  }
  return bytes;
}

// The package folder the last pack made in `parent`: the one folder there
// named by a package id (17 digits).
fs::path packageFolderIn(const fs::path& parent) {
  fs::path found;
  for (const auto& e : fs::directory_iterator(parent)) {
    const std::wstring name = e.path().filename().wstring();
    if (e.is_directory() && name.size() == 17 && name.find_first_not_of(L"0123456789") == std::wstring::npos &&
        (found.empty() || name > found.filename().wstring())) {
      found = e.path();
    }
  }
  return found;
}

std::vector<fs::path> pngsIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().extension() == L".png") found.push_back(e.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

// Packs `items` by a drop in file -> png with `password`; returns the pngs.
std::vector<fs::path> pack(App& app, const std::vector<fs::path>& items, const wchar_t* password) {
  app.settings.mode = Mode::FileToPng;
  drop(app, items, [password] { answerPackQuestions(password); });
  // Two packs in one millisecond would want the same package folder.
  Sleep(5);
  return pngsIn(packageFolderIn(items.front().parent_path()));
}

// ---------------------------------------------------------------- scenes

void collectingScene(App& app, const fs::path& input) {
  // Enough small files that the walk takes a few seconds.
  const fs::path tree = input / L"photos";
  for (int folder = 0; folder < 40; ++folder) {
    const fs::path sub = tree / (L"album " + std::to_wstring(folder + 1));
    fs::create_directories(sub);
    for (int file = 0; file < 500; ++file) {
      std::ofstream(sub / (L"img" + std::to_wstring(file) + L".txt"), std::ios::binary) << file;
    }
  }
  app.settings.mode = Mode::FileToPng;
  drop(app, {tree}, [] {
    answerPackQuestions(L"");
    HWND collecting = waitForDialogWith(IDC_COUNTER);
    if (waitForText(collecting, IDC_COUNTER, [](const std::wstring& t) { return _wtoi(t.c_str()) >= 200; })) {
      signalReadyWhenDrawn(collecting);
    }
    waitForDone();
    // The collection is cancelled, or the Processing dialog that followed it.
    if (HWND d = dialogWith(IDC_COUNTER)) cancel(d);
    if (HWND d = dialogWith(IDC_PERCENT)) cancel(d);
    closeBoxesUntilEnded();
  });
}

bool partWay(const std::wstring& percent) {
  const double share = _wtof(percent.c_str());
  return share >= 30.0 && share <= 70.0;
}

void processingScene(App& app, const fs::path& input) {
  writeFile(input / L"video.bin", randomBytes(48 << 20, 1));
  // Small pngs written row by row at the lowest memory level: many steps.
  app.settings.memoryLevel = 0;
  app.settings.shapeMode = Shape::FixedWidth;
  app.settings.width = 64;
  app.settings.mode = Mode::FileToPng;
  drop(app, {input / L"video.bin"}, [] {
    answerPackQuestions(L"");
    HWND processing = waitForDialogWith(IDC_PERCENT);
    if (waitForText(processing, IDC_PERCENT, &partWay)) signalReadyWhenDrawn(processing);
    waitForDone();
    cancel(processing);
    closeBoxesUntilEnded();
  });
}

void packagePasswordScene(App& app, const fs::path& input) {
  writeFile(input / L"letters" / L"2011" / L"april.txt", {'d', 'e', 'a', 'r'});
  writeFile(input / L"letters" / L"scan.bin", randomBytes(4 << 20, 2));
  const std::vector<fs::path> pngs = pack(app, {input / L"letters"}, L"secret");
  app.settings.mode = Mode::PngToFile;
  drop(app, pngs, [] {
    HWND prompt = waitForDialogWith(IDC_PACKAGE_ID);
    Sleep(300);  // the Processing dialog's title has moved on behind it
    signalReadyWhenDrawn(prompt);
    waitForDone();
    answer(prompt, IDC_PASSWORD, L"secret");
    closeBoxesUntilEnded();
  });
}

void resultScene(App& app, const fs::path& input) {
  writeFile(input / L"letters" / L"april.txt", {'d', 'e', 'a', 'r'});
  writeFile(input / L"photos" / L"beach.jpg", randomBytes(300000, 3));
  writeFile(input / L"music" / L"song.wav", randomBytes(400000, 4));
  writeFile(input / L"notes.txt", {'n', 'o', 't', 'e'});
  std::vector<fs::path> dropped = pack(app, {input / L"letters"}, L"secret");
  for (const fs::path& png : pack(app, {input / L"photos"}, L"")) dropped.push_back(png);
  // Two of its pngs only: that package is incomplete.
  app.settings.shapeMode = Shape::FixedSize;
  app.settings.width = 128;
  app.settings.height = 128;
  std::vector<fs::path> music = pack(app, {input / L"music"}, L"tune");
  if (music.size() > 2) music.resize(2);
  for (const fs::path& png : music) dropped.push_back(png);
  dropped.push_back(input / L"notes.txt");
  app.settings.mode = Mode::PngAnalysis;
  drop(app, dropped, [] {
    HWND result = waitForDialogWith(IDC_REPORT);
    waitForText(result, IDC_REPORT, [](const std::wstring& t) { return !t.empty(); });
    signalReadyWhenDrawn(result);
    waitForDone();
    PostMessageW(result, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    closeBoxesUntilEnded();
  });
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  const std::wstring scene = argv[1];
  signalFolder = argv[3];
  started = GetTickCount64();

  App app;
  app.instance = GetModuleHandleW(nullptr);
  app.settings.language = std::wstring(argv[2]) == L"ja" ? Language::Japanese : Language::English;
  Settings& s = app.settings;

  const struct {
    const wchar_t* name;
    void (*run)(App&, const fs::path&);
  } drops[] = {{L"collecting", &collectingScene},
               {L"processing", &processingScene},
               {L"packagepassword", &packagePasswordScene},
               {L"result", &resultScene}};
  for (const auto& d : drops) {
    if (scene != d.name) continue;
    // options.txt is written where a drop's settings are saved: here.
    SetCurrentDirectoryW(signalFolder.c_str());
    const fs::path input = fs::path(signalFolder) / L"input";
    fs::create_directories(input);
    // The main window stays hidden: the shot shows the drop's dialogs alone.
    if (createMainWindow(app, SW_HIDE) == nullptr) return 1;
    std::thread([] {
      Sleep(static_cast<DWORD>(kLifetimeMs));
      ExitProcess(4);
    }).detach();
    d.run(app, input);
    DestroyWindow(app.window);
    return 0;
  }

  SetTimer(nullptr, 0, 100, &poll);
  if (scene.rfind(L"main-", 0) == 0) {
    if (scene.find(L"png2file") != std::wstring::npos) s.mode = Mode::PngToFile;
    if (scene.find(L"analysis") != std::wstring::npos) s.mode = Mode::PngAnalysis;
    s.view = scene.find(L"large") != std::wstring::npos ? View::Large : View::Compact;
    if (createMainWindow(app, SW_SHOW) == nullptr) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return 0;
  }
  if (scene == L"options") {
    s.package.recoveryPercent = 10;  // the recovery estimate shows
    OptionsDialogData data{s, nullptr};
    runOptionsDialog(app.instance, nullptr, data);
  } else if (scene == L"about") {
    runAboutDialog(app.instance, nullptr);
  } else if (scene == L"password") {
    s.password = u"secret";
    PasswordDialogData data{s, nullptr};
    runPasswordDialog(app.instance, nullptr, data);
  } else if (scene == L"sealpassword") {
    SealPasswordData data;
    data.language = s.language;
    runSealPasswordDialog(app.instance, nullptr, data);
  } else if (scene == L"pngname") {
    PngNameDialogData data{s};
    runPngNameDialog(app.instance, nullptr, data);
  } else {
    return 2;
  }
  return 0;
}
