// Module MODNET: one Modbus ASCII request/reply exchange with the slave on the open port, and the
// system's communication globals.
#pragma once

#include <cstdint>

#include "serial/comport.h"
#include "timers/pctimer.h"

inline constexpr int modBufSize = 128;

extern int16_t unitAddress;
extern const char exceptionString[9][32];
extern comPort com;
extern timer comTmr;
extern char modTxBuf[modBufSize];
extern char modRxBuf[modBufSize];

// Results of modNet besides 0 (success) and an exception code.
inline constexpr int16_t modTimeout = -1;
inline constexpr int16_t modInvalidReply = -2;  // the reason is in modReplyError
inline constexpr int16_t modRequestTooLong = -3;

// Why the last reply was refused (one of the texts below), or "" after any other result.
extern const char* modReplyError;

int16_t modNet(int16_t funcCode, int16_t address, int16_t count, int16_t* data);

// The text of an exception code: exceptionString for 0 to 8, the gateway codes 10 and 11, and
// "UNKNOWN EXCEPTION" for any other.
const char* exceptionText(int16_t code);
