// The Options dialog: shape and size of the pngs, bit depth, alpha, memory
// usage level and encryption level, with a live estimate of what one png
// holds, and beside them the package extensions of pixcrate.ini: recovery
// pngs (with what they cost), sealing and the checks png. Everything edits
// a working copy until OK.
#include <iterator>
#include <optional>

#include "resource.h"
#include "shell/dialogs.h"
#include "shell/win_text.h"

namespace pixcrate::shell {
namespace {

// The caller's data is touched only by onOk; every control edits the working copy, so Cancel, or
// closing after Default, leaves the settings as they were.
struct OptionsState {
  OptionsDialogData& data;
  Settings working;  // output options only: never the password or png name
};

struct ShapeButton {
  int id;
  Shape shape;
};
// One table serves both directions: showWorkingCopy checks buttons from it, and handleOptions
// turns a click back into a shape. A new shape needs only one entry here.
constexpr ShapeButton kShapeButtons[] = {
    {IDC_SQUARE, Shape::Square},           {IDC_NEAR_SQUARE, Shape::NearSquare},
    {IDC_FIXED_WIDTH, Shape::FixedWidth},  {IDC_FIXED_HEIGHT, Shape::FixedHeight},
    {IDC_FIXED_SIZE, Shape::FixedSize},
};

// A combo item's index is the memory level itself: CB_SETCURSEL is sent the level and
// CB_GETCURSEL's result is stored as the level. Reordering these entries would shift every level.
constexpr const wchar_t* kMemoryLevels[] = {L"1", L"2", L"3", L"4", L"5", L"6", L"7", L"8", L"MAX"};

void check(HWND dialog, int id, bool on) {
  SendDlgItemMessageW(dialog, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

// Width and height come from the edits' current text, not from the working copy, which does not
// track them. The estimate therefore follows each keystroke, while alpha and bit depth come from
// the working copy.
void updateEstimate(HWND dialog, const Settings& working) {
  const std::u16string width = dialogItemText(dialog, IDC_WIDTH);
  const std::u16string height = dialogItemText(dialog, IDC_HEIGHT);
  SetDlgItemTextW(dialog, IDC_ESTIMATE,
                  wide(capacityEstimateText(width, height, working.alpha, working.sixteenBit)));
  SetDlgItemTextW(dialog, IDC_RECOVERY_ESTIMATE,
                  wide(recoveryEstimateText(width, height, working.alpha, working.sixteenBit,
                                            dialogItemText(dialog, IDC_RECOVERY),
                                            working.language)));
}

void showWorkingCopy(HWND dialog, const Settings& working) {
  bool known = false;
  // When the stored shape matches none of the buttons, Near square is checked instead.
  // working.shapeMode keeps the unknown value, so OK writes it back unless a shape button is
  // clicked.
  for (const ShapeButton& b : kShapeButtons) known |= b.shape == working.shapeMode;
  for (const ShapeButton& b : kShapeButtons) {
    check(dialog, b.id, known ? b.shape == working.shapeMode : b.shape == Shape::NearSquare);
  }
  // Each edit change notifies and recomputes the estimate.
  SetDlgItemTextW(dialog, IDC_WIDTH, std::to_wstring(working.width).c_str());
  SetDlgItemTextW(dialog, IDC_HEIGHT, std::to_wstring(working.height).c_str());
  check(dialog, IDC_8_BIT, !working.sixteenBit);
  check(dialog, IDC_16_BIT, working.sixteenBit);
  check(dialog, IDC_ALPHA, working.alpha);
  SendDlgItemMessageW(dialog, IDC_MEMORY_LEVEL, CB_SETCURSEL,
                      static_cast<WPARAM>(working.memoryLevel), 0);
  check(dialog, IDC_FULL, working.fullEncryption);
  const PackageIni& package = working.package;
  SetDlgItemTextW(dialog, IDC_RECOVERY,
                  wide(recoveryText(package.recoveryCount, package.recoveryPercent)));
  check(dialog, IDC_SEAL, package.seal);
  check(dialog, IDC_CHECKS, package.checks);
  // Run once more after every control holds the working copy, so the estimate matches the final
  // state of all of them.
  updateEstimate(dialog, working);
}

bool isChecked(HWND dialog, int id) {
  return SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

// False, after saying what to type, when the recovery pngs' text is no
// amount; the dialog then stays open.
bool onOk(HWND dialog, OptionsState& state) {
  // Only the recovery text can stop OK; width and height are clamped rather than refused.
  const std::optional<RecoveryAmount> recovery =
      parseRecoveryText(dialogItemText(dialog, IDC_RECOVERY));
  if (!recovery) {
    const bool ja = state.working.language == Language::Japanese;
    MessageBoxW(dialog,
                ja ? L"リカバリー png には 0、3 のような個数、または 10% のような割合を入力してください。"
                   : L"Recovery pngs: type 0, a count such as 3, or a percentage such as 10%.",
                ja ? L"エラー" : L"Error", MB_ICONERROR);
    SetFocus(GetDlgItem(dialog, IDC_RECOVERY));
    return false;
  }
  // Fields are copied one by one. The settings' mode, language and view stay as they were, and the
  // working copy never carries a password or png name.
  Settings& s = state.data.settings;
  Settings& w = state.working;
  w.package.recoveryCount = recovery->count;
  w.package.recoveryPercent = recovery->percent;
  s.package = w.package;
  s.shapeMode = w.shapeMode;
  s.alpha = w.alpha;
  s.sixteenBit = w.sixteenBit;
  s.fullEncryption = w.fullEncryption;
  s.memoryLevel = w.memoryLevel;
  s.outputWidth = w.outputWidth;
  s.outputHeight = w.outputHeight;
  // The typed sizes are parsed and clamped only here. Until OK they live only in the edits.
  s.width = clampDimension(parseDecimal(dialogItemText(dialog, IDC_WIDTH)));
  s.height = clampDimension(parseDecimal(dialogItemText(dialog, IDC_HEIGHT)));
  // save is optional; the settings are updated even when it is empty.
  if (state.data.save) state.data.save();
  return true;
}

INT_PTR handleOptions(HWND dialog, UINT message, WPARAM wParam, LPARAM, void* data) {
  // data is the OptionsState on runOptionsDialog's stack, which outlives the modal dialog.
  auto& state = *static_cast<OptionsState*>(data);
  Settings& working = state.working;
  switch (message) {
    case WM_INITDIALOG:
      // Items are inserted in order so that index i is level i. This has to happen before
      // showWorkingCopy selects the stored level.
      for (size_t i = 0; i < std::size(kMemoryLevels); ++i) {
        SendDlgItemMessageW(dialog, IDC_MEMORY_LEVEL, CB_INSERTSTRING, i,
                            reinterpret_cast<LPARAM>(kMemoryLevels[i]));
      }
      showWorkingCopy(dialog, working);
      return TRUE;
    case WM_COMMAND: {
      const int id = LOWORD(wParam);
      const int code = HIWORD(wParam);
      // A shape click changes only the working copy; shape does not feed the estimate, so it is
      // not recomputed.
      for (const ShapeButton& b : kShapeButtons) {
        if (id == b.id && code == BN_CLICKED) working.shapeMode = b.shape;
      }
      switch (id) {
        case IDC_8_BIT:
        case IDC_16_BIT:
          if (code == BN_CLICKED) {
            // Both bit depth radio buttons share this case, and the clicked id decides the depth.
            working.sixteenBit = id == IDC_16_BIT;
            updateEstimate(dialog, working);
          }
          return TRUE;
        case IDC_ALPHA:
          if (code == BN_CLICKED) {
            // The box checks itself; the working copy follows what it shows.
            working.alpha = isChecked(dialog, IDC_ALPHA);
            updateEstimate(dialog, working);
          }
          return TRUE;
        case IDC_FULL:
          if (code == BN_CLICKED) working.fullEncryption = isChecked(dialog, IDC_FULL);
          return TRUE;
        case IDC_SEAL:
          if (code == BN_CLICKED) working.package.seal = isChecked(dialog, IDC_SEAL);
          return TRUE;
        case IDC_CHECKS:
          if (code == BN_CLICKED) working.package.checks = isChecked(dialog, IDC_CHECKS);
          return TRUE;
        case IDC_WIDTH:
        case IDC_HEIGHT:
        case IDC_RECOVERY:
          if (code == EN_CHANGE) updateEstimate(dialog, working);
          return TRUE;
        case IDC_MEMORY_LEVEL:
          if (code == CBN_SELCHANGE) {
            const LRESULT index = SendDlgItemMessageW(dialog, IDC_MEMORY_LEVEL, CB_GETCURSEL, 0, 0);
            // With no selection, CB_GETCURSEL gives CB_ERR (-1), which falls back to the default
            // level, as does any index beyond kMaxMemoryLevel.
            working.memoryLevel = (index < 0 || index > kMaxMemoryLevel)
                                      ? kDefaultMemoryLevel
                                      : static_cast<int32_t>(index);
          }
          return TRUE;
        case IDC_DEFAULT:
          // Only the working copy is reset, and then shown again; the settings change only if OK
          // follows.
          resetOptionDefaults(working);
          showWorkingCopy(dialog, working);
          return TRUE;
        case IDOK:
          // When onOk fails, the dialog stays open with the focus on the recovery edit.
          if (onOk(dialog, state)) EndDialog(dialog, IDOK);
          return TRUE;
        case IDCANCEL:
          EndDialog(dialog, IDCANCEL);
          return TRUE;
        default:
          return FALSE;
      }
    }
    default:
      return FALSE;
  }
}

}  // namespace

INT_PTR runOptionsDialog(HINSTANCE instance, HWND owner, OptionsDialogData& data) {
  // The working copy starts value-initialized and takes only the fields listed below, so the
  // password and png name stay at their defaults.
  OptionsState state{data, {}};
  const Settings& s = data.settings;
  state.working.mode = s.mode;
  state.working.shapeMode = s.shapeMode;
  state.working.width = s.width;
  state.working.height = s.height;
  state.working.outputWidth = s.outputWidth;
  state.working.outputHeight = s.outputHeight;
  state.working.alpha = s.alpha;
  state.working.sixteenBit = s.sixteenBit;
  state.working.fullEncryption = s.fullEncryption;
  state.working.memoryLevel = s.memoryLevel;
  state.working.language = s.language;
  state.working.view = s.view;
  state.working.package = s.package;
  // The language picks the template only; this dialog offers no way to change it.
  const WORD templateId =
      s.language == Language::Japanese ? IDD_OPTIONS_JAPANESE : IDD_OPTIONS_ENGLISH;
  return runDialog(instance, owner, templateId, &handleOptions, &state);
}

}  // namespace pixcrate::shell
