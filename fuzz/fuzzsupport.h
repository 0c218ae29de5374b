#ifndef FUZZSUPPORT_H
#define FUZZSUPPORT_H

// Shared pieces of the fuzz targets: the host's application object and
// client, the buffer sizes every input is tried with, and a guarded buffer.

#include "chttpinterface.h"
#include "errorrecord.h"
#include "replyjudge.h"
#include "vesksqlwebinterface.h"

#include <QCoreApplication>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace veskfuzz {

// A host has its application object before the first call; the client is
// made the way a host makes it, which also binds the log library beside us.
inline CHttpInterface* Client()
{
    static int s_nArgc = 1;
    static char s_szName[] = "vesk-fuzz";
    static char* s_argv[] = {s_szName, nullptr};
    static QCoreApplication* s_pApp = new QCoreApplication(s_nArgc, s_argv);
    static CHttpInterface* s_pClient = OnInit();
    (void)s_pApp;
    return s_pClient;
}

// The sizes every input is tried with: the refused ones, the documented
// minimums, the boundaries around the result's length and the largest int.
inline std::vector<int> BufferSizes(size_t nResultLen)
{
    const int n = nResultLen > 1 << 20 ? 1 << 20 : static_cast<int>(nResultLen);
    return {INT_MIN, -1, 0, 1, 8, 9, 15, 16, 17, n - 1, n, n + 1, n + 2, INT_MAX};
}

const unsigned char g_cFill = 0xA5;

// A buffer of exactly the bytes the library may touch for nBufLen: a size
// that is not positive gets a small real buffer the library must leave
// alone, a huge size gets room for the largest result the input can give.
class GuardedBuffer
{
public:
    GuardedBuffer(int nBufLen, size_t nMaxResult)
    {
        size_t nReal = 16;
        if (nBufLen > 0)
            nReal = static_cast<size_t>(nBufLen) <= nMaxResult + 1 ? static_cast<size_t>(nBufLen)
                                                                  : nMaxResult + 1;
        m_bytes.assign(nReal, g_cFill);
    }
    char* Data() { return reinterpret_cast<char*>(m_bytes.data()); }
    size_t Size() const { return m_bytes.size(); }
    // True when no byte from nFrom on was written.
    bool UntouchedFrom(size_t nFrom) const
    {
        for (size_t i = nFrom; i < m_bytes.size(); ++i) {
            if (m_bytes[i] != g_cFill)
                return false;
        }
        return true;
    }
    bool Holds(const QByteArray& baExpected) const
    {
        return static_cast<size_t>(baExpected.size()) <= m_bytes.size()
            && std::memcmp(m_bytes.data(), baExpected.constData(), static_cast<size_t>(baExpected.size())) == 0;
    }

private:
    std::vector<unsigned char> m_bytes;
};

// The code of an error record, read back as DBGetLastErrorEx reads a
// client's; the text can hold the service's message, so the buffer allows
// for the body.
inline int RecordedCode(const CErrorRecord& record, size_t nBodyLen)
{
    std::vector<char> text(nBodyLen * 3 + 256);
    int nCode = 0;
    record.CopyOut(text.data(), static_cast<int>(text.size()), &nCode, Fit::Shorter);
    return nCode;
}

// A broken promise of the library: report it the way libFuzzer sees a crash.
#define VESK_FUZZ_CHECK(cond)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

} // namespace veskfuzz

#endif
