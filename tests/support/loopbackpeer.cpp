#include "loopbackpeer.h"

#include "testsupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesktest {

const int LoopbackPeer::sm_nPollMs;

LoopbackPeer::LoopbackPeer(int nBacklog, Converse fnConverse)
    : m_fnConverse(std::move(fnConverse))
{
    // The socket and m_nPort are set before the thread starts, so Accept never sees them change.
    m_nListen = ListenOnLoopback(nBacklog, &m_nPort);
    m_thread = std::thread([this] { Accept(); });
}

LoopbackPeer::~LoopbackPeer()
{
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    // The accepting thread has ended: no worker is added any more.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    close(m_nListen);
}

void LoopbackPeer::Accept()
{
    while (!m_bStop) {
        pollfd pfd{m_nListen, POLLIN, 0};
        if (poll(&pfd, 1, sm_nPollMs) <= 0)
            continue;
        const int nClient = AcceptPeer(m_nListen);
        if (nClient < 0)
            continue;
        ++m_nConnections;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back([this, nClient] {
            m_fnConverse(nClient);
            close(nClient);
        });
    }
}

bool LoopbackPeer::Send(int nClient, const std::string& strBytes) const
{
    size_t nSent = 0;
    while (nSent < strBytes.size()) {
        if (m_bStop)
            return false;
        pollfd pfd{nClient, POLLOUT, 0};
        if (poll(&pfd, 1, sm_nPollMs) <= 0)
            continue;
        const ssize_t n = SendPeer(nClient, strBytes.data() + nSent, strBytes.size() - nSent);
        if (n <= 0)
            return false;
        // A partial send only advances: if 600 of 1000 bytes went out, the next round offers the
        // remaining 400.
        nSent += static_cast<size_t>(n);
    }
    return true;
}

bool LoopbackPeer::ReadLine(int nClient, std::string& strPending, std::string& strLine) const
{
    while (!m_bStop) {
        const size_t nEnd = strPending.find("\r\n");
        if (nEnd != std::string::npos) {
            strLine = strPending.substr(0, nEnd);
            strPending.erase(0, nEnd + 2);
            return true;
        }
        pollfd pfd{nClient, POLLIN, 0};
        if (poll(&pfd, 1, sm_nPollMs) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = recv(nClient, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        strPending.append(buf, static_cast<size_t>(n));
    }
    return false;
}

} // namespace vesktest
