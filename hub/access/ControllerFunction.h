#pragma once
// Settings of the search for a hub's controller function that outlive one open.

#include <cstdint>

// How long an open waits for the controller function's driver, in ms; the hub services set it
// before they open a hub, HCEOpen from its argument.
extern std::int32_t g_hceOpenTimeout;

// Set by OpenHubByVid. While it is 0, the second search pass also takes a function whose
// product ID is 0.
extern std::uint16_t g_extraPidFlag;
