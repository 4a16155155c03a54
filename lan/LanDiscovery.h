#pragma once
// Discovery of one family's adapters through its control device: the table is emptied, the
// control device opened again, and slots 0, 1, ... visited while the driver answers a location
// for them, at most LAN_MAX_ADAPTERS. Each found adapter gets its family object and is
// described by the family; a failure there ends the walk with that record counted and found but
// not listed.

#include <string>
#include <vector>

#include "lan/LanAdapterRecord.h"
#include "lan/LanControlClient.h"

struct LanWalk {
    const LanFamilyRow& family;
    const char* name;  // "get_qe1377_devices" or "get_QE1677_devices", for the log
    LanServicesPtr (*create)();
    // Fills the record's IDs and `mac` (the MAC address text); false ends the walk, with the
    // reason in the record's last error.
    bool (*describe)(int index, LanAdapterRecord& record, std::string& mac);
    int indexOffset;  // added to the index the device texts show
};

// The device texts, one per adapter listed. An open failure leaves its code in record 0.
std::vector<std::string> lan_discover(const LanWalk& walk);
