#pragma once
// The help texts, written to standard output whatever the silent option says: the caller decides
// when to print them.

// The four general commands.
void PrintGeneralHelp();
// Every hub command with its arguments and examples.
void PrintUsbHelp();
// Every Ethernet command with its arguments and examples.
void PrintLanHelp();
