// The C runtime's console test: whether a stream is a terminal, so that a
// host can draw progress in place there and print plain lines elsewhere.
#ifndef SUTURA_PLATFORM_CONSOLE_H
#define SUTURA_PLATFORM_CONSOLE_H

#include <cstdio>

// The descriptor of a C stream; -1 for null.
int _fileno(std::FILE* stream);
// Non-zero when the descriptor is a terminal (a character device).
int _isatty(int descriptor);

#endif
