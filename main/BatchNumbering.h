#pragma once
// Serial numbers and MAC addresses of batch programming: the texts each pass programs, and the
// advance after a pass that programmed them.

#include "main/UsbCommandOptions.h"

// Sets the serial texts (and with `macCase` first the MAC texts) of this pass from the requested
// sequences and prints them. When a sequence is used up it prints so, ends the batch and returns
// false: nothing is to be programmed in this pass.
bool SetNumberedTexts(UsbCommandOptions& options, bool macCase);

// Advances every requested serial sequence, and with `macCase` every requested MAC sequence, by
// its increment.
void AdvanceNumbering(UsbCommandOptions& options, bool macCase);
