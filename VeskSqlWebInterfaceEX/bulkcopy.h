#ifndef BULKCOPY_H
#define BULKCOPY_H

#include <cstddef>

// Copies n bytes. A large copy is shared among a few short-lived threads,
// which have all ended when it returns: one core alone moves far less than
// the memory can.
void BulkCopy(char* pTo, const char* pFrom, size_t n);

#endif
