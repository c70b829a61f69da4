// A Modbus ASCII master on goburrow/modbus doing the C master's cycle (cmaster.cpp): read holding
// registers (or coils) from the first of unit 1, pause, again. The line is 9600 8N1 with a 1 s
// time-out, as the pymodbus client in the same bench has it.
//
// Usage: gomaster [--reads N] [--count N] [--coils] [--pause-ms MS] DEVICE
//
// Exits 3 on a reply of the wrong size (or, for one register, not the simulator's 1234), 1 on a
// failed transaction, 2 on bad arguments.
package main

import (
	"flag"
	"fmt"
	"os"
	"time"

	"github.com/goburrow/modbus"
)

// The slave simulator's holding register 1 of unit 1.
const expectedRegister = 1234

type options struct {
	reads, count, pauseMs int
	coils                 bool
	device                string
}

func parseOptions() options {
	var o options
	flag.IntVar(&o.reads, "reads", 1000, "transactions")
	flag.IntVar(&o.count, "count", 1, "registers (1 to 125) or coils (1 to 2000) in each read")
	flag.BoolVar(&o.coils, "coils", false, "read coils instead of holding registers")
	flag.IntVar(&o.pauseMs, "pause-ms", 2, "the pause after each reply, ms")
	flag.Parse()
	limit := 125
	if o.coils {
		limit = 2000
	}
	if flag.NArg() != 1 || o.reads < 0 || o.pauseMs < 0 || o.count < 1 || o.count > limit {
		flag.Usage()
		os.Exit(2)
	}
	o.device = flag.Arg(0)
	return o
}

func readOnce(client modbus.Client, o options) (bool, error) {
	quantity := uint16(o.count)
	if o.coils {
		bits, err := client.ReadCoils(0, quantity)
		return len(bits) == (o.count+7)/8, err
	}
	words, err := client.ReadHoldingRegisters(0, quantity)
	if len(words) != 2*o.count {
		return false, err
	}
	return o.count > 1 || int(words[0])<<8|int(words[1]) == expectedRegister, err
}

// The reads, as the exit status.
func run(o options) int {
	handler := modbus.NewASCIIClientHandler(o.device)
	handler.BaudRate = 9600
	handler.DataBits = 8
	handler.Parity = "N"
	handler.StopBits = 1
	handler.SlaveId = 1
	handler.Timeout = time.Second
	if err := handler.Connect(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		return 1
	}
	defer handler.Close()
	client := modbus.NewClient(handler)
	pause := time.Duration(o.pauseMs) * time.Millisecond
	for i := 0; i < o.reads; i++ {
		fits, err := readOnce(client, o)
		if err != nil {
			fmt.Fprintln(os.Stderr, "transaction:", err)
			return 1
		}
		if !fits {
			fmt.Fprintln(os.Stderr, "a reply of the wrong size or value")
			return 3
		}
		if pause > 0 {
			time.Sleep(pause)
		}
	}
	return 0
}

func main() {
	os.Exit(run(parseOptions()))
}
