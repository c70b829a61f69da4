// The serial driver at register level: a synchronous emulated PC (its devices move only inside
// step(), on the test thread) with an in-memory wire on every COM port, and a recorder of every
// port access the driver makes.
#include "serial/comport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pc/machine.h"
#include "platform/platform.h"
#include "platform/testing/memline.h"
#include "tests/support/testbus.h"

namespace {

using platform::IoAccess;
using platform::IoDir;
using platform::MemLine;
using platform::ModemInputs;
using platform::SyncRunner;
using testbus::describe;

constexpr uint16_t com1 = 0x3F8;
// The 8259's two ports. Writing 0x20 to the command port is the non-specific end-of-interrupt; a
// set bit in the mask port blocks that IRQ line.
constexpr uint16_t picCommand = 0x20;
constexpr uint16_t picMask = 0x21;

// A port object as the system has it: static storage, every field zero.
comPort staticCom;

// Builds the record that a driver write would leave, so that expected writes compare with ==
// against the recorded ones.
IoAccess out(uint16_t port, uint8_t value) {
  return {IoDir::out, port, value};
}

// Installs a synchronous machine for the driver's port accesses and records them in accesses. The
// port object starts zeroed and unopened; a test opens it through open() or its own Init, moves
// the devices with settle(), and clears accesses before the stretch it wants to examine.
class ComPortTest : public ::testing::Test {
 protected:
  ComPortTest() : com(std::make_unique<comPort>()) {
    platform::installRunner(&machine);
    // Keep the timer tick out of the way: its service would add its own end-of-interrupt.
    machine.out(picMask, static_cast<uint8_t>(machine.picImr() | 0x01));
    // Whatever the setup started finishes here, before the recorder is attached, so accesses is
    // still empty when the test body begins.
    settle();
    machine.setRecorder([this](const IoAccess& a) { accesses.push_back(a); });
  }
  // The recorder's lambda captures this, so it is detached first. The runner is uninstalled while
  // machine still exists, because members are destroyed after this body.
  ~ComPortTest() override {
    machine.setRecorder(nullptr);
    platform::installRunner(nullptr);
  }

  // The cast is unchecked: it holds for a SyncRunner built without lines of its own, which has a
  // MemLine on its COM ports.
  MemLine& wire(int port = COM1) { return *static_cast<MemLine*>(machine.line(port)); }

  // Runs the device side until nothing more happens.
  void settle() { machine.settle(); }

  // Opens COM1, raises DTR (bit 1) and RTS (bit 2), and drops the accesses made so far, so a test
  // that follows sees just its own. With the default format the word length is 7 bits, so received
  // bytes lose bit 7.
  void open(dataFmt format = static_cast<dataFmt>(_7BIT | _2STOP), baudRate speed = _9600) {
    com->Init(COM1, format, speed);
    com->ModemControlOn(1);
    com->ModemControlOn(2);
    settle();
    accesses.clear();
  }

  // Writes to any port in the order they were made; use this rather than writtenTo when the order
  // between two registers matters.
  std::vector<IoAccess> writes() const {
    std::vector<IoAccess> result;
    for (const IoAccess& a : accesses) {
      if (a.dir == IoDir::out) result.push_back(a);
    }
    return result;
  }
  std::vector<uint8_t> writtenTo(uint16_t port) const {
    std::vector<uint8_t> values;
    for (const IoAccess& a : accesses) {
      if (a.dir == IoDir::out && a.port == port) values.push_back(a.value);
    }
    return values;
  }
  // Each comparison yields 0 or 1 and is added to the count; && binds tighter than +=.
  int readsOf(uint16_t port) const {
    int count = 0;
    for (const IoAccess& a : accesses) count += a.dir == IoDir::in && a.port == port;
    return count;
  }
  int eois() const {
    int count = 0;
    for (const IoAccess& a : accesses) count += a == out(picCommand, 0x20);
    return count;
  }

  // The transmitter with its first character in THR, which the slow wire keeps busy.
  void startHeldTransmission(const char* text) {
    // The hold must come before Send, because Send puts the first character into THR at once. The
    // rest stays in the ring: "ABC" leaves 'A' in THR and OutStat at 2.
    wire().holdTx(true);
    // A failed ASSERT leaves just this helper, not the calling test, so callers that depend on the
    // state check OutStat or txRunning themselves.
    ASSERT_EQ(com->Send(text), 0);
    settle();
  }
  // The hold is lifted before the held character is released, so the characters that follow it are
  // not held in their turn.
  void letWireRun() {
    wire().holdTx(false);
    wire().releaseTx();
    settle();
  }

  // Declared before com, so it is destroyed after it.
  SyncRunner machine;
  std::unique_ptr<comPort> com;
  std::vector<IoAccess> accesses;
};

// ---- Opening and release ---------------------------------------------------------------------

TEST_F(ComPortTest, init_hooks_each_port_to_its_irq_line) {
  // COM1 and COM3 share IRQ 4, COM2 and COM4 share IRQ 3. The vector is 8 plus the IRQ number and
  // the mask bit is 1 shifted by it: IRQ 4 gives 0x0C and 0x10.
  struct Case {
    portNum port;
    uint16_t base;
    int vector;
    platform::interruptHandler entry;
    uint8_t maskBit;
  };
  const Case kCases[] = {
      {COM1, 0x3F8, 0x0C, Irq4, 0x10},
      {COM2, 0x2F8, 0x0B, Irq3, 0x08},
      {COM3, 0x3E8, 0x0C, Irq4, 0x10},
      {COM4, 0x2E8, 0x0B, Irq3, 0x08},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("COM" + std::to_string(c.port + 1));
    // A new machine for each case, so neither the vector nor the mask left by a port on the same
    // IRQ line can make the next case pass.
    SyncRunner fresh;
    platform::installRunner(&fresh);
    // 0xB9 has bits 3 and 4 both set, so both serial lines start masked. Opening COM1 must give
    // 0xA9 and opening COM2 0xB1. It is written before the recorder is attached and so stays out
    // of accesses.
    fresh.out(picMask, 0xB9);
    fresh.setRecorder([this](const IoAccess& a) { accesses.push_back(a); });
    accesses.clear();
    comPort port{};

    port.Init(c.port, static_cast<dataFmt>(5), _9600);

    EXPECT_EQ(port.port, c.base);
    EXPECT_EQ(port.inService, 1);
    EXPECT_EQ(fresh.getvect(c.vector), c.entry);
    EXPECT_EQ(fresh.picImr(), static_cast<uint8_t>(0xB9 & ~c.maskBit)) << "only its own bit";
    EXPECT_EQ(eois(), 1);
    for (const IoAccess& a : accesses) {
      // Registers base to base + 6 are allowed; the scratch register at base + 7 is not, and
      // neither is any port of another UART.
      const bool uart = a.port >= c.base && a.port <= c.base + 6;
      EXPECT_TRUE(uart || a.port == picCommand || a.port == picMask) << describe({a});
    }
    // The interrupt reaches this object: a received character lands in its ring.
    static_cast<MemLine*>(fresh.line(c.port))->inject("x");
    // The limit of 1000 steps turns a device that never comes to rest into a failed check instead
    // of a hang.
    for (int pass = 0; pass < 1000 && fresh.step(); ++pass) {
    }
    EXPECT_EQ(port.InStat(), 1);
    EXPECT_EQ(port.Recv(), 'x');
    fresh.setRecorder(nullptr);
  }
  // The last fresh machine is gone by now, so the installed runner must point at the fixture's
  // machine again.
  platform::installRunner(&machine);
}

TEST_F(ComPortTest, init_com1_9600_format5_makes_exactly_these_accesses) {
  // Read before Init, since the expected mask write is this value with bit 4 cleared.
  const uint8_t imr = machine.picImr();
  com->Init(COM1, static_cast<dataFmt>(_7BIT | _2STOP), _9600);

  // Ports of every access in order; values of the writes.
  const std::vector<uint16_t> ports = {
      0x3F9, 0x3FC, 0x3FB, 0x3F8, 0x3F9, 0x3FB,  // IER, MCR, LCR+DLAB, DLL, DLM, LCR
      0x3FD, 0x3F8, 0x3FE, 0x3FA, 0x3FA,         // clearing: LSR RBR MSR IIR IIR
      0x3F9, 0x3FC,                              // IER, MCR
      0x3FD, 0x3F8, 0x3FE, 0x3FA, 0x3FA,         // clearing again
      0x3FE,                                     // msrStat
      0x21,  0x21,  0x20,                        // mask read, write; EOI
  };
  std::vector<uint16_t> seen;
  for (const IoAccess& a : accesses) seen.push_back(a.port);
  EXPECT_EQ(seen, ports) << describe(accesses);

  // LCR 0x80 sets DLAB, which turns 0x3F8 and 0x3F9 into the divisor latch: 115200 / 9600 = 12 =
  // 0x0C. IER 0x0D enables received data, line status and modem status but leaves the THRE
  // interrupt (0x02) off until something is sent. MCR 0x08 is OUT2, which lets the UART drive its
  // interrupt line.
  const std::vector<IoAccess> expected = {
      out(0x3F9, 0x00),      out(0x3FC, 0x00), out(0x3FB, 0x80),
      out(0x3F8, 0x0C),      out(0x3F9, 0x00), out(0x3FB, 0x06),
      out(0x3F9, 0x0D),      out(0x3FC, 0x08), out(picMask, static_cast<uint8_t>(imr & 0xEF)),
      out(picCommand, 0x20),
  };
  EXPECT_EQ(writes(), expected) << describe(accesses);
  EXPECT_EQ(static_cast<uint8_t>(com->msrStat), 0xB0) << "CTS, DSR and DCD on, no changes";
}

// LCR takes the format with its low two bits raised by one modulo 4, and the higher bits
// unchanged. Format 25 (0x19) has low bits 1, giving 2 and so 0x1A; format 31 (0x1F) has low bits
// 3, which wrap to 0 and give 0x1C. The divisor is 115200 / speed, so 1200 gives 96 = 0x60.
TEST_F(ComPortTest, init_programs_divisor_and_line_format) {
  struct Case {
    baudRate speed;
    int16_t format;
    uint8_t dll;
    uint8_t lcr;
  };
  const Case kCases[] = {
      {_1200, 5, 0x60, 0x06},
      {_2400, 5, 48, 0x06},
      {_4800, 5, 24, 0x06},
      {_9600, 5, 12, 0x06},
      {_19200, 5, 6, 0x06},
      {_38400, 5, 3, 0x06},
      {_115200, 5, 1, 0x06},
      {_57600, 5, 2, 0x06},
      {_9600, 0, 12, 0x01},
      {_9600, 1, 12, 0x02},
      {_9600, 2, 12, 0x03},
      {_9600, 3, 12, 0x00},
      {_9600, 6, 12, 0x07},
      {_9600, 25, 12, 0x1A},
      {_9600, 26, 12, 0x1B},
      {_9600, 31, 12, 0x1C},
      {_9600, 0x2A, 12, 0x2B},  // bits above EVEN pass through unchanged
      // The formats of the command mode: 7E1, 7O1, 7N2, 8N1, 8E1, 8O1, 8N2.
      {_9600, _7BIT | PARITY | EVEN, 12, 0x1A},
      {_9600, _7BIT | PARITY, 12, 0x0A},
      {_9600, _7BIT | _2STOP, 12, 0x06},
      {_9600, _8BIT, 12, 0x03},
      {_9600, _8BIT | PARITY | EVEN, 12, 0x1B},
      {_9600, _8BIT | PARITY, 12, 0x0B},
      {_9600, _8BIT | _2STOP, 12, 0x07},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("speed " + std::to_string(c.speed) + " format " + std::to_string(c.format));
    accesses.clear();
    com->Init(COM1, c.format, c.speed);
    const std::vector<IoAccess> w = writes();
    // Guards the indexing below. Entries 0 and 1 are the writes that clear IER and MCR; the
    // divisor and format follow at 2 to 5.
    ASSERT_GE(w.size(), 6u);
    EXPECT_EQ(w[2], out(0x3FB, 0x80));
    EXPECT_EQ(w[3], out(0x3F8, c.dll));
    // The high byte is zero throughout, because the largest divisor, 96, fits in the low one.
    EXPECT_EQ(w[4], out(0x3F9, 0x00));
    EXPECT_EQ(w[5], out(0x3FB, c.lcr));
  }
}

TEST_F(ComPortTest, init_with_port_or_speed_outside_its_enumeration_does_nothing) {
  struct Case {
    int16_t port;
    int16_t speed;
  };
  // The first four cases spoil one argument and keep the other valid, so each range check is
  // proved on its own; the last spoils both.
  const Case kCases[] = {{4, _9600}, {-1, _9600}, {COM1, 8}, {COM1, -1}, {0x7FFF, 0x7FFF}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.port) + " / " + std::to_string(c.speed));
    comPort fresh{};
    fresh.Init(c.port, 5, c.speed);
    // The object started zeroed, so a zero port and a null rxBuf show that Init refused before it
    // stored anything.
    EXPECT_EQ(fresh.port, 0);
    EXPECT_EQ(fresh.rxBuf, nullptr);
    EXPECT_EQ(fresh.inService, 0);
    EXPECT_TRUE(accesses.empty()) << describe(accesses);
  }
  // An open port keeps its state and its waiting characters.
  open();
  wire().inject("ab");
  settle();
  accesses.clear();
  com->Init(4, 5, 8);
  EXPECT_TRUE(accesses.empty()) << describe(accesses);
  EXPECT_EQ(com->InStat(), 2);
  EXPECT_EQ(com->port, 0x3F8);
}

// Init is called again without Disable, in the worst state: a character in THR, two queued, three
// unread and the transmitter running. Nothing of the old session may survive.
TEST_F(ComPortTest, init_on_an_open_port_empties_both_rings) {
  open();
  startHeldTransmission("ABC");
  wire().inject("xyz");
  settle();
  ASSERT_EQ(com->OutStat(), 2);
  ASSERT_EQ(com->InStat(), 3);
  ASSERT_EQ(com->txRunning, 1);

  com->Init(COM1, static_cast<dataFmt>(5), _9600);

  EXPECT_EQ(com->InStat(), 0);
  EXPECT_EQ(com->OutStat(), 0);
  EXPECT_EQ(com->txRunning, 0);
  EXPECT_EQ(com->rxIn, 0);
  EXPECT_EQ(com->rxOut, 0);
  EXPECT_EQ(com->txIn, 0);
  EXPECT_EQ(com->txOut, 0);
  // Init points the rings at the object's own buffers; on a port that was never opened these
  // pointers are null.
  EXPECT_EQ(com->rxBuf, com->rxBuffer);
  EXPECT_EQ(com->txBuf, com->txBuffer);
  EXPECT_EQ(com->Recv(), -1);
}

TEST_F(ComPortTest, disable_silences_the_uart_and_is_harmless_twice) {
  open();
  wire().inject("q");
  settle();
  accesses.clear();
  com->Disable();
  com->Disable();
  // The list is exact, so Disable neither reads a register nor touches the 8259. The second call
  // repeats the same two writes because port keeps its address.
  const std::vector<IoAccess> expected = {out(0x3F9, 0), out(0x3FC, 0), out(0x3F9, 0),
                                          out(0x3FC, 0)};
  EXPECT_EQ(accesses, expected) << describe(accesses);
  EXPECT_EQ(com->inService, 0);
  EXPECT_EQ(com->port, 0x3F8);
  EXPECT_EQ(com->InStat(), 1) << "the ring is left as it was";
  EXPECT_FALSE(wire().dtr());
  EXPECT_FALSE(wire().rts());
  // Released: a character on the wire raises no interrupt.
  const uint64_t delivered = machine.interruptsDelivered();
  wire().inject("r");
  settle();
  EXPECT_EQ(machine.interruptsDelivered(), delivered);
  EXPECT_EQ(com->InStat(), 1);
}

TEST_F(ComPortTest, never_opened_object_touches_no_port) {
  // Static storage and value-initialisation must both give a usable closed port, so the object has
  // to work with nothing but zeroes in its fields.
  for (comPort* never : {&staticCom, com.get()}) {
    SCOPED_TRACE(never == &staticCom ? "static" : "value-initialised");
    EXPECT_EQ(never->port, 0);
    EXPECT_EQ(never->InStat(), 0);
    EXPECT_EQ(never->OutStat(), 0);
    never->Disable();
    never->Disable();
    // Refusal looks different in the two overloads: 1 for a single character, -1 for a string.
    // Both return 0 when they accept.
    EXPECT_EQ(never->Send('a'), 1);
    EXPECT_EQ(never->Send("abc"), -1);
    EXPECT_EQ(never->Recv(), -1);
    EXPECT_EQ(never->LineStatus(), 0);
    EXPECT_EQ(never->ModemStatus(), 0);
    never->ModemControlOn(3);
    never->ModemControlOff(3);
    never->TxAbort();
    never->Restore();
    EXPECT_EQ(never->OutStat(), 0);
    EXPECT_TRUE(accesses.empty()) << describe(accesses);
  }
}

// ---- Modem control and status ----------------------------------------------------------------

TEST_F(ComPortTest, modem_control_sets_and_clears_mcr_bits) {
  // Init alone leaves MCR at 0x08, so the bits add up to 0x09 and 0x0B. Switching off mask 3 must
  // return to 0x08, not 0: without OUT2 the port would get no more interrupts.
  com->Init(COM1, static_cast<dataFmt>(5), _9600);
  accesses.clear();
  com->ModemControlOn(1);
  com->ModemControlOn(2);
  EXPECT_EQ(writtenTo(0x3FC), std::vector<uint8_t>({0x09, 0x0B}));
  EXPECT_TRUE(wire().dtr());
  EXPECT_TRUE(wire().rts());
  com->ModemControlOff(3);
  EXPECT_EQ(writtenTo(0x3FC).back(), 0x08);
  EXPECT_FALSE(wire().dtr());
  EXPECT_FALSE(wire().rts());
}

TEST_F(ComPortTest, status_reads_give_the_registers) {
  open();
  EXPECT_EQ(com->LineStatus(), 0x60) << "transmitter empty, nothing received";
  EXPECT_EQ(LineStatus(COM1), 0x60);
  com->Disable();  // no modem-status interrupt reads the change away
  wire().setModemInputs({.cts = false, .dsr = true, .ri = false, .dcd = true});
  settle();
  EXPECT_EQ(ModemStatus(COM1), 0xA1) << "DSR and DCD on, CTS changed";
  EXPECT_EQ(com->ModemStatus(), 0xA0) << "the change bit was read away";
  // The free functions take a port number rather than an open object; a number outside the
  // enumeration gives 0.
  EXPECT_EQ(LineStatus(static_cast<portNum>(4)), 0);
  EXPECT_EQ(ModemStatus(static_cast<portNum>(-1)), 0);
}

TEST_F(ComPortTest, only_a_cts_change_touches_the_transmitter) {
  struct Case {
    const char* name;
    ModemInputs before;
    ModemInputs after;
    uint8_t msr;  // as the service routine reads it
    bool pauses;
  };
  const ModemInputs on{.cts = true, .dsr = true, .ri = false, .dcd = true};
  // The high half of MSR is the new state and the low half the change. When DSR falls, CTS 0x10
  // and DCD 0x80 remain and the DSR change bit is 0x02, together 0x92. The end of a ring sets bit
  // 2 over 0xB0, giving 0xB4.
  const Case kCases[] = {
      {"DSR falls", on, {.cts = true, .dsr = false, .ri = false, .dcd = true}, 0x92, false},
      {"DCD falls", on, {.cts = true, .dsr = true, .ri = false, .dcd = false}, 0x38, false},
      {"ring ends", {.cts = true, .dsr = true, .ri = true, .dcd = true}, on, 0xB4, false},
      {"CTS falls", on, {.cts = false, .dsr = true, .ri = false, .dcd = true}, 0xA1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set before the port opens, so the opening uses up this change and the service routine counts
    // just the one under test.
    wire().setModemInputs(c.before);
    open();
    startHeldTransmission("AB");
    ASSERT_EQ(com->OutStat(), 1);
    const int16_t msrBefore = msrCount;
    accesses.clear();

    wire().setModemInputs(c.after);
    settle();

    // msrCount is shared by the whole program and 16 bits wide; casting the difference keeps it
    // right if the counter wraps.
    EXPECT_EQ(static_cast<int16_t>(msrCount - msrBefore), 1);
    EXPECT_EQ(static_cast<uint8_t>(com->msrStat), c.msr);
    // A CTS fall pauses by writing 0x0D to IER, which switches the THRE interrupt off. The other
    // changes must leave IER alone.
    EXPECT_EQ(writtenTo(0x3F9), c.pauses ? std::vector<uint8_t>{0x0D} : std::vector<uint8_t>{});
    EXPECT_EQ(com->txRunning, 1);
    EXPECT_EQ(com->OutStat(), 1);
    letWireRun();
    EXPECT_EQ(wire().sent(), c.pauses ? "A" : "AB");
    wire().clearSent();
    wire().setModemInputs(on);
  }
}

// ---- Transmission ----------------------------------------------------------------------------

TEST_F(ComPortTest, send_on_an_idle_port_writes_thr_at_once_and_goes_idle_when_thr_empties) {
  open();
  ASSERT_EQ(com->Send('A'), 0);
  EXPECT_EQ(com->OutStat(), 0) << "not queued";
  EXPECT_EQ(com->txRunning, 1);
  // The order matters to the list: the character goes to THR first, then IER gains bit 1 (0x0D
  // becomes 0x0F) so that its completion interrupts.
  const std::vector<IoAccess> started = {out(0x3F8, 'A'), out(0x3F9, 0x0F)};
  EXPECT_EQ(writes(), started) << describe(accesses);

  accesses.clear();
  const uint64_t delivered = machine.interruptsDelivered();
  settle();
  // The THRE interrupt finds the ring empty, switches itself off and marks the transmitter idle,
  // so the next Send writes THR directly again.
  EXPECT_EQ(writtenTo(0x3F9), std::vector<uint8_t>({0x0D}));
  EXPECT_EQ(com->txRunning, 0);
  EXPECT_EQ(wire().sent(), "A");
  EXPECT_GE(machine.interruptsDelivered() - delivered, 1u);
  EXPECT_EQ(static_cast<uint64_t>(eois()), machine.interruptsDelivered() - delivered)
      << "one end-of-interrupt per service call";
}

TEST_F(ComPortTest, queued_characters_follow_one_per_thre_interrupt) {
  open();
  startHeldTransmission("Hello");
  EXPECT_EQ(com->OutStat(), 4);
  EXPECT_EQ(com->txRunning, 1);
  ASSERT_EQ(com->Send('!'), 0);
  EXPECT_EQ(com->OutStat(), 5);

  accesses.clear();
  letWireRun();
  EXPECT_EQ(wire().sent(), "Hello!");
  EXPECT_EQ(com->OutStat(), 0);
  EXPECT_EQ(com->txRunning, 0);
  // 'H' is missing because it went to THR before accesses was cleared. The single IER write below
  // comes after the last character, not after each one.
  EXPECT_EQ(writtenTo(0x3F8), std::vector<uint8_t>({'e', 'l', 'l', 'o', '!'}));
  EXPECT_EQ(writtenTo(0x3F9), std::vector<uint8_t>({0x0D}));
}

TEST_F(ComPortTest, cts_falling_pauses_and_rising_resumes) {
  open();
  startHeldTransmission("ABC");
  const int16_t msrBefore = msrCount;

  wire().setModemInputs({.cts = false, .dsr = true, .ri = false, .dcd = true});
  settle();
  letWireRun();  // the character in the UART completes; nothing follows
  EXPECT_EQ(wire().sent(), "A");
  EXPECT_EQ(com->OutStat(), 2);
  EXPECT_EQ(com->txRunning, 1) << "paused, not idle";
  // While paused, txRunning stays 1, and that is what makes Send queue the character instead of
  // writing it past the pause.
  ASSERT_EQ(com->Send('D'), 0);
  settle();
  EXPECT_EQ(com->OutStat(), 3) << "queued while paused";
  EXPECT_EQ(wire().sent(), "A");

  accesses.clear();
  wire().setModemInputs({.cts = true, .dsr = true, .ri = false, .dcd = true});
  settle();
  EXPECT_EQ(wire().sent(), "ABCD");
  EXPECT_EQ(com->OutStat(), 0);
  EXPECT_EQ(com->txRunning, 0);
  EXPECT_EQ(static_cast<int16_t>(msrCount - msrBefore), 2);
  const std::vector<uint8_t> thr = writtenTo(0x3F8);
  // front() on an empty vector is undefined, so stop here if nothing was written.
  ASSERT_FALSE(thr.empty());
  EXPECT_EQ(thr.front(), 'B') << "the next character is written by the modem-status service";
}

TEST_F(ComPortTest, cts_low_at_idle_does_not_stop_a_new_transmission) {
  // The pause hangs on a change of CTS, not on its level. A line that is already low when the port
  // opens brings no change, so characters go out.
  wire().setModemInputs({.cts = false, .dsr = true, .ri = false, .dcd = true});
  open();
  ASSERT_EQ(com->Send("XYZ"), 0);
  settle();
  EXPECT_EQ(wire().sent(), "XYZ");
  EXPECT_EQ(com->txRunning, 0);
}

// A CTS fall after the last character went to THR leaves the transmitter marked running with
// nothing queued: the next Send restarts it once CTS is up, and queues while CTS is still low.
TEST_F(ComPortTest, cts_fall_after_the_last_character_leaves_a_transmitter_the_cts_rise_restarts) {
  const ModemInputs ctsUp{.cts = true, .dsr = true, .ri = false, .dcd = true};
  const ModemInputs ctsDown{.cts = false, .dsr = true, .ri = false, .dcd = true};
  const struct {
    const char* name;
    bool ctsBackBeforeSend;
    const char* sentByTheSend;  // before CTS is up again
  } kCases[] = {
      {"cts_up_again_the_next_send_writes_directly", true, "ABC"},
      {"cts_still_low_the_send_queues_and_the_rise_sends", false, "A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    open();
    // Both cases use the same wire, whose record of sent characters would otherwise run on into
    // the second.
    wire().clearSent();
    startHeldTransmission("A");  // last character in THR, ring empty, THRE interrupt on
    wire().setModemInputs(ctsDown);
    settle();
    letWireRun();
    if (c.ctsBackBeforeSend) {
      wire().setModemInputs(ctsUp);
      settle();
    }
    // Both cases reach the same state, running with nothing queued; they differ just in the level
    // of CTS when Send is called.
    ASSERT_EQ(com->txRunning, 1);
    ASSERT_EQ(com->OutStat(), 0);

    ASSERT_EQ(com->Send("BC"), 0);
    settle();
    EXPECT_EQ(wire().sent(), c.sentByTheSend);
    // In the first case CTS is already up, so this changes nothing; in the second it is the rise
    // that sends the queued characters.
    wire().setModemInputs(ctsUp);
    settle();
    EXPECT_EQ(wire().sent(), "ABC");
    EXPECT_EQ(com->OutStat(), 0);
    EXPECT_EQ(com->txRunning, 0);
  }
}

TEST_F(ComPortTest, full_transmit_ring_refuses_and_keeps_what_it_holds) {
  open();
  startHeldTransmission("#");
  std::string queued;
  // '#' sits in THR and takes no room in the ring, so this loop leaves exactly two places free.
  for (int i = 0; i < comRingSize - 2; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    ASSERT_EQ(com->Send(c), 0) << i;
    queued += c;
  }
  ASSERT_EQ(com->OutStat(), comRingSize - 2);

  // A refused string is not undone: the part that fitted stays queued, so a caller that repeats
  // the whole string would send "wx" twice.
  EXPECT_EQ(com->Send("wxyz"), -1) << "w and x fit, y does not";
  EXPECT_EQ(com->OutStat(), comRingSize);
  EXPECT_EQ(com->Send('!'), 1);
  EXPECT_EQ(com->OutStat(), comRingSize);
  // The indexes also meet when the ring is empty, so they cannot tell full from empty by
  // themselves.
  EXPECT_EQ(com->txIn, com->txOut) << "full: the indexes meet";

  letWireRun();
  EXPECT_EQ(wire().sent(), "#" + queued + "wx");
  EXPECT_EQ(com->OutStat(), 0);
}

TEST_F(ComPortTest, tx_abort_drops_the_queue_and_stops_the_transmitter) {
  open();
  startHeldTransmission("ABCD");
  accesses.clear();
  com->TxAbort();
  EXPECT_EQ(writtenTo(0x3F9), std::vector<uint8_t>({0x0D}));
  EXPECT_EQ(com->OutStat(), 0);
  EXPECT_EQ(com->txRunning, 0);
  // TxAbort cannot recall what is already in THR; it drops just the three characters in the ring.
  letWireRun();
  EXPECT_EQ(wire().sent(), "A") << "the character in the UART still goes out";
  ASSERT_EQ(com->Send("EF"), 0);
  settle();
  EXPECT_EQ(wire().sent(), "AEF");
}

// ---- Reception -------------------------------------------------------------------------------

TEST_F(ComPortTest, received_bytes_are_masked_to_the_word_length) {
  struct Case {
    int16_t format;
    uint8_t wire;
    int16_t received;
  };
  // 0xFF must come back as 255, not as the -1 that means an empty ring, and a zero byte counts as
  // a character too.
  const Case kCases[] = {
      {_8BIT, 0xFF, 255},           {_8BIT, 0xC1, 0xC1},          {_8BIT, 0x00, 0},
      {_7BIT | _2STOP, 0xC1, 0x41}, {_7BIT | _2STOP, 0xFF, 0x7F},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + " byte " + std::to_string(c.wire));
    open(static_cast<dataFmt>(c.format));
    EXPECT_EQ(com->Recv(), -1);
    const char byte = static_cast<char>(c.wire);
    // The explicit length of 1 matters for the 0x00 case, which would be an empty text as a C
    // string.
    wire().inject(std::string_view(&byte, 1));
    settle();
    EXPECT_EQ(com->InStat(), 1);
    EXPECT_EQ(com->Recv(), c.received);
    EXPECT_EQ(com->Recv(), -1);
  }
}

TEST_F(ComPortTest, reception_across_the_end_of_the_ring_keeps_arrival_order) {
  open(_8BIT);
  // Filling and emptying comRingSize - 3 places moves both indexes to 2045. The next six
  // characters then take places 2045 to 2047 and 0 to 2, leaving rxIn at 3.
  std::string first(comRingSize - 3, 'z');
  wire().inject(first);
  settle();
  ASSERT_EQ(com->InStat(), comRingSize - 3);
  for (int i = 0; i < comRingSize - 3; ++i) ASSERT_EQ(com->Recv(), 'z');

  wire().inject("abcdef");
  settle();
  EXPECT_EQ(com->InStat(), 6);
  EXPECT_EQ(com->rxIn, 3) << "the index after 2047 is 0";
  std::string got;
  for (int c; (c = com->Recv()) >= 0;) got += static_cast<char>(c);
  EXPECT_EQ(got, "abcdef");
  EXPECT_EQ(com->rxOut, 3);
}

TEST_F(ComPortTest, a_full_receive_ring_drops_further_characters_and_counts_them) {
  open(_8BIT);
  std::string text;
  // The pattern repeats every 23 characters, which does not divide the ring size, so characters
  // lost at the front instead of the end would show in the comparison.
  for (int i = 0; i < comRingSize + 2; ++i) text += static_cast<char>('A' + i % 23);
  const int32_t droppedBefore = rxDropped;
  wire().inject(text);
  settle();

  EXPECT_EQ(com->InStat(), comRingSize);
  EXPECT_EQ(rxDropped - droppedBefore, 2);
  EXPECT_EQ(wire().waiting(), 0u) << "RBR is read even when the character is dropped";
  std::string got;
  for (int c; (c = com->Recv()) >= 0;) got += static_cast<char>(c);
  EXPECT_EQ(got, text.substr(0, comRingSize)) << "oldest first";
  EXPECT_EQ(com->InStat(), 0);

  wire().inject("n");
  settle();
  EXPECT_EQ(com->Recv(), 'n') << "the ring takes characters again";
}

TEST_F(ComPortTest, one_service_call_serves_reception_and_transmission) {
  open();
  startHeldTransmission("A");
  // Injected without settling, so received data and the finished transmission are both outstanding
  // when the devices next run.
  wire().inject("xy");
  accesses.clear();
  const uint64_t delivered = machine.interruptsDelivered();
  letWireRun();
  EXPECT_EQ(com->InStat(), 2);
  EXPECT_EQ(com->txRunning, 0);
  EXPECT_EQ(writtenTo(0x3F9), std::vector<uint8_t>({0x0D}));
  EXPECT_EQ(static_cast<uint64_t>(eois()), machine.interruptsDelivered() - delivered);
}

// In loopback THR goes straight to RBR: a second character before the first is read overruns.
TEST_F(ComPortTest, line_status_error_is_counted_and_the_character_still_delivered) {
  open(_8BIT);
  // Bit 0x10 of MCR is loopback.
  com->ModemControlOn(0x10);
  const int16_t lsrBefore = lsrCount;
  ASSERT_EQ(com->Send('a'), 0);
  // Without the abort the driver would still count as transmitting and would queue 'b', so no
  // overrun would happen. Nothing has settled yet, so 'a' is still unread in RBR.
  com->TxAbort();
  ASSERT_EQ(com->Send('b'), 0);  // idle again: straight to THR, over the unread 'a'
  accesses.clear();
  settle();
  EXPECT_EQ(static_cast<int16_t>(lsrCount - lsrBefore), 1);
  EXPECT_EQ(com->LineErrors().overrun, 1);
  EXPECT_EQ(com->LineErrors().parity, 0);
  EXPECT_EQ(com->Recv(), 'b');
  EXPECT_EQ(com->Recv(), -1);
  EXPECT_EQ(com->txRunning, 0);
  EXPECT_EQ(wire().sent(), "") << "loopback keeps the wire quiet";
}

// A wire whose 'P' characters arrive with a parity error and 'F' ones with a framing error.
class FaultyLine : public MemLine {
 public:
  // The flag is OR-ed onto the character, which therefore still arrives. The -1 of an empty wire
  // matches neither letter and passes through.
  int receive() override {
    const int c = MemLine::receive();
    if (c == 'P') return c | platform::rxParityError;
    if (c == 'F') return c | platform::rxFramingError;
    return c;
  }
};

TEST(ComPortLineErrors, are_counted_by_kind_per_open) {
  platform::Lines lines;
  auto owned = std::make_unique<FaultyLine>();
  // Taken before ownership moves into lines; the object itself stays where it is, so the reference
  // holds as long as the machine does.
  FaultyLine& line = *owned;
  lines[0] = std::move(owned);
  SyncRunner machine(std::move(lines));
  platform::installRunner(&machine);
  auto port = std::make_unique<comPort>();
  port->Init(COM1, static_cast<dataFmt>(_8BIT | PARITY | EVEN), _9600);
  line.inject("aPPbFc");
  machine.settle();
  const lineErrors errors = port->LineErrors();
  EXPECT_EQ(errors.parity, 2);
  EXPECT_EQ(errors.framing, 1);
  EXPECT_EQ(errors.overrun, 0);
  EXPECT_EQ(port->InStat(), 6) << "every character is still delivered";
  port->Init(COM1, static_cast<dataFmt>(_8BIT | PARITY | EVEN), _9600);
  EXPECT_EQ(port->LineErrors().parity, 0) << "a new open counts afresh";
  EXPECT_EQ(port->LineErrors().framing, 0);
  // Disable writes to the UART, so it must run while the machine is still installed.
  port->Disable();
  platform::installRunner(nullptr);
}

// A wire that refills RBR at every read keeps received data pending while the enabled
// interrupts are cleared: the loop gives up after its 16 rounds and the port opens.
TEST_F(ComPortTest, init_clearing_loop_ends_on_a_uart_that_keeps_reporting) {
  wire().inject(std::string(100, 'c'));
  settle();
  accesses.clear();
  com->Init(COM1, _8BIT, _9600);
  // Each clearing round reads IIR twice. The first clearing runs with IER at 0 and ends after one
  // round; the second sees data pending every time and uses its full 16, so 2 + 32 = 34 reads.
  EXPECT_EQ(readsOf(0x3FA), 2 + 2 * 16);
  EXPECT_EQ(com->inService, 1);
  EXPECT_EQ(eois(), 1);
  settle();
  EXPECT_GT(com->InStat(), 0) << "the rest comes in by interrupt";
}

// An address with no UART behind it reads 0xFF, which is no interrupt cause at all: the service
// routine must still end and acknowledge the 8259.
TEST_F(ComPortTest, service_routine_ends_on_a_uart_that_never_reads_idle) {
  // Set up by hand because Init accepts just the four COM ports. Zero-initialised, then given the
  // address and buffers the service routine needs.
  comPort absent{};
  absent.port = 0x100;  // unmapped
  absent.rxBuf = absent.rxBuffer;
  absent.txBuf = absent.txBuffer;
  absent.IntService();
  // IIR is at base + 2. The routine stops after 512 reads of it, which bounds the time spent in
  // the interrupt.
  EXPECT_EQ(readsOf(0x102), 512);
  // The end-of-interrupt is sent even when the routine gives up; without it the 8259 would hold
  // back this line and those of lower priority.
  EXPECT_EQ(eois(), 1);
  EXPECT_EQ(absent.InStat(), 0);
}

}  // namespace
