#include "hub/services/L3Services.h"

L3Services g_hubServices;

L3Services::L3Services() = default;
L3Services::~L3Services() = default;
