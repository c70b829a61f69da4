"""A Modbus ASCII slave built on pymodbus's own framer, decoder and data store (an independent
implementation), on a pty pair of its own: the far end's path is linked at argv[1] and kept open,
so masters may come and go. Unit 1; wire addresses 0 to 99 of each table are mapped (holding
register 0 holds 1234, coil a is on when a is even, input a when a % 3 == 0, input register a
holds a); other addresses get exception 2. Runs until SIGTERM."""

import os
import select
import signal
import sys
import tty

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.factory import ServerDecoder
from pymodbus.framer.ascii_framer import ModbusAsciiFramer

SIZE = 100


def make_context():
    store = ModbusSlaveContext(
        co=ModbusSequentialDataBlock(0, [a % 2 == 0 for a in range(SIZE)]),
        di=ModbusSequentialDataBlock(0, [a % 3 == 0 for a in range(SIZE)]),
        hr=ModbusSequentialDataBlock(0, [(1234 + a) & 0xFFFF for a in range(SIZE)]),
        ir=ModbusSequentialDataBlock(0, list(range(SIZE))),
        zero_mode=True,
    )
    return ModbusServerContext(slaves={1: store}, single=False)


def main():
    link = sys.argv[1]
    master, slave = os.openpty()
    tty.setraw(slave)
    if os.path.lexists(link):
        os.unlink(link)
    os.symlink(os.ttyname(slave), link)
    running = [True]
    signal.signal(signal.SIGTERM, lambda *_: running.__setitem__(0, False))
    context = make_context()
    framer = ModbusAsciiFramer(ServerDecoder(), client=None)

    def answer(request):
        response = request.execute(context[request.unit_id])
        response.unit_id = request.unit_id
        response.transaction_id = request.transaction_id
        os.write(master, framer.buildPacket(response))

    try:
        while running[0]:
            try:
                ready, _, _ = select.select([master], [], [], 0.1)
            except InterruptedError:
                continue
            if ready:
                data = bytes(b & 0x7F for b in os.read(master, 1024))
                try:
                    framer.processIncomingPacket(data, answer, unit=[1], single=False)
                except Exception:  # pylint: disable=broad-except
                    framer.resetFrame()
    finally:
        os.unlink(link)


if __name__ == "__main__":
    main()
