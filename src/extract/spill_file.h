// The scratch file the cabinet decoder asks for when a Quantum window does
// not fit in memory: the request "*" gets a new file of a unique name in the
// temporary folder, deleted when the decoder closes it, and by the clean-up
// should that not have happened.
#pragma once

#include <cstdint>

// The path of the last scratch file made; none before the first.
extern char* SpillFilePath;

// The decoder's open callback: the scratch file for "*", else the file.
intptr_t OpenDecoderFile(char* name, int flags, int mode);

// Deletes the last scratch file if it is still there.
void DeleteSpillFile();
