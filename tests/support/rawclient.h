#ifndef RAWCLIENT_H
#define RAWCLIENT_H

// One raw TCP connection to a service on loopback, for requests no
// well-made client sends and for replies read byte for byte.

#include <string>

namespace vesktest {

class CRawClient
{
public:
    explicit CRawClient(int nPort);
    ~CRawClient();
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    bool Connected() const { return m_nFd >= 0; }

    // False once the peer no longer takes bytes.
    bool Send(const std::string& strBytes);

    // True when the service closed the connection (or answered and closed)
    // within nMs; bytes it sent are kept in Received().
    bool ClosedWithin(int nMs);

    // Reads until nBytes have arrived in all, the peer closes or nMs pass.
    void ReadUpTo(size_t nBytes, int nMs);

    // What arrived and was not yet read as a reply.
    const std::string& Received() const { return m_strIn; }
    void Forget() { m_strIn.clear(); }

    // Reads one reply (status line, headers, Content-Length body) within nMs;
    // at most nMaxBody bytes of the body are kept. The status, or 0; the
    // status line and headers go to *pHead if given.
    int ReadReply(int nMs, std::string& strBody, size_t nMaxBody = 1 << 24, std::string* pHead = nullptr);

private:
    // Waits up to nPollMs for bytes and keeps them; false when the peer closed.
    bool Receive(int nPollMs);

    int m_nFd = -1;
    std::string m_strIn;
};

} // namespace vesktest

#endif
