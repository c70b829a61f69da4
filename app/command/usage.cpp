// The usage texts of the subcommands (vorten read --help).
#include <string>

#include "app/command/cmdline.h"

namespace command {

namespace {

constexpr const char* synopses[] = {
    "Usage: vorten read TABLE ADDRESS|REFERENCE [COUNT] [OPTION]...\n"
    "Reads COUNT values (default 1) from ADDRESS on and prints them; a read larger than one\n"
    "request takes is made in several.\n",
    "Usage: vorten write TABLE ADDRESS|REFERENCE VALUE... [OPTION]...\n"
    "Writes the values from ADDRESS on, in one request: one coil or register with function 5\n"
    "or 6, several with 15 or 16 (up to 1968 coils or 123 registers).\n",
    "Usage: vorten poll TABLE ADDRESS|REFERENCE [COUNT] [OPTION]...\n"
    "Reads the values again and again until Ctrl-C, SIGTERM, q and Enter typed on its\n"
    "terminal (or --count polls) and then shows a summary; on a terminal the table is\n"
    "redrawn in place, otherwise one row per poll. Other input is never read.\n",
    "Usage: vorten scan [UNITS] [OPTION]...\n"
    "Probes each unit (default 1-247; a list such as 1,5,10-20) with a read of one holding\n"
    "register and lists every unit that answered, with a reply or an exception, and its\n"
    "response time.\n",
    "Usage: vorten detect [OPTION]...\n"
    "Tries each speed and format, the most common first, until a device answers (the unit\n"
    "given, else the first of 1-247 at each setting), shows what came back at each and\n"
    "prints the options to use: --baud 19200 --format 7E1 --unit 17.\n",
};

constexpr const char* tablesText =
    "\n"
    "TABLE: coils (co), discrete-inputs (di), holding-registers (hr), input-registers (ir).\n"
    "ADDRESS: from 1, as in the menus (register 1 is address 0 on the wire); see -0.\n"
    "REFERENCE: TABLE and ADDRESS in one, as device manuals write them: 40001 is hr 1\n"
    "(0xxxx coils, 1xxxx discrete inputs, 3xxxx input registers, 4xxxx holding\n"
    "registers; six digits, 400001 to 465536, for the whole address space).\n"
    "\n"
    "The line (COM1):\n"
    "  -d, --device DEV  the host device, tcp://HOST:PORT or rfc2217://HOST:PORT\n"
    "                    (also --com1; default $VORTEN_COM1, else /dev/ttyS0)\n"
    "  -b, --baud N      1200 2400 4800 9600 (default) 19200 38400 57600 115200\n"
    "      --format FMT  7N2 (default, as the menus use), 7E1, 7O1, 8N1, 8E1, 8O1, 8N2\n"
    "  -u, --unit N      the slave's unit address, 1 to 247 (default 1); read and poll\n"
    "                    also take a list, as 1,5,10-12, with rows naming their unit\n"
    "  -t, --timeout MS  wait for a reply this long (default 1000)\n"
    "      --delay MS    pause between requests (default 2)\n"
    "      --log FILE    append a timed log of the traffic on the line to FILE\n"
    "      --pcap FILE   write every frame to FILE as a capture Wireshark decodes\n"
    "      --profile NAME  start from the settings of a profile (vorten profiles)\n"

    "      --rs485       put the port into the kernel's 2-wire RS-485 mode (RTS on send)\n"
    "      --echo        the adapter echoes what is sent: drop the echo before the reply\n";

constexpr const char* readText =
    "  -0, --zero-based  ADDRESS is the wire address, from 0\n"
    "      --retries N   send a request that timed out or got an invalid reply again, N times\n"
    "      --max-per-request N  points in one request (default 2000 bits, 125 registers)\n";

constexpr const char* writeText =
    "  -0, --zero-based  ADDRESS is the wire address, from 0\n"
    "      --multiple    use function 15 or 16 for a single value too\n"
    "      --verify      read the points back and fail (status 6) when they differ\n"
    "  (unit 0 broadcasts: every slave carries it out and none answers)\n";

constexpr const char* pollText =
    "  -i, --interval MS pause between one poll and the next (default 1000; 0: back to\n"
    "                    back, with --delay between them)\n"
    "  -c, --count N     stop after N polls (-1, --once: one poll)\n";

constexpr const char* valuesText =
    "\n"
    "Values:\n"
    "      --type T      registers as uint16 (default), int16, hex, int32, uint32,\n"
    "                    float32, string (two characters a register) or bits\n"
    "      --order O     32-bit values: ABCD (default, big-endian), CDAB, BADC, DCBA\n"
    "  -o, --output F    text (default), csv or json (one object a line)\n"
    "  -h, --help        show this text\n"
    "\n"
    "Exit status: 0 every request answered, 1 the log cannot be opened, 2 bad command\n"
    "line, 4 time-out, 5 exception reply, 6 invalid reply, 7 the line cannot be opened\n"
    "or is in use, 8 interrupted before the last request.\n";

constexpr const char* probeLineText =
    "\n"
    "The line (COM1):\n"
    "  -d, --device DEV  the host device, tcp://HOST:PORT, rfc2217://HOST:PORT or wire:PTY\n"
    "                    (also --com1; default $VORTEN_COM1, else /dev/ttyS0)\n"
    "      --rs485       put the port into the kernel's 2-wire RS-485 mode (RTS on send)\n"
    "      --echo        the adapter echoes what is sent: drop the echo before the reply\n";

constexpr const char* scanText =
    "  -b, --baud N      1200 2400 4800 9600 (default) 19200 38400 57600 115200\n"
    "      --format FMT  7N2 (default), 7E1, 7O1, 8N1, 8E1, 8O1, 8N2\n";

constexpr const char* detectText =
    "  -u, --unit N      the device's unit address: one probe at each setting\n"
    "      --quick       without --unit: try units 1 and 247 only at each setting\n"
    "      --all         go on after the first setting that answers\n"
    "      --save NAME   keep the device and what was found as profile NAME\n";

constexpr const char* probeText =
    "  -t, --timeout MS  wait this long for each reply (default: 50 ms and the time the\n"
    "                    request and the reply take on the line at the speed and format)\n"
    "      --delay MS    pause after a reply before the next probe (default 2)\n"
    "      --probe T:A   the probe: a read of table T at address A (default\n"
    "                    holding-registers:1)\n"
    "  -0, --zero-based  A is the wire address, from 0\n"
    "      --log FILE    append a timed log of the traffic on the line to FILE\n"
    "      --pcap FILE   write every frame to FILE as a capture Wireshark decodes\n"
    "      --profile NAME  start from the settings of a profile (vorten profiles)\n"
    "  -o, --output F    text (default), csv or json (one object a line)\n"
    "  -h, --help        show this text\n"
    "\n"
    "Exit status: 0 a device answered, 1 the log cannot be opened, 2 bad command line,\n"
    "4 no device answered, 7 the line cannot be opened or is in use, 8 interrupted\n"
    "(what was found so far is shown).\n";

std::string probeUsage(Verb verb) {
  std::string text = synopses[static_cast<int>(verb)];
  text += probeLineText;
  text += verb == Verb::scan ? scanText : detectText;
  text += probeText;
  return text;
}

}  // namespace

std::string usageOf(Verb verb) {
  if (verb == Verb::scan || verb == Verb::detect) return probeUsage(verb);
  constexpr const char* own[] = {readText, writeText, pollText};
  std::string text = synopses[static_cast<int>(verb)];
  text += tablesText;
  text += own[static_cast<int>(verb)];
  if (verb == Verb::poll) text += readText;
  text += valuesText;
  return text;
}

}  // namespace command
