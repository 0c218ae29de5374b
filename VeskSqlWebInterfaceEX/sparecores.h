#ifndef SPARECORES_H
#define SPARECORES_H

#include <algorithm>
#include <thread>

// How many threads beside the caller's may pay for a share of one task: one
// fewer than the cores, and no more than nAtMost.
inline unsigned SpareCores(unsigned nAtMost)
{
    // Asking the system for its cores reads a file: once is enough.
    static const unsigned s_nCores = std::thread::hardware_concurrency();
    return s_nCores > 1 ? std::min(nAtMost, s_nCores - 1) : 0;
}

#endif
