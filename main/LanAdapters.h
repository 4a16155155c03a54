#pragma once
// Finding the Ethernet adapters of both families, listing them (/le) and showing one piece of
// information about one of them (/gl).

#include <string>
#include <vector>

// 1 while the adapter a command works on belongs to the PCIe family.
extern int g_pcieFamilyInUse;

// Fill the adapter table with one family and `list` with one description text per adapter found
// ({"Index":"0","VID":"0424","PID":"7500","Mac":"…"}). The number of adapters, or when there is
// none the reason the first record holds, after saying so unless silent. The PCIe finder also sets
// g_pcieFamilyInUse when it found adapters.
int FindUsbLanAdapters(std::vector<std::string>& list);
int FindPcieLanAdapters(std::vector<std::string>& list);

// /le: the adapters of both families, the PCIe ones numbered after the USB ones. 0 when any was
// listed, else the USB finder's reason.
int ListLanAdapters();

// /gl with `letter` on an open adapter (its index within the family): 0, the code of the failed
// request, or 2 for a letter the family does not know.
int ShowUsbLanAdapterInfo(char letter, int index);
int ShowPcieLanAdapterInfo(char letter, int index);
