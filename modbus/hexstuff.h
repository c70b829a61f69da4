// Module HEXSTUFF: numbers to and from upper-case hexadecimal text, and an LRC over the characters
// of a text. No state beyond the digit table; the caller owns and sizes every text.
#pragma once

#include <cstdint>

// The digit of each nibble value; 16 characters, no terminating NUL.
extern const char contable[16];

enum nibble { LOW = 0, HIGH = 1 };

// The value of cnt hex characters from src (16-bit, the last four characters decide). Upper- and
// lower-case letters read alike; other characters are not validated.
int16_t h2i(const char* src, char cnt);
// Writes val as exactly cnt hex digits at dst, then a NUL; returns the position of the NUL.
char* i2h(char* dst, int16_t val, char cnt);
// The hex digit of one half of c.
char nbl2asc(nibble n, char c);
// Appends to s the LRC of its characters as two hex digits, then etx, then a NUL.
void addChecksum(char* s, char etx);
// 0 when the frame in rxBuf (start character, text, two LRC digits, etx) checks, 1 when not.
int16_t checkBuffer(const char* rxBuf, char etx);
