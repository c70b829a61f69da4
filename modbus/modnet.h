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
// How many characters of the last reply modRxBuf holds, as they were received (a NUL among them
// included); a NUL follows them.
extern int16_t modRxLength;

// Results of modNet besides 0 (success) and an exception code.
inline constexpr int16_t modTimeout = -1;
inline constexpr int16_t modInvalidReply = -2;  // the reason is in modReplyFault
inline constexpr int16_t modRequestTooLong = -3;

// Why a reply was refused. Each has its text in one table beside exceptionString.
enum class ReplyFault : uint8_t {
  none,
  badFrame,       // not ':' hex CR LF, too long, or the wait ran past its bounds
  badLrc,         // the LRC does not add up
  wrongSlave,     // another slave address
  wrongFunction,  // another function code
  wrongLength,    // not the length the request calls for
  wrongEcho,      // a write's reply repeats another address, value or count
};
const char* replyFaultText(ReplyFault fault);

// Why the last reply was refused, or none after any other result; modReplyError is its text.
extern ReplyFault modReplyFault;
extern const char* modReplyError;

int16_t modNet(int16_t funcCode, int16_t address, int16_t count, int16_t* data);

// The text of an exception code: exceptionString for 0 to 8, the gateway codes 10 and 11, and
// "UNKNOWN EXCEPTION" for any other.
const char* exceptionText(int16_t code);
