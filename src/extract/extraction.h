// The extraction driver: password check, spooling, unscrambling, decoding
// every spooled cabinet, and the decoder's notification routine that decides
// where each file goes.
#pragma once

#include <cstdint>

#include <windows.h>

#include "cab/cab_decoder.h"

// The progress page's window while it extracts; none in a silent run.
extern HWND ProgressPageWindow;

// Extracts the whole package. Answers the status, also stored in RunStatus.
int ExtractPackage(HWND window);

int ExtractCabinets(HWND window);

intptr_t CabinetNotify(int type, CabNotifyInfo* info);

// The output path of a stored name below `folder`, in `output`
// (PathBufferSize bytes); none when the name may not be written there or
// the path does not fit.
char* ComposeOutputPath(char* output, const char* folder, const char* storedName);

int SetExtractedFileInfo(const char* path, const CabNotifyInfo* info);

void ShowUnpackProgress(const char* storedName);
