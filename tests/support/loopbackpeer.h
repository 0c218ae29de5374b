#ifndef LOOPBACKPEER_H
#define LOOPBACKPEER_H

// The frame of a scripted TCP peer on 127.0.0.1: a listening socket, a thread
// that accepts, a thread per connection that runs the peer's conversation,
// and the teardown that stops and joins them all. A peer holds its frame as
// its last member, so that every thread has ended before the rest of the
// peer goes.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesktest {

class LoopbackPeer
{
public:
    // fnConverse runs in a thread of its own per connection; the socket is
    // closed when it returns.
    using Converse = std::function<void(int nClient)>;
    LoopbackPeer(int nBacklog, Converse fnConverse);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int Port() const { return m_nPort; }
    // Connections accepted so far.
    int Connections() const { return m_nConnections; }
    // Set when teardown begins; a conversation that sees it ends.
    const std::atomic<bool>& Stopping() const { return m_bStop; }
    // Sends everything unless the client went away or the peer is stopping.
    bool Send(int nClient, const std::string& strBytes) const;
    // The next CRLF-ended line from the client, without its CRLF; strPending
    // keeps what came after it for the next call. False when the client
    // closed or failed, or the peer is stopping.
    bool ReadLine(int nClient, std::string& strPending, std::string& strLine) const;

    // How often the threads look at the stop flag, in milliseconds.
    static const int sm_nPollMs = 20;

private:
    void Accept();

    Converse m_fnConverse;
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_nConnections{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
    std::thread m_thread;
};

} // namespace vesktest

#endif
