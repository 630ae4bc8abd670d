/*
 * Lets a dialog procedure be a plain function with a data pointer. runDialog keeps the handler and
 * the data in a binding on its own stack and passes its address as the creation parameter.
 * dialogProc keeps that address in the window and forwards each message to the handler.
 */
#include "shell/dialogs.h"

namespace pixcrate::shell {
namespace {

struct DialogBinding {
  DialogHandler handler;
  void* data;
};

INT_PTR CALLBACK dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    // Stored before it is read, so WM_INITDIALOG itself reaches the handler.
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
  }
  auto* binding = reinterpret_cast<DialogBinding*>(GetWindowLongPtrW(dialog, DWLP_USER));
  // A few messages (WM_SETFONT) arrive before WM_INITDIALOG.
  if (binding == nullptr) return FALSE;
  return binding->handler(dialog, message, wParam, lParam, binding->data);
}

}  // namespace

INT_PTR runDialog(HINSTANCE instance, HWND owner, WORD templateId, DialogHandler handler,
                  void* data) {
  // Stays valid because DialogBoxParamW returns only when the dialog has ended.
  DialogBinding binding{handler, data};
  return DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId), owner, &dialogProc,
                         reinterpret_cast<LPARAM>(&binding));
}

}  // namespace pixcrate::shell
