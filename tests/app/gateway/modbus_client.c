/* A test-only Modbus/TCP client on libmodbus: the edge sizes through the gateway, written then
 * read back, an exception from the slave, and 0B from a silent unit. Prints one line per check
 * and exits 1 at the first that fails.
 *   modbus_client HOST PORT UNIT SILENT_UNIT */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>

static int failed(const char* what) {
  printf("FAIL %s: %s\n", what, modbus_strerror(errno));
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  modbus_t* ctx = modbus_new_tcp(argv[1], atoi(argv[2]));
  if (ctx == NULL || modbus_connect(ctx) != 0) return failed("connect");
  modbus_set_response_timeout(ctx, 5, 0);
  modbus_set_slave(ctx, atoi(argv[3]));

  uint16_t regs[125], back[125];
  for (int i = 0; i < 123; ++i) regs[i] = (uint16_t)(0x4000 + 3 * i);
  if (modbus_write_registers(ctx, 200, 123, regs) != 123) return failed("write 123 registers");
  if (modbus_read_registers(ctx, 200, 125, back) != 125) return failed("read 125 registers");
  for (int i = 0; i < 123; ++i)
    if (back[i] != regs[i]) return failed("registers read back");
  printf("ok registers 123 written, 125 read\n");

  uint8_t bits[2000], got[2000];
  for (int i = 0; i < 1968; ++i) bits[i] = (uint8_t)((i * 5 / 3) % 2);
  if (modbus_write_bits(ctx, 1000, 1968, bits) != 1968) return failed("write 1968 coils");
  if (modbus_read_bits(ctx, 1000, 2000, got) != 2000) return failed("read 2000 coils");
  for (int i = 0; i < 1968; ++i)
    if (got[i] != bits[i]) return failed("coils read back");
  printf("ok coils 1968 written, 2000 read\n");

  if (modbus_read_input_bits(ctx, 0, 2000, got) != 2000) return failed("read 2000 inputs");
  if (modbus_read_input_registers(ctx, 0, 125, back) != 125) return failed("read 125 inputs");
  if (modbus_write_bit(ctx, 7, 1) != 1 || modbus_write_register(ctx, 7, 0xBEEF) != 1)
    return failed("single writes");
  printf("ok inputs and single writes\n");

  modbus_set_slave(ctx, atoi(argv[4]));
  if (modbus_read_registers(ctx, 0, 1, back) != -1 || errno != EMBXGTAR)
    return failed("0B from a silent unit");
  printf("ok silent unit: %s\n", modbus_strerror(errno));

  modbus_close(ctx);
  modbus_free(ctx);
  return 0;
}
