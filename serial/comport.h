// Module COMPORT: one asynchronous serial port of the PC, driven through its 8250/16450 UART
// with an interrupt handler of its own and two 2048-character rings.
//
// How it works
// - Init programs the UART (divisor, line format), hooks the port's IRQ vector (IRQ4 for COM1 and
//   COM3, IRQ3 for COM2 and COM4), unmasks the IRQ at the 8259 and enables the received-data,
//   line-status and modem-status interrupts. Disable silences the UART (IER 0, MCR 0).
// - IntService, entered through Irq3 or Irq4 with interrupts disabled, serves every pending cause
//   in the UART's priority order: received characters go into the receive ring, queued characters
//   go from the transmit ring to THR one per THRE interrupt, a CTS fall pauses the transmitter
//   and a CTS rise resumes it. It acknowledges the 8259 once per call.
// - The main line changes the rings only with interrupts disabled (save flag, disable, restore).
//   rxCount and txCount are atomic, since InStat and OutStat read them without that bracket.
// - Ring rules: all 2048 slots are used; an index goes back to 0 after 2047; when a count is 0 or
//   2048 the indexes are equal and only the count tells the two apart.
// Choices made here: the clearing loop of Init and the service loop are bounded, a character
// received while 2048 wait is dropped and counted in rxDropped, a transmitter left running with
// nothing queued and its interrupt off (a CTS fall just after the last character) is taken as idle
// by the next Send once CTS is up again (while CTS is low, Send queues and the CTS rise sends),
// an out-of-range port or speed leaves Init without effect, and the transfer
// operations on a never-opened object return at once without touching any port.
#pragma once

#include <atomic>
#include <cstdint>

enum portNum : int16_t { COM1 = 0, COM2 = 1, COM3 = 2, COM4 = 3 };
enum baudRate : int16_t {
  _1200 = 0,
  _2400 = 1,
  _4800 = 2,
  _9600 = 3,
  _19200 = 4,
  _38400 = 5,
  _115200 = 6,
  _57600 = 7
};
// On the LCR: _7BIT gives 7 data bits, otherwise 8; _2STOP two stop bits; PARITY a parity bit,
// even with EVEN, odd without. So 7E1 is _7BIT | PARITY | EVEN, 8N2 _8BIT | _2STOP.
enum dataFmt : int16_t { _7BIT = 1, _8BIT = 2, _2STOP = 4, PARITY = 8, EVEN = 16 };

// Characters received with errors, as the UART's line status told them; per open (Init resets
// them). Only ever incremented.
struct lineErrors {
  int32_t parity;
  int32_t framing;
  int32_t overrun;  // a character lost because the one before it was not read in time
};

inline constexpr int16_t comRingSize = 2048;

class comPort {
 public:
  void IntService();
  void Init(portNum cport, dataFmt format, baudRate cspeed);
  void Init(int16_t cport, int16_t format, int16_t cspeed);
  void Disable();
  void Restore();
  int16_t Send(char c);
  int16_t Send(const char* s);
  int16_t Recv();
  int16_t InStat();
  int16_t OutStat();
  int16_t LineStatus();
  int16_t ModemStatus();
  void ModemControlOn(char c);
  void ModemControlOff(char c);
  void TxAbort();
  lineErrors LineErrors() const;
  // Microseconds one character takes on the line in the format and at the speed of the last
  // Init: start bit, data bits, parity, stop bits.
  int32_t CharacterUs() const;

  int16_t port;
  int8_t msrStat;
  int8_t rxMode;
  int8_t txMode;
  std::atomic<int16_t> rxCount;
  int16_t rxIn;
  int16_t rxOut;
  char* rxBuf;
  int8_t txRunning;
  std::atomic<int16_t> txCount;
  int16_t txIn;
  int16_t txOut;
  char* txBuf;
  char rxBuffer[comRingSize];
  char txBuffer[comRingSize];
  int8_t inService;
  lineErrors rxErrors;  // counted by the line-status service
  int32_t characterUs;  // CharacterUs(), as Init programmed the line
};

// Interrupt entry points: IRQ3 (interrupt 0x0B) and IRQ4 (interrupt 0x0C).
void Irq3();
void Irq4();

int16_t LineStatus(portNum port);
int16_t ModemStatus(portNum port);

// Interrupts served, by cause; only ever incremented (they wrap).
extern int16_t msrCount;
extern int16_t lsrCount;
// Received characters dropped because 2048 were already waiting.
extern std::atomic<int32_t> rxDropped;
