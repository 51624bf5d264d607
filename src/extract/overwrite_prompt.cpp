#include "extract/overwrite_prompt.h"

#include "startup/run_state.h"

// The question needs the dialog templates of the wizard; without a dialog
// the file is overwritten and the next existing file asks again.
int AskOverwrite(const char*, bool* overwrite)
{
    *overwrite = true;
    return OverwriteAsk;
}
