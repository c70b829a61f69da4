// Uses the platform's console and DOS operations as the system does and prints what it got, for
// console_test to run under a pseudo-terminal or with pipes.
//
//   console_driver <handler> <operation> [argument]
//   handler:   none | ends (prints the termination text, returns 0) | once (carries on once)
//   operation: keys | echo | lines <size> | modes | waitkey | kbhit | clrscr | delay
//              | crash abort|segv | raise <operation that must notice the break>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/host/board/board.h"
#include "platform/platform.h"

namespace {

// Its destructor shows whether the exit actions ran.
struct ExitWitness {
  ~ExitWitness() { std::fputs("destroyed\n", stdout); }
} witness;

int breaksSeen = 0;

int endingHandler() {
  platform::printf("Program terminated by user...\n");
  return 0;
}

int carryOnOnceHandler() {
  if (breaksSeen++ == 0) {
    platform::printf("carry on\n");
    return 1;
  }
  return endingHandler();
}

void registerHandler(std::string_view name) {
  if (name == "ends") platform::ctrlbrk(endingHandler);
  if (name == "once") platform::ctrlbrk(carryOnOnceHandler);
}

// Keys until 'q' or the end of input, each as [code].
void readKeys(int (*read)()) {
  platform::printf("kbhit=%d\nready\n", platform::kbhit());
  for (;;) {
    const int key = read();
    platform::printf("[%d]", key);
    if (key == 'q' || key == EOF) break;
  }
  platform::printf("\n");
}

// Lines into a buffer of `size` bytes until "q" or the end of input, each as <line>.
void readLines(std::size_t size) {
  char buf[1024];
  platform::printf("ready\n");
  for (;;) {
    if (platform::gets(buf, size) == nullptr) {
      platform::printf("<eof>\n");
      return;
    }
    platform::printf("<%s>\n", buf);
    if (std::strcmp(buf, "q") == 0) return;
  }
}

// One key in key mode, then one line in line mode.
void keyThenLine() {
  platform::kbhit();
  platform::printf("k>\n");
  platform::printf("[%d]\n", platform::getch());
  char buf[64];
  platform::gets(buf);
  platform::printf("<%s>\n", buf);
}

void waitForKey() {
  platform::printf("ready\n");
  while (platform::kbhit() == 0) platform::delay(5);
  platform::printf("hit[%d]\n", platform::getch());
}

[[noreturn]] void crash(std::string_view how) {
  platform::kbhit();
  platform::printf("k>\n");
  std::fflush(stdout);
  if (how == "abort") std::abort();
  // A store to a page that may not be written, not to null: the undefined-behaviour sanitizer
  // would report a null store itself and exit instead of letting the segmentation fault happen.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page != MAP_FAILED) *static_cast<volatile int*>(page) = 1;
  std::abort();
}

// The break is marked before the operation; the operation must run the handler.
void raiseBefore(std::string_view operation) {
  std::FILE* stream = platform::fopen("/dev/null", "rb");
  char buf[16];
  raise(SIGINT);
  if (operation == "fopen") platform::fopen("/dev/null", "rb");
  if (operation == "fgets") platform::fgets(buf, sizeof buf, stream);
  if (operation == "fprintf") platform::fprintf(stream, "x");
  if (operation == "fclose") platform::fclose(stream);
  if (operation == "fcloseall") platform::fcloseall();
  if (operation == "delay") platform::delay(1);
  if (operation == "printf") platform::printf("printed\n");
  if (operation == "clrscr") platform::clrscr();
  if (operation == "kbhit") platform::kbhit();
  if (operation == "getch") platform::getch();
  if (operation == "gets") platform::gets(buf);
  std::printf("not reached\n");
}

}  // namespace

int main(int argc, char** argv) {
  platform::configureBoard({});
  if (argc < 3) return 2;
  registerHandler(argv[1]);
  const std::string_view operation = argv[2];
  const char* argument = argc > 3 ? argv[3] : "";
  if (operation == "keys") readKeys(platform::getch);
  if (operation == "echo") readKeys(platform::getche);
  if (operation == "lines") readLines(static_cast<std::size_t>(std::atoi(argument)));
  if (operation == "modes") keyThenLine();
  if (operation == "waitkey") waitForKey();
  if (operation == "kbhit") platform::printf("kbhit=%d\n", platform::kbhit());
  if (operation == "clrscr") {
    platform::clrscr();
    platform::printf("|\n");
  }
  if (operation == "delay") {
    platform::printf("ready\n");
    platform::delay(5000);
    platform::printf("slept\n");
  }
  if (operation == "crash") crash(argument);
  if (operation == "raise") raiseBefore(argument);
  platform::exit(0);
}
