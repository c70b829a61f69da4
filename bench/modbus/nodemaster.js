// A Modbus ASCII master on modbus-serial doing the C master's cycle (cmaster.cpp): read holding
// registers (or coils) from the first of unit 1, pause, again. The line is 9600 8N1 with a 1 s
// time-out, as the pymodbus client in the same bench has it. compare.py installs modbus-serial
// beside a copy of this file in the build tree and runs it there.
//
// Usage: node nodemaster.js [--reads N] [--count N] [--coils] [--pause-ms MS] DEVICE
//
// Exits 3 on a reply of the wrong size (or, for one register, not the simulator's 1234), 1 on a
// failed transaction, 2 on bad arguments.
'use strict';

const ModbusRTU = require('modbus-serial');

// The slave simulator's holding register 1 of unit 1.
const expectedRegister = 1234;

const usage = 'usage: nodemaster [--reads N] [--count N] [--coils] [--pause-ms MS] DEVICE';

function fail(status, message) {
  process.stderr.write(message + '\n');
  process.exit(status);
}

function parseOptions(argv) {
  const o = {reads: 1000, count: 1, pauseMs: 2, coils: false, device: null};
  const numbers = {'--reads': 'reads', '--count': 'count', '--pause-ms': 'pauseMs'};
  for (let i = 0; i < argv.length; ++i) {
    const key = numbers[argv[i]];
    if (key !== undefined && /^\d+$/.test(argv[i + 1] ?? '')) {
      o[key] = Number(argv[++i]);
    } else if (argv[i] === '--coils') {
      o.coils = true;
    } else if (o.device === null && !argv[i].startsWith('--')) {
      o.device = argv[i];
    } else {
      fail(2, usage);
    }
  }
  if (o.device === null || o.count < 1 || o.count > (o.coils ? 2000 : 125)) fail(2, usage);
  return o;
}

async function replyFits(client, o) {
  if (o.coils) {
    const got = await client.readCoils(0, o.count);
    return got.buffer.length === Math.ceil(o.count / 8);
  }
  const got = await client.readHoldingRegisters(0, o.count);
  return got.data.length === o.count && (o.count > 1 || got.data[0] === expectedRegister);
}

function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

async function main() {
  const o = parseOptions(process.argv.slice(2));
  const client = new ModbusRTU();
  await client.connectAsciiSerial(
      o.device, {baudRate: 9600, dataBits: 8, parity: 'none', stopBits: 1});
  client.setID(1);
  client.setTimeout(1000);
  for (let i = 0; i < o.reads; ++i) {
    if (!(await replyFits(client, o))) fail(3, 'a reply of the wrong size or value');
    if (o.pauseMs > 0) await sleep(o.pauseMs);
  }
  await new Promise((resolve) => client.close(resolve));
}

main().catch((error) => fail(1, `transaction: ${error.message ?? error}`));
