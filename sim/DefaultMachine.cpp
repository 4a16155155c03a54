#include "sim/DefaultMachine.h"

namespace sim {

// Devices join this machine as their models are written.
const std::string_view kDefaultMachine = R"(; The machine the program runs on when KELTRA_SIM_MACHINE names none.
[machine]
administrator = yes
)";

}  // namespace sim
