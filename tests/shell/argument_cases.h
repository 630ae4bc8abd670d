// Argument texts and the paths Windows makes of them, for the portable
// splitter's table and for the check against the system's own splitting.
#pragma once

#include <string>
#include <vector>

namespace pixcrate::shell {

struct ArgumentCase {
  const char16_t* text;
  std::vector<std::u16string> paths;
};

inline const ArgumentCase kArgumentCases[] = {
    {u"", {}},
    {u" \t  ", {}},
    {u"C:\\bare\\path.txt", {u"C:\\bare\\path.txt"}},
    {u"  C:\\one\tD:\\two  ", {u"C:\\one", u"D:\\two"}},
    {u"\"C:\\a b\\one.png\"", {u"C:\\a b\\one.png"}},
    {u"\"C:\\a b\\x.txt\" D:\\y.txt  \"E:\\z\"", {u"C:\\a b\\x.txt", u"D:\\y.txt", u"E:\\z"}},
    {u"C:\\データ\\写真.jpg", {u"C:\\データ\\写真.jpg"}},
    {u"\"\"", {u""}},
    {u"\"\" x", {u"", u"x"}},
    // Quotes may open and close inside a path.
    {u"C:\\a\" b\"c", {u"C:\\a bc"}},
    {u"\"C:\\one\" \"unpaired", {u"C:\\one", u"unpaired"}},
    // Backslashes count only before a quote: a quoted folder ending in one
    // backslash escapes its closing quote; two give one backslash.
    {u"\\\\server\\share\\f", {u"\\\\server\\share\\f"}},
    {u"\"C:\\dir\\\" next", {u"C:\\dir\" next"}},
    {u"\"C:\\dir\\\\\" next", {u"C:\\dir\\", u"next"}},
    {u"a\\\\\\\"b", {u"a\\\"b"}},
    // Runs of quotes: inside a quoted run two give a literal one and end it.
    {u"\"a\"\"b\" c", {u"a\"b c"}},
    {u"\"\"\"a\"", {u"\"a"}},
};

}  // namespace pixcrate::shell
