// About, set-password and png name dialogs.
#include <new>

#include "resource.h"
#include "shell/core/shell_text.h"
#include "shell/dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

// Puts the banner text into the dialog when it opens. OK and Cancel both close it, and the
// dialog's result is that command's id. Every other message returns FALSE, which leaves it to the
// dialog manager's default handling.
INT_PTR handleAbout(HWND dialog, UINT message, WPARAM wParam, LPARAM, void*) {
  switch (message) {
    case WM_INITDIALOG:
      SetDlgItemTextW(dialog, IDC_ABOUT_TEXT, wide(aboutBanner()));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR handlePassword(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  // The void pointer is read as the PasswordDialogData that runPasswordDialog hands to runDialog.
  // The About dialog passes nullptr, so this handler can only serve the two password templates.
  auto& d = *static_cast<PasswordDialogData*>(data);
  switch (message) {
    case WM_INITDIALOG:
      // An absent password leaves the edit as the template made it. A present one is shown, even
      // when it is empty.
      if (d.settings.password) SetDlgItemTextW(dialog, IDC_PASSWORD, wide(*d.settings.password));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        // Stored as typed: nothing is trimmed or refused, and an empty edit
        // stores an empty password.
        try {
          d.settings.password = dialogItemText(dialog, IDC_PASSWORD);
        } catch (const std::bad_alloc&) {
          // No copy could be made: the password is then absent, and not saved.
          d.settings.password.reset();
          // The instance is taken from the dialog's own window. This lets the error strings load
          // from the module that holds the template.
          const HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(dialog, GWLP_HINSTANCE));
          MessageBoxW(dialog, wide(loadString(instance, IDS_PASSWORD_SAVE_FAILED, Language::English)),
                      wide(loadString(instance, IDS_ERROR_CAPTION, Language::English)), MB_ICONERROR);
          EndDialog(dialog, IDOK);
          return TRUE;
        }
        // save runs only after the new text is stored, and only when a callback was set. Cancel
        // skips both and leaves the settings as they were.
        if (d.save) d.save();
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

INT_PTR handlePngName(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  auto& d = *static_cast<PngNameDialogData*>(data);
  switch (message) {
    case WM_INITDIALOG:
      // The name is cleared on open, so after the dialog it is present only if OK was pressed, and
      // then it holds the cleaned edit text.
      d.settings.pngName.reset();
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK) {
        d.settings.pngName = cleanPngName(dialogItemText(dialog, IDC_PNG_NAME));
        EndDialog(dialog, IDOK);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        d.settings.pngName.reset();
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

INT_PTR runAboutDialog(HINSTANCE instance, HWND owner) {
  return runDialog(instance, owner, IDD_ABOUT, &handleAbout, nullptr);
}

INT_PTR runPasswordDialog(HINSTANCE instance, HWND owner, PasswordDialogData& data) {
  // Only Language::Japanese picks the Japanese template. Any other setting gets the English one.
  const WORD id = data.settings.language == Language::Japanese ? IDD_PASSWORD_JAPANESE
                                                               : IDD_PASSWORD_ENGLISH;
  return runDialog(instance, owner, id, &handlePassword, &data);
}

INT_PTR runPngNameDialog(HINSTANCE instance, HWND owner, PngNameDialogData& data) {
  const WORD id = data.settings.language == Language::Japanese ? IDD_PNG_NAME_JAPANESE
                                                               : IDD_PNG_NAME_ENGLISH;
  return runDialog(instance, owner, id, &handlePngName, &data);
}

}  // namespace pixcrate::shell
