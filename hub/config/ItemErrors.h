#pragma once
// The last errors that the configuration item calls leave in a hub record.

#include "hub/access/HubErrorCode.h"

namespace item_error {

// A call would hold more records than its record array, or a string record more than 255 bytes.
constexpr HubErrorCode kTooManyRecords = 8;
// The QH21XX default configuration block is needed for a join but could not be read.
constexpr HubErrorCode kDefaultBlockUnreadable = 0x1000;
// The raw memory writes of "xdataentry" or "xdataprogram" could not be read.
constexpr HubErrorCode kRawWritesUnreadable = 0x1012;

}  // namespace item_error
