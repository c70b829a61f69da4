// Module VORTEN: the operator console application. main registers the break handler, loads the
// saved port and speed from VORTEN.CFG and runs the main menu; each Modbus command runs with the
// port opened right before it (setupComm) and released right after it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "serial/comport.h"

// The program's revision, shown in the main menu and by --version.
inline constexpr double revisionNumber = 2.02;
inline constexpr const char* revisionDate = "9/16/95";

// Settings. comport and comspeed are saved in VORTEN.CFG; the unit address (module MODNET) is not.
extern int16_t comport;
extern int16_t comspeed;

// Shared by the read and force-coil commands.
extern int16_t coilAddress;
extern int16_t coilCount;
extern int16_t coilStatus;

extern const char cfgFileName[];
extern std::FILE* cfgHandle;
extern char fileLine[128];

// ---- The run's port, from the program's command line ----
// Set by the program before vortenMain, or null. loadConfig calls it once VORTEN.CFG is read,
// with the port the file holds, and this run starts on the port it gives (a code outside
// COM1..COM4 keeps the file's). The settings do not count as changed, and VORTEN.CFG keeps the
// file's port until the port menu chooses one.
extern int16_t (*chooseRunPort)(int16_t filePort);

int ControlBreakHandler();
void loadConfig();
void configComm();
void setupComm();
void readBits(int16_t funcCode);
void writeBit();
void regCmd();
// Prints the last reply (modRxBuf) through format's one %s: what came, control characters as
// <hh>, a closing CR LF as itself; the line always ends.
void printReply(const char* format);

// The program: never returns (exit 0 on 6 or Esc, 3 when VORTEN.CFG cannot be written).
[[noreturn]] void vortenMain();
