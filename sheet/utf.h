// Conversions between UTF-8 (the program's text) and UTF-16 (the automation layer's wide strings
// and the workbook's strings).
#pragma once

#include <string>
#include <string_view>

namespace sheet {

// Ill-formed input (bad bytes, overlong forms, lone surrogates) becomes U+FFFD; never throws.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace sheet
