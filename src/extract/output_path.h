// Where an extracted file may go: the checks on a stored name and the
// tidying of composed paths.
#pragma once

// Whether a stored name may be written below the extraction folder. With the
// folder tree kept, no component may be "..", ".", or empty, hold a colon
// (a drive or a stream), or make the name start at a root; Windows takes "/"
// as a separator too. Without it, only the part after the last backslash is
// used, and it must be a plain name.
bool StoredNameAllowed(const char* name, bool keepFolderTree);

// Copies a path dropping every backslash that follows another, but keeping
// a leading pair (a network path). Source and destination may be the same.
void CollapseBackslashes(const char* source, char* destination);
