// Module MODNET: one Modbus ASCII request/reply exchange with the slave on the open port, and the
// system's communication globals.
#pragma once

#include <cstdint>

#include "serial/comport.h"
#include "timers/pctimer.h"

inline constexpr int modBufSize = 128;
inline constexpr int modFrameMax = 513;  // the longest Modbus ASCII frame, ':' to LF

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

// ---- The command mode's transaction ----------------------------------------------------------
// The same transaction as modNet's, through the same port, collector and checks, for any Modbus
// table and frames up to modFrameMax characters, with its time-out in milliseconds.

// One request of the command mode.
struct ModCommand {
  uint8_t unit = 1;                  // 0: broadcast, writes only: nothing is awaited
  uint8_t function = 3;              // 1, 2, 3, 4 read; 5, 6, 15, 16 write
  uint16_t address = 0;              // wire address (0-based)
  uint16_t count = 1;                // bits or registers (1 for 5 and 6)
  const uint16_t* values = nullptr;  // writes: `count` registers, or coil states 0/1
  uint16_t* results = nullptr;       // reads: `count` registers, or bits as 0/1
  int32_t timeoutMs = 1000;          // for the reply's first character and between characters
  // Any other function, carried as it is: `count` bytes after the function code (0 to
  // modMaxRawBytes), sent as they are; its reply is checked for its frame, LRC, slave address and
  // function code (or an exception), whatever its length. Null for the functions above.
  const uint8_t* data = nullptr;
  int32_t guardMs = 0;  // after a failure: the quiet the next request to the unit waits for
                        // (the time-out when shorter)
};

// The limits of one request, in points (bits or registers).
inline constexpr uint16_t modMaxReadBits = 2000;
inline constexpr uint16_t modMaxReadRegisters = 125;
inline constexpr uint16_t modMaxWriteCoils = 1968;
inline constexpr uint16_t modMaxWriteRegisters = 123;
inline constexpr uint16_t modMaxRawBytes = 252;  // a PDU of 253 bytes, its function code included

// 0, modTimeout, modInvalidReply (reason in modReplyFault), the exception code, or
// modRequestTooLong: nothing is sent, since the request cannot be made (a count of 0 or past the
// protocol's limits, another function code without data, a broadcast read, no values or no room
// for results).
//
// The time-out starts when the port's transmitter has sent the request's last character (a wait
// for that, bounded by the request's length at 1200 baud and the time-out, comes first) and is
// restarted with every character received. The whole wait is bounded as modNet's is, with the
// time-out in place of modNet's 20 ticks. The wait idles between interrupts. No bound ends early:
// each adds the fine clock's resolution (pcMicrosResolution), and is seen at the first interrupt
// or BIOS tick after it has run out.
int16_t modCommand(const ModCommand& command);
extern char modCmdTxBuf[modFrameMax + 1];  // the last request frame, as sent, NUL-terminated
extern char modCmdRxBuf[modFrameMax + 1];  // the last reply, as received; modCmdRxLength chars
extern int16_t modCmdRxLength;
// The bytes of the last reply that passed its checks (an exception reply too), from the slave
// address to the last data byte, without the LRC; modCmdReplyLength 0 when none did.
extern uint8_t modCmdReply[modFrameMax / 2];
extern int16_t modCmdReplyLength;
// The late reply the last modCommand's wait dropped, if any: the unit it named (-1: none) and its
// time from that unit's failed request, in microseconds. After a time-out or a refused reply
// (modNet's or modCommand's) the unit is marked: the next request to it leaves once the line has
// been quiet for the time-out, dropping what came meanwhile, and a good frame naming it in
// another unit's reply wait is its late reply, dropped there while the wait goes on.
extern int16_t modCmdLateUnit;
extern int32_t modCmdLateUs;
// Whether the last modCommand's refused reply was its own request, character for character: the
// line echoes what is sent (an RS-485 adapter that hears itself) and no slave answered. A write
// of one coil or register cannot tell: its normal reply repeats the request.
extern bool modCmdEchoed;
// Forgets every unit's failure: what follows is another line (a test's new slave, a new device).
void modForgetFailures();
// Listens, sending nothing, until the line has been quiet for quietMs (within the whole wait's
// noise room), for the late replies of marked units: each is told to `heard` with the unit it
// names and its time from that unit's request, and its unit's mark goes. Gives how many.
using LateReplyHeard = void (*)(uint8_t unit, int32_t us, void* context);
int16_t modCmdListen(int32_t quietMs, LateReplyHeard heard, void* context);
// Characters the last modCommand dropped while it waited for a quiet line before its request: a
// late reply to the unit's failed request, or noise, came meanwhile.
extern int32_t modCmdGuardDropped;
// From the moment the request's last character was sent to the reply's LF, in microseconds;
// -1 when no reply ended with its LF (a time-out, a broadcast, a request not sent).
extern int32_t modCmdResponseUs;

// The text of an exception code: exceptionString for 0 to 8, the gateway codes 10 and 11, and
// "UNKNOWN EXCEPTION" for any other.
const char* exceptionText(int16_t code);
