/*
 * Reads one HTTP request from each accepted connection and lets its request line choose the
 * answer: an empty JSON array for the probe, else the scripted steps or the good body. The frame
 * runs ServeOne in one thread per connection, so the recorded lines are kept under a mutex and the
 * hostile count is atomic. When ServeOne returns, at whatever point of the script, the frame
 * closes the socket.
 */
#include "hostilepeer.h"

#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vesktest {

// The frame starts its accepting thread while it is constructed, so the steps, the body and the
// count that ServeOne reads must be initialised before it.
HostilePeer::HostilePeer(std::vector<stPeerStep> steps, std::string strGoodBody, int nHostile)
    : m_steps(std::move(steps)), m_strGoodBody(std::move(strGoodBody)), m_nHostileLeft(nHostile),
      m_peer(64, [this](int nClient) { ServeOne(nClient); })
{
}

std::string HostilePeer::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(Port()) + "/";
}

std::vector<std::string> HostilePeer::RequestLines() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requestLines;
}

std::string HostilePeer::Response(int nStatus, const std::string& strBody)
{
    return Head(nStatus, strBody.size()) + strBody;
}

std::string HostilePeer::Head(int nStatus, size_t nLength)
{
    return "HTTP/1.1 " + std::to_string(nStatus) + " Whatever\r\nContent-Type: application/json\r\n"
           "Content-Length: " + std::to_string(nLength) + "\r\nConnection: close\r\n\r\n";
}

void HostilePeer::ServeOne(int nClient)
{
    // Read the request: its head, then as many body bytes as it announces.
    std::string strRequest;
    if (!ReadHttpRequest(nClient, m_peer.Stopping(), LoopbackPeer::sm_nPollMs, true, strRequest))
        return;
    if (m_peer.Stopping())
        return;
    const std::string strLine = strRequest.substr(0, strRequest.find("\r\n"));
    // Cuts the HTTP version off: "GET /s1/getserverlist HTTP/1.1" leaves "GET /s1/getserverlist",
    // whose last 13 characters match.
    const std::string strTarget = strLine.substr(0, strLine.rfind(' '));
    if (strTarget.size() >= 13 && strTarget.compare(strTarget.size() - 13, 13, "getserverlist") == 0) {
        m_peer.Send(nClient, Response(200, "[]"));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requestLines.push_back(strLine);
    }
    // fetch_sub returns the value before the decrement: with a count of 1 the first request sees 1
    // and gets the script, the second sees 0 and gets the good body.
    if (m_nHostileLeft.fetch_sub(1) <= 0) {
        m_peer.Send(nClient, Response(200, m_strGoodBody));
        return;
    }
    for (const stPeerStep& step : m_steps) {
        if (!Pause(nClient, step.nPauseMs))
            return;
        for (size_t i = 0; i < step.nRepeat; ++i) {
            if (!m_peer.Send(nClient, step.strBytes))
                return;
        }
    }
}

// Waits nMs; false when the client closed meanwhile or the peer is stopping.
bool HostilePeer::Pause(int nClient, int nMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (std::chrono::steady_clock::now() < end) {
        if (m_peer.Stopping())
            return false;
        pollfd pfd{nClient, POLLIN, 0};
        if (poll(&pfd, 1, LoopbackPeer::sm_nPollMs) > 0) {
            char c;
            // Peeking tells a close or an error from waiting bytes without consuming them.
            if (recv(nClient, &c, 1, MSG_PEEK) <= 0)
                return false;
        }
    }
    return true;
}

} // namespace vesktest
