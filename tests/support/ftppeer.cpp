/*
 * Plays an FTP server on loopback that fails its client in one chosen way: it says nothing, falls
 * silent at a given command, or sends a line or a greeting without end. m_peer hands each client's
 * socket to ServeOne(), which picks the behaviour by m_mode. Commands received are kept under
 * m_mutex, so a test can read them during a conversation.
 */
#include "ftppeer.h"

#include "testsupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vesktest {

namespace {

// The replies of a willing server, by command; "200" for the rest.
std::string ReplyTo(const std::string& strCommand)
{
    // Expects the command in upper case. The 331 makes a client go on to PASS, and the 230
    // completes the login.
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
    : m_mode(mode), m_strSilentCommand(std::move(strSilentCommand)),
      m_peer(16, [this](int nClient) { ServeOne(nClient); })
{
}

std::string FtpPeer::Url(const std::string& strPath) const
{
    return "ftp://127.0.0.1:" + std::to_string(m_peer.Port()) + "/" + strPath;
}

std::string FtpPeer::UrlWithLogin(const std::string& strPath) const
{
    return "ftp://u:p@127.0.0.1:" + std::to_string(m_peer.Port()) + "/" + strPath;
}

std::vector<std::string> FtpPeer::Commands() const
{
    // The copy is made under the lock, so the caller's list does not change while Converse() adds
    // to the original.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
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
        // Neither the head nor the chunk has a line end, so the client's first line never
        // completes.
        Stream(nClient, "220 ", std::string(64 * 1024, 'x'));
        break;
    case FtpPeerMode::EndlessGreeting: {
        std::string strChunk;
        // "220-" marks a line with more to follow, and the closing "220 " never comes. Whole lines
        // of 49 bytes are added until 64 KiB is reached: 1338 lines, 65562 bytes.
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
    if (!m_peer.Send(nClient, "220 Ready.\r\n"))
        return;
    std::string strPending;
    std::string strLine;
    while (m_peer.ReadLine(nClient, strPending, strLine)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Stored before the test for silence, so the command left unanswered is in Commands()
            // too.
            m_commands.push_back(strLine);
        }
        // "user anna" gives "USER"; a line without a space is taken whole. m_strSilentCommand has
        // to be in upper case to match.
        std::string strCommand = strLine.substr(0, strLine.find(' '));
        std::transform(strCommand.begin(), strCommand.end(), strCommand.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (strCommand == m_strSilentCommand) {
            WaitUntilGone(nClient);
            return;
        }
        if (!m_peer.Send(nClient, ReplyTo(strCommand)))
            return;
    }
}

// Sends the head, then the chunk again and again up to the bound.
void FtpPeer::Stream(int nClient, const std::string& strHead, const std::string& strChunk)
{
    if (!m_peer.Send(nClient, strHead))
        return;
    // A chunk counts only once it is sent, and the total can pass the bound by less than one
    // chunk. The head is not counted.
    while (m_nStreamed < sm_nStreamBound && m_peer.Send(nClient, strChunk))
        m_nStreamed += strChunk.size();
}

// Reads and drops whatever comes until the client closes or the peer stops.
void FtpPeer::WaitUntilGone(int nClient)
{
    while (!m_peer.Stopping()) {
        pollfd pfd{nClient, POLLIN, 0};
        // The wait is limited so that Stopping() is looked at again even when the client sends
        // nothing.
        if (poll(&pfd, 1, LoopbackPeer::sm_nPollMs) <= 0)
            continue;
        char buf[4096];
        if (recv(nClient, buf, sizeof(buf), 0) <= 0)
            return;
    }
}

// The peak never falls while the process lives, so only its growth between two calls says
// something about the work in between.
size_t PeakResidentBytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    // macOS reports bytes, Linux units of 1024 bytes: 2048 there means 2097152.
    return static_cast<size_t>(usage.ru_maxrss);
#else
    return static_cast<size_t>(usage.ru_maxrss) * 1024;
#endif
}

} // namespace vesktest
