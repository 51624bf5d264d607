// Path routines shared by the stub. Paths are ANSI text of at most 259
// characters in buffers of PathBufferSize bytes; the routines that walk text
// step over double-byte characters of the system code page.
#pragma once

#include <cstdint>

// Appends a backslash unless the text already ends with one of its own (not
// the trail byte of a double-byte character). False, leaving the text as it
// was, when there is no room for it.
bool AddTrailingSlash(char* path);

// Removes one final backslash byte.
void StripTrailingSlash(char* path);

// 1 when the path names an existing folder, else 0.
int IsDirectory(const char* path);

// 1 when FindFirstFileA finds the path (wildcards allowed) and, for a
// non-zero mask, the first match has one of the mask's attribute bits.
int PathExists(const char* path, uint32_t attributeMask);

// Creates a folder and its missing parents: 0 created or present, 7 access
// denied, 1 any other failure.
int MakeDirectoryTree(const char* path);

// The path without its last component, when a parent below a drive root is
// left: 1 and the parent in `output` (PathBufferSize bytes), else 0.
int ParentPath(char* output, const char* path);

void TrimLeadingSpace(char* text);
void TrimTrailingSpace(char* text);

// Classifies a typed destination: -1 a drive that does not exist, -2 a
// folder that does not exist yet, 1 an existing drive root, 2 an existing
// folder.
int CheckDestination(const char* path);

// Replaces every byte `from` with `to`; answers the buffer.
char* ReplaceChar(char* text, char from, char to);

// The root of a path for free-space queries: the drive ("C:\") or the share
// ("\\server\share\"). `output` holds PathBufferSize bytes.
void PathRoot(const char* path, char* output);

// Joins `folder` and `name` into `output` (PathBufferSize bytes). False when
// the result would not fit.
bool JoinPath(char* output, const char* folder, const char* name);
