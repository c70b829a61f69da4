// Module COMPORT: opening and releasing the port, the interrupt service routine and the buffered
// transfer operations. Every register access is a port read or write at the UART's base + n.
#include "serial/comport.h"

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

int16_t msrCount = 0;
int16_t lsrCount = 0;
std::atomic<int32_t> rxDropped{0};

namespace {

// 8250 registers, offsets from the base address.
enum uartReg : uint16_t {
  RBR = 0,  // read: received character; write: THR, the character to send; DLL with DLAB
  IER = 1,  // interrupt enable; DLM with DLAB
  IIR = 2,  // interrupt identification
  LCR = 3,  // line control
  MCR = 4,  // modem control
  LSR = 5,  // line status
  MSR = 6,  // modem status
};
constexpr uint16_t THR = RBR;
constexpr uint16_t DLL = RBR;
constexpr uint16_t DLM = IER;

constexpr uint8_t lcrDlab = 0x80;
constexpr uint8_t ierReceive = 0x01;
constexpr uint8_t ierTransmit = 0x02;  // transmit holding register empty
constexpr uint8_t ierLineStatus = 0x04;
constexpr uint8_t ierModemStatus = 0x08;
constexpr uint8_t ierOpen = ierReceive | ierLineStatus | ierModemStatus;  // 0x0D
constexpr uint8_t mcrOut2 = 0x08;  // on the PC, OUT2 gates the UART's interrupt onto the IRQ line
constexpr uint8_t lsrOverrun = 0x02;
constexpr uint8_t lsrParity = 0x04;
constexpr uint8_t lsrFraming = 0x08;
constexpr uint8_t lsrThre = 0x20;
constexpr uint8_t msrDcts = 0x01;
constexpr uint8_t msrCts = 0x10;
constexpr int8_t iirNothingPending = 0x01;  // the idle value of an 8250/16450

// The 8259 interrupt controller.
using platform::picCommand;
using platform::picEoi;
using platform::picMask;

// Bounds for a UART that never reads idle (no UART at the address reads 0xFF; one with FIFOs
// left enabled reads 0xC1): an 8250/16450 leaves both loops long before.
constexpr int clearRounds = 16;
constexpr int serviceIirReads = 512;

constexpr int16_t baseAddress[] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
// 115200 / divisor baud, by baudRate code.
constexpr int16_t baudDivisor[] = {96, 48, 24, 12, 6, 3, 1, 2};

// The port each serial IRQ line serves: one object per line, the last one opened on it.
std::atomic<comPort*> cp3{nullptr};  // IRQ3, interrupt 0x0B: COM2 and COM4
std::atomic<comPort*> cp4{nullptr};  // IRQ4, interrupt 0x0C: COM1 and COM3

struct irqWiring {
  std::atomic<comPort*>* served;
  int vector;
  platform::interruptHandler entry;
  uint8_t maskBit;  // in the 8259's mask register
};
const irqWiring irq3Wiring{&cp3, 0x0B, Irq3, 0x08};
const irqWiring irq4Wiring{&cp4, 0x0C, Irq4, 0x10};
const irqWiring* const portWiring[] = {&irq4Wiring, &irq3Wiring, &irq4Wiring, &irq3Wiring};

template <typename T, std::size_t N>
constexpr bool inTable(const T (&)[N], int16_t index) {
  return index >= 0 && static_cast<std::size_t>(index) < N;
}

uint8_t inReg(const comPort& cp, uint16_t reg) {
  return platform::inportb(static_cast<uint16_t>(cp.port + reg));
}
void outReg(const comPort& cp, uint16_t reg, uint8_t value) {
  platform::outportb(static_cast<uint16_t>(cp.port + reg), value);
}

void setIerBits(const comPort& cp, uint8_t bits) {
  outReg(cp, IER, static_cast<uint8_t>(inReg(cp, IER) | bits));
}
void clearIerBits(const comPort& cp, uint8_t bits) {
  outReg(cp, IER, static_cast<uint8_t>(inReg(cp, IER) & ~bits));
}

void waitForThre(const comPort& cp) {
  while ((inReg(cp, LSR) & lsrThre) == 0) {
  }
}

int16_t advance(int16_t index) {
  return static_cast<int16_t>(index + 1 == comRingSize ? 0 : index + 1);
}

void increment(int16_t& counter) {
  counter = static_cast<int16_t>(counter + 1);
}

// The data format flags as LCR: _7BIT (1) flips the word-length field to 10 (7 bits), without
// it bit 0 is set; _2STOP, PARITY and EVEN already stand in bits 2, 3 and 4.
uint8_t lineControl(int16_t format) {
  const int16_t adjusted = (format & _7BIT) != 0 ? format ^ 3 : format | 1;
  return static_cast<uint8_t>(adjusted & 0xFF);
}

// Reads a pending character, line status, modem status and interrupt identification away, until
// IIR shows nothing pending.
void clearPending(const comPort& cp) {
  for (int round = 0; round < clearRounds; ++round) {
    inReg(cp, LSR);
    inReg(cp, RBR);
    inReg(cp, MSR);
    inReg(cp, IIR);
    if (static_cast<int8_t>(inReg(cp, IIR)) == iirNothingPending) return;
  }
}

// Hands the next queued character to the UART.
void sendNextQueued(comPort& cp) {
  outReg(cp, THR, static_cast<uint8_t>(cp.txBuf[cp.txOut]));
  cp.txOut = advance(cp.txOut);
  --cp.txCount;
}

// The interrupt causes, as IIR gives them.
// Reading LSR clears the error; the character itself comes as received data.
void serveLineStatus(comPort& cp) {
  increment(lsrCount);
  const uint8_t lsr = inReg(cp, LSR);
  struct Count {
    uint8_t bit;
    int32_t lineErrors::*count;
  };
  static constexpr Count counts[] = {{lsrParity, &lineErrors::parity},
                                     {lsrFraming, &lineErrors::framing},
                                     {lsrOverrun, &lineErrors::overrun}};
  for (const Count& c : counts)
    if ((lsr & c.bit) != 0) ++(cp.rxErrors.*c.count);
}

void serveReceivedData(comPort& cp) {
  const auto c = static_cast<char>(inReg(cp, RBR));  // read even when dropped: clears the cause
  if (cp.rxCount == comRingSize) {
    ++rxDropped;
    return;
  }
  cp.rxBuf[cp.rxIn] = c;
  cp.rxIn = advance(cp.rxIn);
  ++cp.rxCount;
}

void serveTransmitEmpty(comPort& cp) {
  if (cp.txCount == 0) {
    clearIerBits(cp, ierTransmit);
    cp.txRunning = 0;
    return;
  }
  sendNextQueued(cp);
}

// Only a change of CTS pauses or resumes the transmitter; its level is not consulted otherwise.
void serveModemStatus(comPort& cp) {
  increment(msrCount);
  cp.msrStat = static_cast<int8_t>(inReg(cp, MSR));
  if ((cp.msrStat & msrDcts) == 0) return;
  if ((cp.msrStat & msrCts) == 0) {
    clearIerBits(cp, ierTransmit);
    return;
  }
  if (cp.txCount == 0) return;
  waitForThre(cp);
  sendNextQueued(cp);
  setIerBits(cp, ierTransmit);
  cp.txRunning = 1;
}

// Indexed by IIR / 2 for the IIR values 0x00, 0x02, 0x04 and 0x06.
using causeService = void (*)(comPort&);
constexpr causeService causeServices[] = {serveModemStatus, serveTransmitEmpty, serveReceivedData,
                                          serveLineStatus};

void serveCause(comPort& cp, int8_t iidStat) {
  if (iidStat < 0 || iidStat > 0x06 || (iidStat & 1) != 0) return;
  causeServices[iidStat / 2](cp);
}

// A CTS fall that came after the last queued character went to THR but before its THRE
// interrupt leaves the transmitter marked running with nothing queued and the THRE interrupt
// off. Once CTS is up again (as the modem-status service last read it into msrStat) nothing
// would ever restart it, so it counts as idle; while CTS is still low it stays paused, and the
// CTS rise sends what was queued meanwhile.
bool transmitterIdle(const comPort& cp) {
  if (cp.txRunning != 1) return true;
  return cp.txCount == 0 && (cp.msrStat & msrCts) != 0 && (inReg(cp, IER) & ierTransmit) == 0;
}

// A never-opened object (port 0) has no UART to talk to.
bool opened(const comPort& cp) {
  return cp.port != 0;
}

// Runs body with interrupts disabled, then restores the flag as it was.
template <typename Body>
auto withInterruptsOff(Body body) {
  const platform::InterruptsOff off;
  return body();
}

// Microseconds of one character in the format, start and stop bits included,
// at 115200 / divisor baud.
int32_t characterTime(dataFmt format, int16_t divisor) {
  const int bits = 1 + ((format & _8BIT) != 0 ? 8 : 7) + ((format & PARITY) != 0 ? 1 : 0) +
                   ((format & _2STOP) != 0 ? 2 : 1);
  return static_cast<int32_t>((int64_t{bits} * divisor * 1'000'000 + 115199) / 115200);
}

}  // namespace

int32_t comPort::CharacterUs() const {
  return characterUs;
}

void comPort::IntService() {
  for (int reads = 0; reads < serviceIirReads; ++reads) {
    const auto iidStat = static_cast<int8_t>(inReg(*this, IIR));
    if (iidStat == iirNothingPending) break;
    serveCause(*this, iidStat);
  }
  platform::outportb(picCommand, picEoi);
}

void comPort::Init(portNum cport, dataFmt format, baudRate cspeed) {
  if (!inTable(baseAddress, cport) || !inTable(baudDivisor, cspeed)) return;
  uint8_t picImrMask = 0xFF;
  const int16_t j = baudDivisor[cspeed];
  port = baseAddress[cport];
  rxBuf = rxBuffer;
  txBuf = txBuffer;
  txOut = rxOut = txIn = rxIn = 0;
  txCount = 0;
  rxCount = 0;
  txMode = rxMode = 0;
  txRunning = 0;
  rxErrors = {};
  characterUs = characterTime(format, j);

  outReg(*this, IER, 0x00);
  outReg(*this, MCR, 0x00);  // OUT2 off: the UART cannot interrupt meanwhile
  outReg(*this, LCR, lcrDlab);
  outReg(*this, DLL, static_cast<uint8_t>(j & 0xFF));
  outReg(*this, DLM, static_cast<uint8_t>(j >> 8));
  outReg(*this, LCR, lineControl(format));
  clearPending(*this);

  // The object is in place before the vector, so the first interrupt finds it.
  const irqWiring& wiring = *portWiring[cport];
  wiring.served->store(this);
  platform::setvect(wiring.vector, wiring.entry);
  picImrMask = static_cast<uint8_t>(picImrMask & ~wiring.maskBit);

  outReg(*this, IER, ierOpen);
  outReg(*this, MCR, mcrOut2);
  clearPending(*this);
  msrStat = static_cast<int8_t>(inReg(*this, MSR));
  platform::outportb(picMask, static_cast<uint8_t>(platform::inportb(picMask) & picImrMask));
  platform::outportb(picCommand, picEoi);
  inService = 1;
}

void comPort::Init(int16_t cport, int16_t format, int16_t cspeed) {
  Init(static_cast<portNum>(cport), static_cast<dataFmt>(format), static_cast<baudRate>(cspeed));
}

void comPort::Disable() {
  if (!opened(*this)) return;
  outReg(*this, IER, 0x00);
  outReg(*this, MCR, 0x00);
  inService = 0;
}

// The previous vector and 8259 mask are not kept by Init, so there is nothing to put back.
void comPort::Restore() {}

int16_t comPort::Send(char c) {
  if (!opened(*this)) return 1;
  return withInterruptsOff([&]() -> int16_t {
    if (txCount == comRingSize) return 1;
    if (!transmitterIdle(*this)) {
      txBuf[txIn] = c;
      txIn = advance(txIn);
      ++txCount;
      return 0;
    }
    waitForThre(*this);
    outReg(*this, THR, static_cast<uint8_t>(c));
    setIerBits(*this, ierTransmit);
    txRunning = 1;
    return 0;
  });
}

int16_t comPort::Send(const char* s) {
  for (; *s != '\0'; ++s) {
    if (Send(*s) != 0) return -1;
  }
  return 0;
}

int16_t comPort::Recv() {
  if (rxCount == 0) return -1;
  const char dchar = withInterruptsOff([&] {
    const char taken = rxBuf[rxOut];
    rxOut = advance(rxOut);
    --rxCount;
    return taken;
  });
  return static_cast<uint8_t>(dchar);
}

int16_t comPort::InStat() {
  return rxCount;
}

int16_t comPort::OutStat() {
  return txCount;
}

int16_t comPort::LineStatus() {
  return opened(*this) ? inReg(*this, LSR) : 0;
}

int16_t comPort::ModemStatus() {
  return opened(*this) ? inReg(*this, MSR) : 0;
}

void comPort::ModemControlOn(char c) {
  if (!opened(*this)) return;
  outReg(*this, MCR, static_cast<uint8_t>(inReg(*this, MCR) | static_cast<uint8_t>(c)));
}

void comPort::ModemControlOff(char c) {
  if (!opened(*this)) return;
  outReg(*this, MCR, static_cast<uint8_t>(inReg(*this, MCR) & ~static_cast<uint8_t>(c)));
}

void comPort::TxAbort() {
  if (!opened(*this)) return;
  withInterruptsOff([&] {
    clearIerBits(*this, ierTransmit);
    txRunning = 0;
    txOut = txIn = 0;
    txCount = 0;
    txBuf = txBuffer;
    return 0;
  });
}

lineErrors comPort::LineErrors() const {
  return withInterruptsOff([&] { return rxErrors; });
}

void Irq3() {
  cp3.load()->IntService();
}

void Irq4() {
  cp4.load()->IntService();
}

int16_t LineStatus(portNum port) {
  if (!inTable(baseAddress, port)) return 0;
  return platform::inportb(static_cast<uint16_t>(baseAddress[port] + LSR));
}

int16_t ModemStatus(portNum port) {
  if (!inTable(baseAddress, port)) return 0;
  return platform::inportb(static_cast<uint16_t>(baseAddress[port] + MSR));
}
