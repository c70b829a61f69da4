// The operator's dialogue: the main menu, the communication menu and its file, and the three
// Modbus commands. Every text the operator sees stands here as the program prints it.
#include "console/vorten.h"

#include <utility>

#include "modbus/modnet.h"
#include "platform/platform.h"

int16_t comport = COM1;
int16_t comspeed = _9600;
int16_t coilAddress = 0;
int16_t coilCount = 0;
int16_t coilStatus = 0;

const char cfgFileName[] = "VORTEN.CFG";
std::FILE* cfgHandle = nullptr;
char fileLine[128];

int16_t (*chooseRunPort)(int16_t filePort) = nullptr;

namespace {

constexpr char esc = 27;

constexpr const char* mainMenu =
    "   Corvantis\n   VORTEN: Modbus Communications Utility\n   Revision %2.2f %s\n\n"
    "   ---Main Menu---\n1. Communication Parameters.\n2. Read coils.\n3. Read inputs.\n"
    "4. Force single coil.\n5. Read/write registers.\n6. Exit (ESC)\n\nChoose Option: ";

constexpr const char* commConfigMenu =
    "\n\n   ---Communication Menu---\n1. Comm Port       : %s\n2. Baud Rate       : %s\n"
    "3. Unit Address    : %i\n4. Exit (ESC)\n\nChoose Option: ";
constexpr const char* commPortChoice =
    "\n   ---Ports---\n1. COM1\n2. COM2\n3. COM3\n4. COM4\n\nChoose Option: ";
constexpr const char* commBaudRateChoice =
    "\n   ---Baud Rates---\n1. 4800\n2. 9600\n3. 19200\n4. 38400\n\nChoose Option: ";

constexpr char comNames[4][8] = {"COM1", "COM2", "COM3", "COM4"};
constexpr char baudNames[6][8] = {"1200", "2400", "4800", "9600", "19200", "38400"};
constexpr int16_t portCodes = 4;
constexpr int16_t speedCodes = 6;

bool isPortCode(int16_t v) {
  return v >= 0 && v < portCodes;
}
bool isSpeedCode(int16_t v) {
  return v >= 0 && v < speedCodes;
}

// Set when a force-coil command ended on a failure: the main menu is then drawn below its
// message instead of clearing it away at once, so that a failed force does not look like a
// success.
bool keepScreen = false;

// The index of a sub-menu digit 1 to 4, or -1.
int choiceIndex(int key) {
  return key >= '1' && key <= '4' ? key - '1' : -1;
}

// A number as the 16-bit int the design reads it into: taken modulo 2^16 as two's complement
// (65535 is FFFF, like -1; 65537 is 1).
int16_t wrap16(long value) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned long>(value) & 0xFFFF));
}

// An answer parsed as "%i" into a 16-bit value; a line that does not begin with a number leaves
// dst as it was.
bool parseAnswer(const char* line, int16_t& dst) {
  long value = 0;
  if (platform::sscanf(line, "%li", &value) != 1) return false;
  dst = wrap16(value);
  return true;
}

// The entry of `table` for `key`, or null: the menus are driven by tables of their keys.
template <typename Choice, std::size_t N>
const Choice* choiceFor(const Choice (&table)[N], char key) {
  for (const Choice& choice : table)
    if (choice.key == key) return &choice;
  return nullptr;
}

// Reads an answer line; false when it is empty.
template <std::size_t N>
bool readAnswer(char (&line)[N]) {
  platform::gets(line);
  return platform::strlen(line) != 0;
}

void waitForKey() {
  platform::getch();
}

// ---- The run's port -----------------------------------------------------------------------------

// The file's port while this run uses the one the command line chose (chooseRunPort).
bool runPortFromCommandLine = false;
int16_t filePort = COM1;

void applyRunPort() {
  if (chooseRunPort == nullptr) return;
  const int16_t chosen = chooseRunPort(comport);
  if (!isPortCode(chosen) || chosen == comport) return;
  filePort = comport;
  comport = chosen;
  runPortFromCommandLine = true;
}

int16_t portToSave() {
  return runPortFromCommandLine ? filePort : comport;
}

// ---- Configuration file -----------------------------------------------------------------------

[[noreturn]] void failUpdate(const char* message) {
  platform::printf("%s", message);
  platform::exit(3);
}

void writeConfig() {
  cfgHandle = platform::fopen(cfgFileName, "wb");
  if (cfgHandle == nullptr) failUpdate("Not able to open configuration file for update...\r\n");
  platform::printf("Updating configuration file...\n");
  const bool written = platform::fprintf(cfgHandle, "%d %d\n", portToSave(), comspeed) > 0;
  const bool closed = platform::fclose(cfgHandle) == 0;
  cfgHandle = nullptr;
  if (!written || !closed) failUpdate("Not able to write configuration file...\r\n");
}

// ---- Communication menu -----------------------------------------------------------------------

// A sub-menu of the communication menu: digits 1 to 4 set the setting from the table; any other
// key (Esc included) leaves it, shows the notice and waits for a key.
struct SubMenu {
  const char* text;
  int16_t* setting;
  int16_t choices[4];
  const char* invalid;
};

constexpr SubMenu portMenu{commPortChoice,
                           &comport,
                           {COM1, COM2, COM3, COM4},
                           "Invalid Comm Port specified, press any key...\n"};
constexpr SubMenu baudMenu{commBaudRateChoice,
                           &comspeed,
                           {_4800, _9600, _19200, _38400},
                           "Invalid Baud Rate specified, press any key...\n"};

// True when a setting was chosen.
bool runSubMenu(const SubMenu& menu) {
  platform::printf("%s", menu.text);
  const int key = platform::getche();
  platform::printf("\n");
  const int choice = choiceIndex(key);
  if (choice >= 0) {
    *menu.setting = menu.choices[choice];
  } else {
    platform::printf("%s", menu.invalid);
    waitForKey();
  }
  return choice >= 0;
}

void choosePort() {
  if (runSubMenu(portMenu)) runPortFromCommandLine = false;
}
void chooseSpeed() {
  runSubMenu(baudMenu);
}

// The address is read as a 16-bit number, like every answer, before its range is tested.
void unitAddressEntry() {
  char inLine[128];
  platform::printf("\nUnit Address= ");
  platform::gets(inLine);
  platform::printf("\n");
  int16_t value = 0;
  if (parseAnswer(inLine, value) && value > 0 && value < 255) {
    unitAddress = value;
  } else {
    platform::printf("Invalid unit address specified, press any key...\n");
    waitForKey();
  }
}

// The communication menu's keys. A visit to either sub-menu has the file rewritten on leaving,
// whichever key was pressed there; the unit address alone never does.
struct CommChoice {
  char key;
  void (*action)();  // null: leave the menu
  bool changesFile;
};

constexpr CommChoice commChoices[] = {
    {'1', choosePort, true}, {'2', chooseSpeed, true}, {'3', unitAddressEntry, false},
    {'4', nullptr, false},   {esc, nullptr, false},
};

// ---- Showing a reply --------------------------------------------------------------------------

// What a command does after modNet: shows the frames and the failure, if any. true when the
// reply is a good one and the command may go on to its result.
bool showExchange(int16_t status, const char* recvFormat) {
  platform::printf("Send -> %s", modTxBuf);
  if (status == modTimeout) {
    platform::printf("Communications timeout!\n\n");
    return false;
  }
  if (status == modRequestTooLong) {
    platform::printf("Request too long!\n\n");
    return false;
  }
  printReply(recvFormat);
  if (status == modInvalidReply) {
    platform::printf("Invalid reply : %s\n\n", modReplyError);
    return false;
  }
  if (status != 0) {
    platform::printf("NAK : Error message : %s\n\n", exceptionText(status));
    return false;
  }
  return true;
}

// ---- Main menu --------------------------------------------------------------------------------

void runCommand(void (*command)()) {
  setupComm();
  command();
  com.Disable();
}

void readCoils() {
  readBits(1);
}
void readInputs() {
  readBits(2);
}
void leave() {
  platform::exit(0);
}

struct MenuChoice {
  char key;
  void (*action)();
  bool needsPort;
};

constexpr MenuChoice menuChoices[] = {
    {'1', configComm, false}, {'2', readCoils, true}, {'3', readInputs, true},
    {'4', writeBit, true},    {'5', regCmd, true},    {'6', leave, false},
    {esc, leave, false},
};

void act(char key) {
  const MenuChoice* choice = choiceFor(menuChoices, key);
  if (choice == nullptr) return;
  if (choice->needsPort)
    runCommand(choice->action);
  else
    choice->action();
}

}  // namespace

// The reply as the operator sees it: every character received, control characters other than
// a closing CR LF (a NUL included) written as <hh>, so that a device on the line cannot drive the
// terminal and nothing received is hidden. A reply that came with its CR LF ends the line with
// them; any other (an LF alone, a reply cut off) shows all it brought and then ends the line.
void printReply(const char* format) {
  char shown[modBufSize * 4 + 3];
  std::size_t n = 0;
  const auto length = static_cast<std::size_t>(modRxLength);
  const bool crLf = length >= 2 && modRxBuf[length - 2] == '\r' && modRxBuf[length - 1] == '\n';
  const std::size_t body = crLf ? length - 2 : length;
  for (std::size_t i = 0; i < body; ++i)
    n += platform::showCharacter(static_cast<unsigned char>(modRxBuf[i]), &shown[n]);
  if (crLf) shown[n++] = '\r';
  shown[n++] = '\n';
  shown[n] = '\0';
  platform::printf(format, shown);
}

int ControlBreakHandler() {
  com.Disable();
  platform::fcloseall();
  platform::printf("Program terminated by user...\n");
  return 0;
}

void loadConfig() {
  cfgHandle = platform::fopen(cfgFileName, "rb");
  if (cfgHandle == nullptr) {
    applyRunPort();
    return;
  }
  if (platform::fgets(fileLine, 32, cfgHandle) != nullptr) {
    long number[2] = {0, 0};
    const int parsed = platform::sscanf(fileLine, "%ld %ld", &number[0], &number[1]);
    // Read as 16-bit numbers, like every answer. Codes outside the tables keep the initial
    // setting: nothing indexes a table out of range.
    const int16_t port = wrap16(number[0]);
    const int16_t speed = wrap16(number[1]);
    if (parsed >= 1 && isPortCode(port)) comport = port;
    if (parsed >= 2 && isSpeedCode(speed)) comspeed = speed;
  }
  platform::fclose(cfgHandle);
  cfgHandle = nullptr;
  applyRunPort();
}

void configComm() {
  bool cfgDataChanged = false;
  for (;;) {
    platform::clrscr();
    platform::printf(commConfigMenu, comNames[comport], baudNames[comspeed], unitAddress);
    const char dchar = static_cast<char>(platform::getche());
    platform::printf("\n");
    const CommChoice* choice = choiceFor(commChoices, dchar);
    if (choice == nullptr) continue;
    if (choice->action == nullptr) break;
    choice->action();
    cfgDataChanged = cfgDataChanged || choice->changesFile;
  }
  if (cfgDataChanged) writeConfig();
}

void setupComm() {
  com.Init(static_cast<portNum>(comport), static_cast<dataFmt>(_7BIT | _2STOP),
           static_cast<baudRate>(comspeed));
  com.ModemControlOn(1);
  com.ModemControlOn(2);
}

void readBits(int16_t funcCode) {
  const bool coils = funcCode == 1;
  char cmdLine[128];
  int16_t regData[32] = {};
  for (;;) {
    platform::printf("%s", coils ? "Starting coil address = " : "Starting input address = ");
    if (!readAnswer(cmdLine)) return;
    parseAnswer(cmdLine, coilAddress);
    platform::printf("%s", coils ? "Number of coils = " : "Number of inputs = ");
    if (!readAnswer(cmdLine)) return;
    parseAnswer(cmdLine, coilCount);
    if (coilCount > 16) {
      platform::printf("Can't read more than 16 at once!\n");
      continue;
    }
    const int16_t status = modNet(funcCode, coilAddress, coilCount, regData);
    if (!showExchange(status, "Recv <- %s")) continue;
    platform::printf("ADDR\tSTATUS\n");
    platform::printf("----\t------\n");
    int16_t j = coilAddress;
    for (int i = 0, k = 0; i < coilCount; ++i, ++j) {
      coilStatus = static_cast<int16_t>(regData[k] & 1);
      platform::printf(" %3.3d\t%d\n", j, coilStatus);
      regData[k] = static_cast<int16_t>(regData[k] >> 1);
      if (i % 8 == 7) ++k;
    }
    platform::printf("\n");
  }
}

void writeBit() {
  char cmdLine[128];
  for (;;) {
    platform::printf("Coil address = ");
    if (!readAnswer(cmdLine)) return;
    parseAnswer(cmdLine, coilAddress);
    platform::printf("Force on/off <0/1> = ");
    if (!readAnswer(cmdLine)) return;
    parseAnswer(cmdLine, coilStatus);
    coilStatus = coilStatus != 0 ? 1 : 0;
    const int16_t status = modNet(5, coilAddress, 1, &coilStatus);
    if (!showExchange(status, "Recv <- %s\n")) {
      keepScreen = true;
      return;
    }
  }
}

void regCmd() {
  // Before the first number of a run of the command: register 1, value 0.
  int16_t regNum = 1;
  int16_t regData = 0;
  char cmdLine[64];
  for (;;) {
    platform::printf("Register Number = ");
    if (!readAnswer(cmdLine)) return;
    parseAnswer(cmdLine, regNum);
    bool write = false;
    platform::printf("Read or Write (<r>/w) = ");
    if (readAnswer(cmdLine)) {
      char first = 0;
      platform::sscanf(cmdLine, "%c", &first);
      if (platform::toupper(static_cast<unsigned char>(first)) == 'W') {
        write = true;
        platform::printf("New Data = ");
        if (!readAnswer(cmdLine)) continue;
        parseAnswer(cmdLine, regData);
      }
    }
    const int16_t status = modNet(write ? 6 : 3, regNum, 1, &regData);
    if (!showExchange(status, "Recv <- %s")) continue;
    if (write)
      platform::printf("\n");
    else
      platform::printf("Data Returned = %i\n\n", regData);
  }
}

[[noreturn]] void vortenMain() {
  platform::ctrlbrk(ControlBreakHandler);
  loadConfig();
  for (;;) {
    if (!std::exchange(keepScreen, false)) platform::clrscr();
    platform::printf(mainMenu, revisionNumber, revisionDate);
    const char dchar = static_cast<char>(platform::getche());
    platform::printf("\n\n");
    act(dchar);
  }
}
