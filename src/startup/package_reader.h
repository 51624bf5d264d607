// Finds the package behind the stub's PE image and reads its header.
#pragma once

#include <cstdint>

// Where the package starts: the end of the section data of the PE image open
// as `file`. 0 for an invalid handle or an image without sections.
uint32_t LocatePackage(intptr_t file);

// Reads, unscrambles and parses the header of the package attached to the
// file at `path`. Answers 0, 3 (cannot open), 13 (nothing attached), 14 (bad
// header), 38 (out of memory) or the status of the header's payloads.
int ReadPackage(char* path);
