#ifndef VESKSQLD_REPLYBUDGET_H
#define VESKSQLD_REPLYBUDGET_H

// What one reply may still cost while it is built, whatever database it comes
// from: bytes (maxReplyBytes) and time (the statement time limit, which counts
// the building of the rows as well as the statements).

#include <QString>

#include <chrono>

class CReplyBudget
{
public:
    CReplyBudget(qint64 nMaxBytes, int nTimeLimitMs)
        : m_nMaxBytes(nMaxBytes), m_nTimeLimitMs(nTimeLimitMs),
          m_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeLimitMs))
    {
    }

    // Counts nBytes more of the reply; false once the reply is over its bound.
    bool Take(qint64 nBytes)
    {
        m_nUsed += nBytes;
        return m_nUsed <= m_nMaxBytes;
    }
    bool Fits(qint64 nBytes) const { return nBytes <= m_nMaxBytes; }
    bool Expired() const { return std::chrono::steady_clock::now() > m_deadline; }

    QString OverBytesText() const
    {
        return QStringLiteral("the reply would be larger than the limit of %1 bytes").arg(m_nMaxBytes);
    }
    QString OverTimeText() const
    {
        return QStringLiteral("interrupted: the run time limit of %1 ms was exceeded").arg(m_nTimeLimitMs);
    }

private:
    qint64 m_nMaxBytes;
    int m_nTimeLimitMs;
    std::chrono::steady_clock::time_point m_deadline;
    qint64 m_nUsed = 0;
};

#endif
