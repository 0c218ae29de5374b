#ifndef CALLERBUFFER_H
#define CALLERBUFFER_H

#include <QByteArray>

#include <cstring>

// The smallest caller buffer that the service operations and the HTTP file
// content query accept.
const int g_nMinBufLen = 16;

// The one way a result reaches a caller's buffer. It is copied only when it
// fits (strictly shorter than the buffer, or also exactly as long with
// Fit::AllowFull), optionally followed by a zero byte; the bytes after it
// keep their contents. On refusal nothing is written.
enum class Terminator { None, Zero };
enum class Fit { Shorter, AllowFull };

inline bool CopyToCaller(const QByteArray& baResult, char* pBuf, int nBufLen,
                         Terminator eTerm = Terminator::None, Fit eFit = Fit::Shorter)
{
    const qint64 n = baResult.size();
    const bool bFits = eFit == Fit::AllowFull ? n <= nBufLen : n < nBufLen;
    if (!pBuf || !bFits)
        return false;
    if (n > 0)
        std::memcpy(pBuf, baResult.constData(), static_cast<size_t>(n));
    if (eTerm == Terminator::Zero)
        pBuf[n] = '\0';
    return true;
}

#endif
