// A transaction's result code as a subcommand's outcome, with the texts the menus show.
#pragma once

#include <cstdint>

#include "app/command/transport.h"

namespace command {

Result resultOf(int16_t status);

}  // namespace command
