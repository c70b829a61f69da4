// The program's entry point is the console application's main (console/vorten.h).
#include "console/vorten.h"

int main() {
  vortenMain();
}
