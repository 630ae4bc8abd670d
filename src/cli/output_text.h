// How pxc shows what it did not make up itself: names and paths quoted so
// that nothing in them acts on a terminal or breaks a line, text made safe
// for a terminal, and names in JSON kept exact.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace pixcrate::cli {

// `name` as a shell reads it back: as it is when it holds only letters,
// digits, non-ASCII text and "%+,-./:=@_" (and "\\" on Windows, where it
// separates folders); else in single quotes, with
// every control character (C0, DEL, C1), every byte that is not UTF-8 text
// (a lone surrogate U+DC80..U+DCFF on POSIX, as platform::pathFromNative
// makes them), any other lone surrogate and the invisible characters that
// reorder or hide text written as $'...' escapes between the quoted parts:
// "a\nb" -> 'a'$'\n''b'.
std::string quoteName(const std::u16string& name);
// The same for a UTF-8 name, its bytes that are not UTF-8 escaped.
std::string quoteName(const std::string& utf8Name);

// Text for a terminal: the escapes quoteName uses for the same characters,
// written as they are without quotes (ESC as \033, a newline as \n), and
// every other character as it is. For message text that may hold names.
std::string terminalSafe(const std::u16string& text);
std::string terminalSafe(const std::string& utf8Text);

// Stores `text` under `key` in `object`: as UTF-8 text when it is valid
// Unicode, so exactly; otherwise (a lone surrogate) as UTF-8 with U+FFFD
// in place of each lone surrogate under `key`, and its exact UTF-16 code
// units, a number each, under `key` + "Utf16".
void putExactText(nlohmann::ordered_json& object, const std::string& key,
                  const std::u16string& text);

// A stored name ("\" or "/" between folders) with this system's separator.
std::u16string nativeName(const std::u16string& storedName);

}  // namespace pixcrate::cli
