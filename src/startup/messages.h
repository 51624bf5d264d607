// Texts of the stub: the language file, the string table, status messages
// and the system's error text.
#pragma once

#include <cstdint>

#include <windows.h>

constexpr uint32_t StatusTextSize = 512;
constexpr uint32_t StatusCaptionSize = 50;
constexpr uint32_t SystemErrorTextSize = 255;

// Copies the language file's text of `key` in `section` into the buffer and
// answers its length; 0 without a language file (the buffer is untouched) or
// for a missing key (the buffer then holds an empty text).
int ReadLangString(const char* section, int key, char* buffer, uint32_t size);

// Shows the message of a status with the caption of `captionId`, the
// package's Title taking the caption's place. Answers the button pressed, or
// 0 in silent mode, where nothing is shown.
int ShowStatusMessage(HWND owner, int id, int captionId, UINT style);

// The text of GetLastError, without trailing white space. The buffer is
// shared by every call.
const char* SystemErrorText();
