/*
 * Turns a Windows error number into UTF-8 text, or into "error" and the number when the system has
 * no text for it.
 */
#pragma once

#include <string>

#include <windows.h>

#include "shared/utf16.hpp"

namespace marlinth {

// Windows' own words for an error code, without the trailing line break.
inline std::string systemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length ? std::wstring(text, length) : std::wstring();
    LocalFree(text);
    // In English, error 5 gives "Access is denied.\r\n", which loses its line break and full stop
    // here and becomes "Access is denied".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : utf8(message);
}

}  // namespace marlinth
