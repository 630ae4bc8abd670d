// A test that runs the desktop program's App in process, in a folder of
// its own (the current directory while the test runs, so options.txt
// lives there), with the main window made by the test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "dialog_driver.h"
#include "engine/temp_dir.h"
#include "shell/app.h"

namespace pixcrate::shell {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t old[MAX_PATH * 4] = {};
    GetCurrentDirectoryW(static_cast<DWORD>(std::size(old)), old);
    oldDirectory_ = old;
    ASSERT_TRUE(SetCurrentDirectoryW(dir_.path().wstring().c_str()));
    app_.instance = instance();
    app_.openDocument = [](HWND, const std::u16string&) {};
  }
  void TearDown() override {
    if (app_.window != nullptr) DestroyWindow(app_.window);
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    }
    SetCurrentDirectoryW(oldDirectory_.c_str());
  }

  testing::TempDir dir_;
  std::wstring oldDirectory_;
  App app_;
};

}  // namespace pixcrate::shell
