#include "ftppeer.h"

#include "testsupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

namespace vesktest {

namespace {

const int g_nPollMs = 20;

// The replies of a willing server, by command; "200" for the rest.
std::string ReplyTo(const std::string& strCommand)
{
    if (strCommand == "USER")
        return "331 Password, please.\r\n";
    if (strCommand == "PASS")
        return "230 Logged in.\r\n";
    if (strCommand == "PWD")
        return "257 \"/\" is the current directory.\r\n";
    if (strCommand == "CWD")
        return "250 Okay.\r\n";
    if (strCommand == "QUIT")
        return "221 Goodbye.\r\n";
    return "200 Okay.\r\n";
}

} // namespace

const size_t FtpPeer::sm_nStreamBound;

FtpPeer::FtpPeer(FtpPeerMode mode, std::string strSilentCommand)
    : m_mode(mode), m_strSilentCommand(std::move(strSilentCommand))
{
    m_nListen = ListenOnLoopback(16, &m_nPort);
    m_thread = std::thread([this] { Serve(); });
}

FtpPeer::~FtpPeer()
{
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        workers.swap(m_workers);
    }
    for (std::thread& worker : workers)
        worker.join();
    close(m_nListen);
}

std::string FtpPeer::Url(const std::string& strPath) const
{
    return "ftp://127.0.0.1:" + std::to_string(m_nPort) + "/" + strPath;
}

std::string FtpPeer::UrlWithLogin(const std::string& strPath) const
{
    return "ftp://u:p@127.0.0.1:" + std::to_string(m_nPort) + "/" + strPath;
}

std::vector<std::string> FtpPeer::Commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

void FtpPeer::Serve()
{
    while (!m_bStop) {
        pollfd pfd{m_nListen, POLLIN, 0};
        if (poll(&pfd, 1, g_nPollMs) <= 0)
            continue;
        const int nClient = accept(m_nListen, nullptr, nullptr);
        if (nClient < 0)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workers.emplace_back([this, nClient] {
            ServeOne(nClient);
            close(nClient);
        });
    }
}

void FtpPeer::ServeOne(int nClient)
{
    switch (m_mode) {
    case FtpPeerMode::Silent:
        WaitUntilGone(nClient);
        break;
    case FtpPeerMode::SilentOnCommand:
        Converse(nClient);
        break;
    case FtpPeerMode::EndlessLine:
        Stream(nClient, "220 ", std::string(64 * 1024, 'x'));
        break;
    case FtpPeerMode::EndlessGreeting: {
        std::string strChunk;
        while (strChunk.size() < 64 * 1024)
            strChunk += "220-Welcome, and welcome again, to this server.\r\n";
        Stream(nClient, "220-Hello.\r\n", strChunk);
        break;
    }
    }
}

// Answers command by command until the silent one, then waits for the end.
void FtpPeer::Converse(int nClient)
{
    if (!Send(nClient, "220 Ready.\r\n"))
        return;
    std::string strPending;
    while (!m_bStop) {
        const size_t nEnd = strPending.find("\r\n");
        if (nEnd == std::string::npos) {
            pollfd pfd{nClient, POLLIN, 0};
            if (poll(&pfd, 1, g_nPollMs) <= 0)
                continue;
            char buf[4096];
            const ssize_t n = recv(nClient, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            strPending.append(buf, static_cast<size_t>(n));
            continue;
        }
        const std::string strLine = strPending.substr(0, nEnd);
        strPending.erase(0, nEnd + 2);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back(strLine);
        }
        std::string strCommand = strLine.substr(0, strLine.find(' '));
        std::transform(strCommand.begin(), strCommand.end(), strCommand.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (strCommand == m_strSilentCommand) {
            WaitUntilGone(nClient);
            return;
        }
        if (!Send(nClient, ReplyTo(strCommand)))
            return;
    }
}

// Sends the head, then the chunk again and again up to the bound.
void FtpPeer::Stream(int nClient, const std::string& strHead, const std::string& strChunk)
{
    if (!Send(nClient, strHead))
        return;
    while (m_nStreamed < sm_nStreamBound && Send(nClient, strChunk))
        m_nStreamed += strChunk.size();
}

// Sends everything unless the client went away or the peer is stopping.
bool FtpPeer::Send(int nClient, const std::string& strBytes)
{
    size_t nSent = 0;
    while (nSent < strBytes.size()) {
        if (m_bStop)
            return false;
        pollfd pfd{nClient, POLLOUT, 0};
        if (poll(&pfd, 1, g_nPollMs) <= 0)
            continue;
        const ssize_t n = send(nClient, strBytes.data() + nSent, strBytes.size() - nSent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        nSent += static_cast<size_t>(n);
    }
    return true;
}

// Reads and drops whatever comes until the client closes or the peer stops.
void FtpPeer::WaitUntilGone(int nClient)
{
    while (!m_bStop) {
        pollfd pfd{nClient, POLLIN, 0};
        if (poll(&pfd, 1, g_nPollMs) <= 0)
            continue;
        char buf[4096];
        if (recv(nClient, buf, sizeof(buf), 0) <= 0)
            return;
    }
}

size_t PeakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return static_cast<size_t>(usage.ru_maxrss);
#else
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
#endif
}

} // namespace vesktest
