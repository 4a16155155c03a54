#pragma once
// The description of the machine the program runs on when KELTRA_SIM_MACHINE names none.

#include <string_view>

namespace sim {

extern const std::string_view kDefaultMachine;

}  // namespace sim
