#ifndef HOSTILEPEER_H
#define HOSTILEPEER_H

// An HTTP peer on 127.0.0.1 that misbehaves on purpose. It answers the
// service's address probe ("...getserverlist") properly, so a client can be
// bound to it; the first nHostile other requests get the scripted steps
// (bytes, pauses, an abrupt close), every later one a well-formed reply with
// strGoodBody. Each connection is served in a thread of its own, so a stalled
// one does not hold up the next call.

#include "loopbackpeer.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace vesktest {

struct stPeerStep
{
    std::string strBytes;   // sent nRepeat times, after the pause
    size_t nRepeat = 1;
    int nPauseMs = 0;       // waited before sending; ends early when the client goes
};

class HostilePeer
{
public:
    HostilePeer(std::vector<stPeerStep> steps, std::string strGoodBody, int nHostile = 1);
    HostilePeer(const HostilePeer&) = delete;
    HostilePeer& operator=(const HostilePeer&) = delete;

    int Port() const { return m_peer.Port(); }
    std::string BaseUrl() const; // "http://127.0.0.1:PORT/"
    // From now on every request gets the good reply.
    void Calm() { m_nHostileLeft = 0; }
    // Requests other than the probe, as request lines ("POST /s1/web/login HTTP/1.1").
    std::vector<std::string> RequestLines() const;
    // How many connections have been accepted so far, probe included.
    int Connections() const { return m_peer.Connections(); }

    // Reply helpers.
    static std::string Response(int nStatus, const std::string& strBody);
    // Response headers that promise nLength body bytes.
    static std::string Head(int nStatus, size_t nLength);

private:
    void ServeOne(int nClient);
    bool Pause(int nClient, int nMs);

    std::vector<stPeerStep> m_steps;
    std::string m_strGoodBody;
    std::atomic<int> m_nHostileLeft;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requestLines;
    LoopbackPeer m_peer; // last: its threads end before the members above go
};

} // namespace vesktest

#endif
