// The question asked before an existing file is overwritten.
#pragma once

// Asks whether to overwrite the existing file at `path`; sets `overwrite`
// for this file and answers the run's new OverwriteMode. May set Cancelled.
int AskOverwrite(const char* path, bool* overwrite);
