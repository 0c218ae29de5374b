#include "rawclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

namespace vesktest {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef MSG_NOSIGNAL
const int g_nSendFlags = MSG_NOSIGNAL;
#else
const int g_nSendFlags = 0;
#endif

} // namespace

CRawClient::CRawClient(int nPort)
{
    m_nFd = ::socket(AF_INET, SOCK_STREAM, 0);
#ifdef SO_NOSIGPIPE
    const int nYes = 1;
    setsockopt(m_nFd, SOL_SOCKET, SO_NOSIGPIPE, &nYes, sizeof(nYes));
#endif
    timeval tv{5, 0}; // no send may block the test for long
    setsockopt(m_nFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(m_nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

CRawClient::~CRawClient()
{
    if (m_nFd >= 0)
        ::close(m_nFd);
}

bool CRawClient::Send(const std::string& strBytes)
{
    size_t nSent = 0;
    while (m_nFd >= 0 && nSent < strBytes.size()) {
        const ssize_t n = ::send(m_nFd, strBytes.data() + nSent, strBytes.size() - nSent, g_nSendFlags);
        if (n <= 0)
            return false;
        nSent += static_cast<size_t>(n);
    }
    return m_nFd >= 0;
}

bool CRawClient::Receive(int nPollMs)
{
    pollfd pfd{m_nFd, POLLIN, 0};
    if (::poll(&pfd, 1, nPollMs) <= 0)
        return true;
    char buf[65536];
    const ssize_t n = ::recv(m_nFd, buf, sizeof(buf), 0);
    if (n <= 0)
        return false;
    m_strIn.append(buf, static_cast<size_t>(n));
    return true;
}

bool CRawClient::ClosedWithin(int nMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
    while (Clock::now() < deadline) {
        if (!Receive(50))
            return true;
    }
    return false;
}

void CRawClient::ReadUpTo(size_t nBytes, int nMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
    while (m_strIn.size() < nBytes && Clock::now() < deadline && Receive(50)) {
    }
}

int CRawClient::ReadReply(int nMs, std::string& strBody, size_t nMaxBody, std::string* pHead)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
    size_t nHeadEnd = std::string::npos;
    size_t nLength = 0;
    while (Clock::now() < deadline) {
        if (nHeadEnd == std::string::npos) {
            nHeadEnd = m_strIn.find("\r\n\r\n");
            if (nHeadEnd != std::string::npos) {
                // "100 Continue" is not the reply.
                if (m_strIn.compare(0, 12, "HTTP/1.1 100") == 0) {
                    m_strIn.erase(0, nHeadEnd + 4);
                    nHeadEnd = std::string::npos;
                    continue;
                }
                std::string strHead = m_strIn.substr(0, nHeadEnd);
                for (char& c : strHead)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t nAt = strHead.find("\r\ncontent-length:");
                nLength = nAt == std::string::npos ? 0 : std::stoul(strHead.substr(nAt + 17));
            }
        }
        if (nHeadEnd != std::string::npos && m_strIn.size() >= nHeadEnd + 4 + std::min(nLength, nMaxBody)) {
            const int nStatus = std::atoi(m_strIn.c_str() + 9);
            if (pHead)
                *pHead = m_strIn.substr(0, nHeadEnd);
            strBody = m_strIn.substr(nHeadEnd + 4, std::min(nLength, nMaxBody));
            m_strIn.erase(0, nHeadEnd + 4 + std::min(nLength, nMaxBody));
            return nStatus;
        }
        if (!Receive(50))
            break;
    }
    return 0;
}

} // namespace vesktest
