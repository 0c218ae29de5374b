#ifndef VESKSQLD_REPLYBUDGET_H
#define VESKSQLD_REPLYBUDGET_H

// What one reply may still cost while it is built, whatever database it comes
// from: bytes (maxReplyBytes) and time (the statement time limit, one for the
// whole request: every statement of a batch or procedure and the building of
// the rows count against it). It also tells whether the client still waits.

#include <QString>

#include <poll.h>
#include <sys/socket.h>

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
    std::chrono::steady_clock::time_point Deadline() const { return m_deadline; }

    // The client's socket, watched (never read) for a hang-up; -1: none.
    void WatchClient(int nFd) { m_nClientFd = nFd; }
    // True once the client has hung up, by the kernel's view of its socket;
    // cheap to call often: the socket is looked at every few milliseconds.
    bool ClientGone()
    {
        if (m_nClientFd < 0 || m_bClientGone)
            return m_bClientGone;
        const auto now = std::chrono::steady_clock::now();
        if (now < m_nextLook)
            return false;
        m_nextLook = now + std::chrono::milliseconds(10);
#ifdef POLLRDHUP
        pollfd fd{m_nClientFd, POLLRDHUP, 0};
        m_bClientGone = ::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
#else
        // A shutdown shows as a readable socket with nothing to read; bytes
        // of a next request are left where they are.
        pollfd fd{m_nClientFd, POLLIN, 0};
        char ch = 0;
        m_bClientGone = ::poll(&fd, 1, 0) > 0
            && ((fd.revents & (POLLHUP | POLLERR | POLLNVAL))
                || ::recv(m_nClientFd, &ch, 1, MSG_PEEK | MSG_DONTWAIT) == 0);
#endif
        return m_bClientGone;
    }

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
    int m_nClientFd = -1;
    bool m_bClientGone = false;
    std::chrono::steady_clock::time_point m_nextLook;
};

#endif
