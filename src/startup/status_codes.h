// Status codes of a run. A positive status is also the id of its message in
// the string table and its key in the language file's "Strings" section.
#pragma once

constexpr int StatusSuccess = 0;
constexpr int StatusQuietEnd = -1;          // PackageStartup refused, welcome text failed
constexpr int StatusDiskSpaceRefused = -10; // the user gave up at a disk-space prompt

constexpr int StatusExtensionLoadFailed = 1;
constexpr int StatusPackageCorrupt = 2;
constexpr int StatusCannotOpenSelf = 3;
constexpr int StatusCannotReadSource = 5;
constexpr int StatusCannotCreateCabinet = 6;
constexpr int StatusAccessDenied = 7;
constexpr int StatusDecoderUnavailable = 9;
constexpr int StatusNotACabinet = 10;
constexpr int StatusLaunchFailed = 12;
constexpr int StatusNoPackage = 13;
constexpr int StatusBadHeader = 14;
constexpr int StatusInsufficientSpace = 34;
constexpr int StatusBadPassword = 35;
constexpr int StatusOutOfMemory = 38;
constexpr int StatusGeneralFailure = 44;
constexpr int StatusExtensionEntryMissing = 48;
constexpr int StatusDecoderErrorBase = 300; // plus the decoder's error code
constexpr int StatusContinuedFile = 307;
constexpr int StatusOutputFolderFailed = 312;

// String-table ids that are not statuses.
constexpr int StringErrorCaption = 1;
constexpr int StringProductName = 4;
constexpr int StringCancelQuestion = 32;
constexpr int StringUnpackingFormat = 50;
constexpr int StringNoSuchDrive = 52;
