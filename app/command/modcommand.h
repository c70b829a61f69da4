// The system's transaction as the subcommands use it (module MODNET): any function code, up to the
// longest frame, with its own unit address and time-out. Declared here until MODNET declares it;
// the results and the fault texts are MODNET's (modTimeout, modInvalidReply with modReplyFault,
// an exception code, modRequestTooLong).
#pragma once

#include <cstdint>

#include "modbus/modnet.h"

inline constexpr int modFrameMax = 513;

struct ModCommand {
  uint8_t unit = 1;
  uint8_t function = 3;
  uint16_t address = 0;  // wire address
  uint16_t count = 1;
  const uint16_t* values = nullptr;
  uint16_t* results = nullptr;
  int32_t timeoutMs = 1000;
};

int16_t modCommand(const ModCommand& command);

extern char modCmdTxBuf[modFrameMax + 1];
extern char modCmdRxBuf[modFrameMax + 1];
extern int16_t modCmdRxLength;
extern int32_t modCmdResponseUs;
