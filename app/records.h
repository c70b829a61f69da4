// What the program records beside the screen, for the menus and the subcommands alike: the timed
// traffic log (--log) and the capture (--pcap). Both are opened before the board is configured,
// so that every line logs to them; a file that cannot be opened ends the program before it
// starts (status 1), one that later cannot be written is told once and dropped. The capture is
// refused when it is the log's own file.
#pragma once

#include <string>

#include "platform/host/board/hostoptions.h"

// Opens the log and the capture that `host` names, the log starting with `header`; false, with
// one line on standard error, when one cannot be opened. A write that meets the file-size limit
// fails from now on instead of ending the program.
// `prefix` begins each of those lines: the menus' "vorten", the subcommands' own.
bool openRecords(const platform::HostOptions& host, const std::string& header,
                 const char* prefix = "vorten");

// A notice of the program's own: on the console's error stream and in the log.
void tell(const std::string& text);
