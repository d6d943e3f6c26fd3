/*
 * Forwards to the POSIX calls, screening null streams and negative descriptors first.
 */
#include "platform/Console.h"

#include <unistd.h>

int _fileno(std::FILE* stream)
{
    return stream != nullptr ? ::fileno(stream) : -1;
}

int _isatty(int descriptor)
{
    return descriptor >= 0 && ::isatty(descriptor) == 1 ? 1 : 0;
}
