#include "bulkcopy.h"

#include "sparecores.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>

namespace {

// Below this a thread costs more than it saves; each thread takes no less.
const size_t g_nShareFrom = 4 * 1024 * 1024;
const size_t g_nPartBytes = 2 * 1024 * 1024;
const unsigned g_nMaxHelpers = 3;

} // namespace

void BulkCopy(char* pTo, const char* pFrom, size_t n)
{
    if (n < g_nShareFrom) {
        std::memcpy(pTo, pFrom, n);
        return;
    }
    const unsigned nHelpers =
        static_cast<unsigned>(std::min<size_t>(SpareCores(g_nMaxHelpers), n / g_nPartBytes - 1));
    // The caller's thread copies the first part and whatever a thread that
    // could not start leaves over.
    const size_t nPart = n / (nHelpers + 1);
    std::thread aHelpers[g_nMaxHelpers];
    size_t nLeft = n;
    for (unsigned i = 0; i < nHelpers; ++i) {
        char* pPartTo = pTo + n - (i + 1) * nPart;
        const char* pPartFrom = pFrom + n - (i + 1) * nPart;
        try {
            // A lambda: its state type has no linkage and is not exported.
            aHelpers[i] = std::thread([=] { std::memcpy(pPartTo, pPartFrom, nPart); });
        } catch (const std::system_error&) {
            break;
        }
        nLeft -= nPart;
    }
    std::memcpy(pTo, pFrom, nLeft);
    for (std::thread& helper : aHelpers) {
        if (helper.joinable())
            helper.join();
    }
}
