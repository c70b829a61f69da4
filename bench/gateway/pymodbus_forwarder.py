"""pymodbus's serial forwarder: its asyncio Modbus/TCP server over a remote slave context, which
carries each request to its synchronous ASCII serial client.

usage: pymodbus_forwarder.py PORT DEVICE
Listens on 127.0.0.1:PORT and serves unit 1 of DEVICE until SIGTERM. Exits with status 4 when the
installed pymodbus has no remote slave context or no asyncio TCP server. Its logging is set to
critical only: the remote context passes the unit as "unit=", which this pymodbus logs as an
error on every request.
"""

import asyncio
import logging
import signal
import sys

NOT_CAPABLE = 4


def main():
    port, device = int(sys.argv[1]), sys.argv[2]
    try:
        # pylint: disable=import-outside-toplevel
        from pymodbus.client import ModbusSerialClient
        from pymodbus.datastore import ModbusServerContext
        from pymodbus.datastore.remote import RemoteSlaveContext
        from pymodbus.framer.ascii_framer import ModbusAsciiFramer
        from pymodbus.server import StartAsyncTcpServer
    except ImportError as missing:
        print(f"this pymodbus cannot forward: {missing}", file=sys.stderr)
        return NOT_CAPABLE
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    client = ModbusSerialClient(device, framer=ModbusAsciiFramer, timeout=1, baudrate=9600)
    if not client.connect():
        print(f"cannot open {device}", file=sys.stderr)
        return 1
    context = ModbusServerContext(slaves=RemoteSlaveContext(client, unit=1), single=True)

    async def serve():
        loop = asyncio.get_running_loop()
        server = asyncio.ensure_future(
            StartAsyncTcpServer(context=context, address=("127.0.0.1", port)))
        stopped = loop.create_future()
        loop.add_signal_handler(signal.SIGTERM, stopped.set_result, None)
        await asyncio.wait([server, stopped], return_when=asyncio.FIRST_COMPLETED)
        server.cancel()

    asyncio.run(serve())
    client.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
