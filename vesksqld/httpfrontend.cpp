/*
 * Serves HTTP/1.x with one I/O thread, the one inside Run, that owns the sockets, and worker
 * threads that compute the replies. Run polls, accepts and reads; once Parse has a whole request
 * it queues a job, and the connection stays Busy and unpolled until a worker has queued the reply
 * and written to the wake pipe. TakeDone then sends that reply, and the connection closes or goes
 * back to reading. The two queues and the stop flags are shared under m_mutex, while the
 * connection table needs no lock as workers do not touch it. Bind has to succeed before Run.
 */
#include "httpfrontend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

using Clock = std::chrono::steady_clock;

namespace {

const int g_nListenBacklog = 128;
const size_t g_nReadChunk = 65536;
// The longest unfinished chunk-size line, extensions included, that ParseChunks waits for before
// it refuses the body.
const size_t g_nMaxChunkLine = 1024;
// How long a connection that is being closed may still take its last reply
// and drain what the client sent after it, so the reply is not lost to a reset.
const int g_nDrainMs = 1000;

#ifdef MSG_NOSIGNAL
// With this flag a send to a client that has gone fails with EPIPE instead of raising SIGPIPE,
// which would by default end the process.
const int g_nSendFlags = MSG_NOSIGNAL;
#else
const int g_nSendFlags = 0; // SO_NOSIGPIPE is set on each socket instead
#endif

// One thread serves all connections, so a blocking descriptor would stall every client;
// close-on-exec keeps the descriptors out of programs the process starts.
void Configure(int nFd)
{
    // The present flags are read first, so that adding O_NONBLOCK does not clear the others.
    fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) | O_NONBLOCK);
    fcntl(nFd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    const int nYes = 1;
    setsockopt(nFd, SOL_SOCKET, SO_NOSIGPIPE, &nYes, sizeof(nYes));
#endif
}

// Asks for numeric forms only, so no name lookup can block the I/O thread. On failure the two
// outputs keep the values the caller gave them.
void AddressOf(const sockaddr_storage& addr, socklen_t nLen, std::string& strIp, int& nPort)
{
    char szHost[NI_MAXHOST] = "";
    char szPort[NI_MAXSERV] = "";
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), nLen, szHost, sizeof(szHost), szPort,
                    sizeof(szPort), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        strIp = szHost;
        nPort = std::atoi(szPort);
    }
}

std::string Trimmed(const std::string& str)
{
    const size_t nFirst = str.find_first_not_of(" \t");
    if (nFirst == std::string::npos)
        return std::string();
    return str.substr(nFirst, str.find_last_not_of(" \t") - nFirst + 1);
}

// The bytes RFC 9110 allows in a field name (tchar), whatever the locale says.
bool IsTokenChar(char c)
{
    // Setting bit 0x20 folds ASCII upper case to lower: 'A' (0x41) becomes 'a' (0x61). Its
    // neighbours '@' and '[' become '`' and '{', which still lie outside a to z.
    const char cLower = static_cast<char>(c | 0x20);
    // strchr also finds the string's closing zero, so a zero byte has to be ruled out before the
    // call.
    return (c >= '0' && c <= '9') || (cLower >= 'a' && cLower <= 'z')
        || (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool IsToken(const std::string& str)
{
    return !str.empty() && std::all_of(str.begin(), str.end(), IsTokenChar);
}

// Where the first CR or LF of s[nFrom, nTo) stands that is not part of a CRLF,
// or npos. A CR at the very end may still get its LF.
size_t BareLineBreak(const std::string& s, size_t nFrom, size_t nTo)
{
    // npos is the largest size_t, so a search that finds nothing ends the loop as well. In
    // "a\r\nb\nc" the breaks at 1 and 2 pair up and pass, and the LF at 4 is returned.
    for (size_t i = s.find_first_of("\r\n", nFrom); i < nTo; i = s.find_first_of("\r\n", i + 1)) {
        if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r'))
            return i;
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] != '\n')
            return i;
    }
    return std::string::npos;
}

// Whether a comma-separated header value (Connection) holds this token.
bool HasToken(const std::string& strValue, const char* szToken)
{
    size_t nFrom = 0;
    for (;;) {
        const size_t nComma = strValue.find(',', nFrom);
        // For "keep-alive, close" the first piece is [0, 10) and the second runs from 11 to the
        // end; trimming takes off the blank before "close".
        if (EqualsNoCase(Trimmed(strValue.substr(nFrom, nComma == std::string::npos ? nComma : nComma - nFrom)), szToken))
            return true;
        if (nComma == std::string::npos)
            return false;
        nFrom = nComma + 1;
    }
}

int MillisUntil(Clock::time_point when, Clock::time_point now)
{
    if (when <= now)
        return 0;
    // The cast drops the fraction, so one is added: 2.4 ms gives 3. Rounded down, poll would
    // return just before the deadline and the loop would spin until it passed.
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count()) + 1;
}

} // namespace

// ---- Setting up ---------------------------------------------------------------------

CHttpFrontEnd::CHttpFrontEnd(const stFrontEndLimits& limits, const CHttpRouter& router, Refusal refusal)
    : m_limits(limits), m_router(router), m_refusal(std::move(refusal))
{
    // Both ends are made nonblocking: the loop in Run that empties the pipe ends when nothing is
    // left, and Wake does not hang on a full pipe.
    if (pipe(m_wake) == 0) {
        for (int nFd : m_wake)
            Configure(nFd);
    } else {
        // With -1 in both places Wake does nothing and Run returns false, which is how a failed
        // pipe shows itself.
        m_wake[0] = m_wake[1] = -1;
    }
}

// Run must have returned before this is called. After an orderly end Run has joined the workers
// and closed the connections already; this cleans up when it left early because poll failed.
CHttpFrontEnd::~CHttpFrontEnd()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so that a worker that has just found nothing to do cannot miss the
        // notification before it starts to wait.
        m_bWorkersEnd = true;
    }
    m_cond.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
    for (auto& entry : m_conns)
        ::close(entry.second.nFd);
    for (int nFd : {m_nListen, m_wake[0], m_wake[1]}) {
        if (nFd >= 0)
            ::close(nFd);
    }
}

// SO_REUSEADDR lets a restart bind over connections in TIME_WAIT; without
// SO_REUSEPORT a second service on the same port fails instead of sharing it.
int CHttpFrontEnd::Bind(const std::string& strHost, int nPort, std::string& strError)
{
    // Tries the addresses of the host in turn and keeps the first that binds and listens. Returns
    // the port really bound, or -1 with the reason in strError.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* pList = nullptr;
    const std::string strPort = std::to_string(nPort);
    const int nGai = getaddrinfo(strHost.c_str(), strPort.c_str(), &hints, &pList);
    if (nGai != 0) {
        strError = gai_strerror(nGai);
        return -1;
    }
    // Frees the address list on each way out of the function.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(pList, freeaddrinfo);
    int nError = 0;
    for (const addrinfo* p = pList; p; p = p->ai_next) {
        const int nFd = ::socket(p->ai_family, p->ai_socktype, p->ai_protocol);
        if (nFd < 0) {
            nError = errno;
            continue;
        }
        const int nYes = 1;
        setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof(nYes));
        if (::bind(nFd, p->ai_addr, p->ai_addrlen) != 0 || ::listen(nFd, g_nListenBacklog) != 0) {
            // Kept before close, which may change errno. If no address works, the error of the
            // last one tried is reported.
            nError = errno;
            ::close(nFd);
            continue;
        }
        Configure(nFd);
        sockaddr_storage addr{};
        socklen_t nLen = sizeof(addr);
        // Asks the socket for its port, since with nPort 0 the kernel has picked one.
        getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen);
        std::string strIp;
        int nBound = -1;
        AddressOf(addr, nLen, strIp, nBound);
        m_nListen = nFd;
        return nBound;
    }
    // nError is still 0 only when the list held no address to try.
    strError = std::strerror(nError ? nError : EADDRNOTAVAIL);
    return -1;
}

// Only sets the flag and wakes the loop; closing connections and ending the workers is left to
// Run. It locks a mutex, so it must not be called from a signal handler.
void CHttpFrontEnd::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStopping = true;
    }
    Wake();
}

// The byte stays in the pipe until it is read, so a wake sent just before the loop enters poll is
// not lost.
void CHttpFrontEnd::Wake()
{
    if (m_wake[1] >= 0) {
        const char c = 'w';
        [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &c, 1); // a full pipe wakes anyway
    }
}

// ---- The I/O loop -------------------------------------------------------------------

bool CHttpFrontEnd::Run()
{
    // Needs the listener from Bind and the pipe from the constructor. Blocks until Stop has taken
    // effect, then returns true; false means it could not start or poll failed.
    if (m_nListen < 0 || m_wake[0] < 0)
        return false;
    for (int i = 0; i < m_limits.nThreads; ++i)
        m_workers.emplace_back([this] { Work(); });

    bool bStopSeen = false;
    Clock::time_point stopDeadline;
    std::vector<pollfd> fds;
    // Runs parallel to fds. 0 marks the wake pipe and the listener, so no connection may have the
    // id 0.
    std::vector<uint64_t> ids;
    for (;;) {
        Clock::time_point now = Clock::now();
        bool bStopping = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            bStopping = m_bStopping;
        }
        if (bStopping && !bStopSeen) {
            // No new connections; those without a request in progress go now.
            bStopSeen = true;
            stopDeadline = now + std::chrono::milliseconds(m_limits.nStopGraceMs);
            ::close(m_nListen);
            // The -1 takes the listener out of later polls, ends Accept and keeps the destructor
            // from closing the descriptor again.
            m_nListen = -1;
            // Collected first, because Close erases from m_conns and would invalidate the iterator
            // of the loop over it.
            std::vector<uint64_t> idle;
            for (auto& entry : m_conns) {
                if (entry.second.state == State::Reading)
                    idle.push_back(entry.first);
                // Busy and Writing connections may finish their reply within the grace period, but
                // take no further request.
                entry.second.bCloseAfterWrite = true;
            }
            for (uint64_t nId : idle)
                Close(nId);
        }
        if (bStopSeen && (m_conns.empty() || now >= stopDeadline))
            break;

        fds.clear();
        ids.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        ids.push_back(0);
        if (m_nListen >= 0 && now >= m_acceptPausedUntil) {
            fds.push_back({m_nListen, POLLIN, 0});
            ids.push_back(0);
        }
        // Without a nearer deadline the loop wakes once a second. While accepting is paused the
        // listener is not polled, so the wait must end when the pause does.
        int nTimeoutMs = m_nListen >= 0 && now < m_acceptPausedUntil ? MillisUntil(m_acceptPausedUntil, now) : 1000;
        if (bStopSeen)
            nTimeoutMs = std::min(nTimeoutMs, MillisUntil(stopDeadline, now));
        for (auto& entry : m_conns) {
            const stConn& conn = entry.second;
            // A Busy connection is not read, so what the client sends next waits in the socket and
            // replies keep the order of their requests. Its own reply is announced through the
            // wake pipe.
            if (conn.state == State::Busy)
                continue;
            fds.push_back({conn.nFd, static_cast<short>(conn.state == State::Writing ? POLLOUT : POLLIN), 0});
            ids.push_back(entry.first);
            nTimeoutMs = std::min(nTimeoutMs, MillisUntil(conn.deadline, now));
        }
        // After EINTR the revents are still the zeros set above, so this pass handles finished
        // replies and deadlines but no descriptor.
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), nTimeoutMs) < 0 && errno != EINTR)
            return false;
        now = Clock::now();

        if (fds[0].revents) {
            char buf[256];
            // The pipe is emptied before TakeDone looks at the queue. The other way round, the
            // wake of a reply queued in between would be swallowed, and that reply would wait for
            // the next timeout.
            while (::read(m_wake[0], buf, sizeof(buf)) > 0) {
            }
        }
        TakeDone(now);
        for (size_t i = 1; i < fds.size(); ++i) {
            // Error and hang-up bits count too: the recv or send that follows meets the failure
            // and closes the connection.
            if (!fds[i].revents)
                continue;
            if (ids[i] == 0) {
                Accept(now);
                continue;
            }
            // Looked up afresh, since Accept may have closed this connection to make room earlier
            // in the same pass. Ids count upward, whereas the kernel reuses descriptor numbers.
            const auto it = m_conns.find(ids[i]);
            if (it == m_conns.end())
                continue;
            if (it->second.state == State::Writing)
                Write(it->first, it->second, now);
            else if (it->second.state == State::Reading)
                Read(it->first, it->second, now);
        }
        // Deadlines: whole requests, idle connections and replies nobody takes.
        std::vector<uint64_t> expired;
        for (auto& entry : m_conns) {
            stConn& conn = entry.second;
            // The time limits here do not apply while a worker has the request.
            if (conn.state == State::Busy || now < conn.deadline)
                continue;
            // Only a request that has begun to arrive is answered with 408. Idle and draining
            // connections, and clients that do not take their reply, are closed without a word.
            if (conn.state == State::Reading && !conn.bIdle && !bStopSeen)
                Refuse(conn, 408, "the request was not complete within the request time limit");
            else
                expired.push_back(entry.first);
        }
        for (uint64_t nId : expired)
            Close(nId);
    }

    for (auto& entry : m_conns)
        ::close(entry.second.nFd);
    // Called only when the grace period ran out with connections left, and before the join below,
    // which waits for each running Answer to return.
    if (!m_conns.empty() && m_graceOver)
        m_graceOver();
    m_conns.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Requests no worker has begun are dropped; their connections are closed by now.
        m_jobs.clear();
        m_bWorkersEnd = true;
    }
    m_cond.notify_all();
    for (std::thread& worker : m_workers)
        worker.join();
    m_workers.clear();
    return true;
}

void CHttpFrontEnd::Accept(Clock::time_point now)
{
    // At most 64 per pass, so that a burst of new clients does not hold up the others. The rest
    // keep the listener readable and are taken after the next poll.
    for (int i = 0; i < 64 && m_nListen >= 0; ++i) {
        sockaddr_storage addr{};
        socklen_t nLen = sizeof(addr);
        const int nFd = ::accept(m_nListen, reinterpret_cast<sockaddr*>(&addr), &nLen);
        if (nFd < 0) {
            // Out of descriptors: make room, else leave the queue alone for a
            // moment instead of spinning on a listener that stays readable.
            if ((errno == EMFILE || errno == ENFILE) && !MakeRoom())
                m_acceptPausedUntil = now + std::chrono::milliseconds(100);
            return;
        }
        // When each connection is Busy or Writing there is no room to make, and the new client is
        // closed without a reply.
        if (static_cast<int>(m_conns.size()) >= m_limits.nMaxConnections && !MakeRoom()) {
            ::close(nFd);
            continue;
        }
        Configure(nFd);
        const int nYes = 1;
        // Sends small replies at once instead of holding them back to be merged with later data.
        setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nYes, sizeof(nYes));
        stConn conn;
        conn.nFd = nFd;
        int nPort = 0;
        AddressOf(addr, nLen, conn.strClientIp, nPort);
        conn.since = now;
        conn.deadline = now + std::chrono::milliseconds(m_limits.nRequestTimeoutMs);
        m_conns.emplace(m_nNextId++, std::move(conn));
    }
}

// At the connection bound a new client takes the place of an idle one, else
// of the one that has been sending its request the longest; connections with
// a request being answered are never dropped.
bool CHttpFrontEnd::MakeRoom()
{
    auto victim = m_conns.end();
    for (auto it = m_conns.begin(); it != m_conns.end(); ++it) {
        const stConn& conn = it->second;
        if (conn.state != State::Reading)
            continue;
        // An idle connection goes before one that is sending, even if the latter is older; between
        // two of the same kind the smaller since loses. Draining connections count as idle.
        if (victim == m_conns.end() || (conn.bIdle && !victim->second.bIdle)
            || (conn.bIdle == victim->second.bIdle && conn.since < victim->second.since))
            victim = it;
    }
    if (victim == m_conns.end())
        return false;
    Close(victim->first);
    return true;
}

// Destroys the stConn, so a caller holding a reference or iterator to it must not use it
// afterwards. An unknown id is ignored.
void CHttpFrontEnd::Close(uint64_t nId)
{
    const auto it = m_conns.find(nId);
    if (it == m_conns.end())
        return;
    ::close(it->second.nFd);
    m_conns.erase(it);
}

void CHttpFrontEnd::Read(uint64_t nId, stConn& conn, Clock::time_point now)
{
    // One recv per pass, at most 65536 bytes, so that a fast sender cannot keep the loop to
    // itself.
    char buf[g_nReadChunk];
    const ssize_t n = ::recv(conn.nFd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // 0 means the client has ended its side; the connection is dropped even if part of a request
    // has arrived.
    if (n <= 0) {
        Close(nId);
        return;
    }
    if (conn.bCloseAfterWrite) // draining after the last reply: nothing more is taken
        return;
    // The first bytes of a request start its clock. Later bytes do not move the deadline, so
    // sending slowly gains no extra time.
    if (conn.bIdle) {
        conn.bIdle = false;
        conn.since = now;
        conn.deadline = now + std::chrono::milliseconds(m_limits.nRequestTimeoutMs);
    }
    conn.strIn.append(buf, static_cast<size_t>(n));
    conn.nBytesIn += static_cast<size_t>(n);
    Parse(nId, conn);
}

// Takes the request as far as the bytes in strIn go and can be called again as more arrive;
// conn.phase remembers where it stopped. False means the request was refused.
bool CHttpFrontEnd::Parse(uint64_t nId, stConn& conn)
{
    int nStatus = 0;
    const char* szReason = "";
    bool bComplete = false;
    if (conn.phase == Phase::Head) {
        if (!ParseHead(conn, nStatus, szReason)) {
            // Status 0 with a false result means only that the head is not all there yet.
            if (nStatus)
                Refuse(conn, nStatus, szReason);
            return nStatus == 0;
        }
    }
    if (conn.phase == Phase::Body) {
        bComplete = conn.strIn.size() >= conn.nContentLength;
        if (bComplete) {
            conn.request.strBody = conn.strIn.substr(0, conn.nContentLength);
            conn.strIn.erase(0, conn.nContentLength);
        }
    } else if (conn.phase == Phase::Chunks) {
        if (!ParseChunks(conn, nStatus, szReason, bComplete)) {
            Refuse(conn, nStatus, szReason);
            return false;
        }
    } else {
        // ParseHead leaves the phase at Head when the request has no body, so it is whole already.
        bComplete = true;
    }
    if (!bComplete)
        return true;

    stJob job;
    job.nId = nId;
    job.bClose = conn.bCloseAfterReply;
    job.request = std::move(conn.request);
    job.request.strClientIp = conn.strClientIp;
    job.request.nClientSocket = conn.nFd;
    job.request.since = conn.since;
    // Bytes of a pipelined next request already read belong to that one.
    job.request.nBytesIn = conn.nBytesIn - std::min(conn.nBytesIn, conn.strIn.size());
    // With 500 bytes read and 120 of them left in strIn, the job is charged 380 and the next
    // request starts its count at 120.
    conn.nBytesIn = conn.strIn.size();
    conn.request = stHttpRequest();
    // From here until TakeDone the connection is neither polled, timed out nor dropped to make
    // room.
    conn.state = State::Busy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_cond.notify_one();
    return true;
}

// Reads the request line and header lines once they are all there. Request
// content encodings, transfer encodings other than chunked and ranges are
// turned away or dropped here: the service needs none of them.
bool CHttpFrontEnd::ParseHead(stConn& conn, int& nStatus, const char*& szReason)
{
    // Blank lines before the request line are skipped, but stay in strIn until the whole head is
    // taken. The result is true for a head taken, false with a status for a refusal, and false
    // with status 0 when more bytes are needed.
    size_t nStart = 0;
    while (conn.strIn.compare(nStart, 2, "\r\n") == 0)
        nStart += 2;
    const size_t nEnd = conn.strIn.find("\r\n\r\n", nStart);
    // A lone CR or LF ends a line for some readers and not for others: a
    // header hidden that way would reach a route, a body would be read as a
    // second request (RFC 9112 section 2.2).
    if (BareLineBreak(conn.strIn, nStart, std::min(nEnd, conn.strIn.size())) != std::string::npos) {
        nStatus = 400;
        szReason = "a line of the request head does not end in CRLF";
        return false;
    }
    if (nEnd == std::string::npos || nEnd - nStart > m_limits.nMaxHeaderBytes) {
        // A complete block over the limit passes this test as well, since the input is at least as
        // long, so a false return for it carries the 431.
        if (conn.strIn.size() - nStart > m_limits.nMaxHeaderBytes) {
            nStatus = 431;
            szReason = "the request header block is too large";
        }
        return false;
    }
    const std::string strBlock = conn.strIn.substr(nStart, nEnd - nStart);
    // The 4 covers the CRLF of the last line and the empty line. What remains is the body or the
    // next request.
    conn.strIn.erase(0, nEnd + 4);

    size_t nLineEnd = strBlock.find("\r\n");
    const std::string strRequestLine = strBlock.substr(0, nLineEnd);
    const size_t nSp1 = strRequestLine.find(' ');
    const size_t nSp2 = nSp1 == std::string::npos ? nSp1 : strRequestLine.find(' ', nSp1 + 1);
    // Preset for the plain false returns below; a more exact refusal overwrites them, and the end
    // of the function sets the status back to 0.
    nStatus = 400;
    szReason = "the request is not well-formed HTTP";
    if (nSp2 == std::string::npos)
        return false;
    stHttpRequest& req = conn.request;
    req.strMethod = strRequestLine.substr(0, nSp1);
    req.strTarget = strRequestLine.substr(nSp1 + 1, nSp2 - nSp1 - 1);
    req.nRequestLineBytes = strRequestLine.size() + 2;
    const std::string strVersion = strRequestLine.substr(nSp2 + 1);
    // Exactly "HTTP/1." and one digit. A blank inside the target fails here: "GET /a b HTTP/1.1"
    // leaves "b HTTP/1.1" as the version, 10 characters instead of 8.
    if (strVersion.size() != 8 || strVersion.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(strVersion[7])))
        return false;
    // An HTTP/1.0 connection closes after its reply: this layer keeps only
    // HTTP/1.1 connections, whose replies then say nothing of it.
    bool bClose = strVersion == "HTTP/1.0";

    req.strVersion = strVersion;
    req.headers.clear();
    req.nLongestHeaderLine = 0;
    bool bHasLength = false, bChunked = false, bContinue = false;
    unsigned long long nLength = 0;
    while (nLineEnd != std::string::npos) {
        const size_t nFrom = nLineEnd + 2;
        nLineEnd = strBlock.find("\r\n", nFrom);
        const std::string strLine = strBlock.substr(nFrom, nLineEnd == std::string::npos ? std::string::npos
                                                                                           : nLineEnd - nFrom);
        // No blank before the colon, no folded line (RFC 9112 section 5.1),
        // no zero byte in a value.
        const size_t nColon = strLine.find(':');
        if (nColon == std::string::npos || !IsToken(strLine.substr(0, nColon))
            || strLine.find('\0') != std::string::npos) {
            szReason = "a header line of the request is not well-formed";
            return false;
        }
        const std::string strName = strLine.substr(0, nColon);
        const std::string strValue = Trimmed(strLine.substr(nColon + 1));
        // Stands apart from the chain below, so a Connection header is also passed on with the
        // other headers.
        if (EqualsNoCase(strName, "Connection"))
            bClose = bClose || HasToken(strValue, "close");
        if (EqualsNoCase(strName, "Content-Length")) {
            // 18 digits stay below 2^64, so stoull cannot throw. A repeated length is accepted
            // only if it has the same value.
            if (strValue.empty() || strValue.size() > 18 || strValue.find_first_not_of("0123456789") != std::string::npos
                || (bHasLength && std::stoull(strValue) != nLength))
                return false;
            bHasLength = true;
            nLength = std::stoull(strValue);
        } else if (EqualsNoCase(strName, "Transfer-Encoding")) {
            if (!EqualsNoCase(strValue, "chunked")) {
                nStatus = 501;
                szReason = "transfer encodings other than chunked are not accepted";
                return false;
            }
            bChunked = true;
        } else if (EqualsNoCase(strName, "Content-Encoding")) {
            if (!strValue.empty() && !EqualsNoCase(strValue, "identity")) {
                nStatus = 415;
                szReason = "request content encodings are not accepted";
                return false;
            }
        } else if (EqualsNoCase(strName, "Expect")) {
            bContinue = EqualsNoCase(strValue, "100-continue");
        } else if (!EqualsNoCase(strName, "Range") && !EqualsNoCase(strName, "If-Range")) {
            // The 2 is the CRLF. A header with an empty value counts for the longest line but is
            // not passed on.
            req.nLongestHeaderLine = std::max(req.nLongestHeaderLine, strLine.size() + 2);
            if (!strValue.empty())
                req.headers.emplace_back(strName, strValue);
        }
    }
    // Two statements of where the body ends could disagree, and the bytes after it would then be
    // taken for the wrong thing.
    if (bHasLength && bChunked)
        return false;
    // For a chunked body nLength is 0 here; ParseChunks applies the limit as the chunks come.
    if (nLength > m_limits.nMaxBodyBytes) {
        nStatus = 413;
        szReason = "the request text is too large";
        return false;
    }
    nStatus = 0;
    conn.bCloseAfterReply = bClose;
    conn.nContentLength = static_cast<size_t>(nLength);
    conn.bInChunk = conn.bTrailers = false;
    conn.phase = bChunked ? Phase::Chunks : (nLength > 0 ? Phase::Body : Phase::Head);
    // A client that waits for leave to send its body gets it here, once.
    if (bContinue && conn.phase != Phase::Head && conn.strIn.empty()) {
        static const char s_szContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        // The size less one leaves out the string's closing zero.
        [[maybe_unused]] const ssize_t n = ::send(conn.nFd, s_szContinue, sizeof(s_szContinue) - 1, g_nSendFlags);
    }
    return true;
}

// Decodes what has arrived of a chunked body, counting the decoded bytes
// against the body limit as they come.
bool CHttpFrontEnd::ParseChunks(stConn& conn, int& nStatus, const char*& szReason, bool& bDone)
{
    std::string& in = conn.strIn;
    // For "5\r\nhello\r\n0\r\n\r\n" nPos goes 3, 8, 10, 13 and 15: size line, data, its CRLF, the
    // zero size, and the empty line that sets bDone. If the input stops midway, the state in conn
    // lets the next call go on from there.
    size_t nPos = 0;
    nStatus = 400;
    szReason = "the chunked request body is not well-formed";
    bDone = false;
    while (!bDone) {
        if (conn.bTrailers) {
            // Trailer lines are read and dropped; the empty line ends the request.
            const size_t nEol = in.find("\r\n", nPos);
            if (nEol == std::string::npos) {
                if (in.size() - nPos > m_limits.nMaxHeaderBytes) {
                    nStatus = 431;
                    szReason = "the request trailer block is too large";
                    return false;
                }
                break;
            }
            // A CRLF right at nPos is the empty line.
            bDone = nEol == nPos;
            nPos = nEol + 2;
        } else if (conn.bInChunk) {
            const size_t nTake = std::min(conn.nChunkLeft, in.size() - nPos);
            conn.request.strBody.append(in, nPos, nTake);
            nPos += nTake;
            conn.nChunkLeft -= nTake;
            // Waits for both bytes of the CRLF after the data. bInChunk stays set, so the next
            // call comes back here with nothing left to copy.
            if (conn.nChunkLeft > 0 || in.size() - nPos < 2)
                break;
            if (in.compare(nPos, 2, "\r\n") != 0)
                return false;
            nPos += 2;
            conn.bInChunk = false;
        } else {
            const size_t nEol = in.find("\r\n", nPos);
            if (nEol == std::string::npos) {
                if (in.size() - nPos > g_nMaxChunkLine)
                    return false;
                break;
            }
            size_t nDigits = 0;
            unsigned long long nSize = 0;
            while (nPos + nDigits < nEol && std::isxdigit(static_cast<unsigned char>(in[nPos + nDigits]))) {
                // 15 hex digits are 60 bits, so nSize cannot overflow.
                if (++nDigits > 15)
                    return false;
                const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(in[nPos + nDigits - 1])));
                // "1a" gives 1 and then 1 * 16 + 10 = 26.
                nSize = nSize * 16 + static_cast<unsigned long long>(c <= '9' ? c - '0' : c - 'a' + 10);
            }
            // A line of digits alone is treated as if a semicolon followed. "1a;x" is thus
            // accepted with its extension ignored, while "1ag" is refused.
            const char cNext = nPos + nDigits < nEol ? in[nPos + nDigits] : ';';
            if (nDigits == 0 || (cNext != ';' && cNext != ' ' && cNext != '\t'))
                return false;
            // Checks the announced size before the data is taken, so the decoded body does not
            // grow past the limit.
            if (conn.request.strBody.size() + nSize > m_limits.nMaxBodyBytes) {
                nStatus = 413;
                szReason = "the request text is too large";
                return false;
            }
            nPos = nEol + 2;
            conn.bTrailers = nSize == 0;
            conn.bInChunk = nSize > 0;
            conn.nChunkLeft = static_cast<size_t>(nSize);
        }
    }
    // Removes what was used in one go; an unfinished size line, trailer line or CRLF stays for the
    // next call.
    in.erase(0, nPos);
    nStatus = 0;
    return true;
}

// Answers a request that is refused before it is whole, then closes.
void CHttpFrontEnd::Refuse(stConn& conn, int nStatus, const char* szReason)
{
    // Only prepares the reply and switches to Writing; the loop sends it once poll finds the
    // socket writable.
    const double dSeconds = std::chrono::duration<double>(Clock::now() - conn.since).count();
    // Comes before the request is cleared below, as method and target are taken from it. They are
    // empty if a first request's line was never parsed.
    const std::string strBody = m_refusal({nStatus, conn.request.strMethod, conn.request.strTarget, szReason,
                                           conn.strClientIp, dSeconds, conn.nBytesIn});
    conn.strOut = "HTTP/1.1 " + std::to_string(nStatus) + " " + StatusText(nStatus)
        + "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "
        + std::to_string(strBody.size()) + "\r\nConnection: close\r\n\r\n" + strBody;
    conn.nOutPos = 0;
    conn.strIn.clear();
    conn.request = stHttpRequest();
    conn.state = State::Writing;
    conn.bCloseAfterWrite = true;
    // The client has at most 1000 ms to start taking the refusal, less if the request time limit
    // is shorter.
    conn.deadline = Clock::now() + std::chrono::milliseconds(std::min(m_limits.nRequestTimeoutMs, g_nDrainMs));
}

void CHttpFrontEnd::Write(uint64_t nId, stConn& conn, Clock::time_point now)
{
    while (conn.nOutPos < conn.strOut.size()) {
        const ssize_t n = ::send(conn.nFd, conn.strOut.data() + conn.nOutPos, conn.strOut.size() - conn.nOutPos,
                                 g_nSendFlags);
        // The socket takes no more for now. nOutPos keeps the place, and the next POLLOUT resumes
        // from it.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            Close(nId);
            return;
        }
        conn.nOutPos += static_cast<size_t>(n);
        // A reply is dropped when its client takes no byte of it in time.
        conn.deadline = now + std::chrono::milliseconds(m_limits.nRequestTimeoutMs);
    }
    AfterReply(nId, conn, now);
}

void CHttpFrontEnd::AfterReply(uint64_t nId, stConn& conn, Clock::time_point now)
{
    conn.strOut.clear();
    conn.nOutPos = 0;
    if (conn.bCloseAfterWrite) {
        // Half-close and drain briefly, so that unread request bytes do not
        // turn the close into a reset that destroys the reply in flight.
        ::shutdown(conn.nFd, SHUT_WR);
        conn.state = State::Reading;
        // Marked idle so that the end of the drain closes the connection instead of answering 408;
        // Read throws away what still comes in.
        conn.bIdle = true;
        conn.strIn.clear();
        conn.deadline = now + std::chrono::milliseconds(g_nDrainMs);
        return;
    }
    conn.state = State::Reading;
    conn.phase = Phase::Head;
    conn.bIdle = conn.strIn.empty();
    conn.since = now;
    conn.deadline = now + std::chrono::milliseconds(conn.bIdle ? m_limits.nKeepAliveTimeoutMs
                                                               : m_limits.nRequestTimeoutMs);
    // A pipelined request may be whole in strIn already. poll reports only bytes still in the
    // socket, so without this call it could sit there until its deadline.
    if (!conn.bIdle)
        Parse(nId, conn);
}

void CHttpFrontEnd::TakeDone(Clock::time_point now)
{
    std::vector<stDone> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The swap keeps the lock short: workers can queue more replies while these are being
        // sent.
        done.swap(m_done);
    }
    for (stDone& one : done) {
        const auto it = m_conns.find(one.nId);
        if (it == m_conns.end())
            continue;
        stConn& conn = it->second;
        // An empty reply is what Work leaves when Answer threw; the client sees the connection
        // close without an answer.
        if (one.strReply.empty()) {
            Close(one.nId);
            continue;
        }
        conn.strOut = std::move(one.strReply);
        conn.nOutPos = 0;
        conn.state = State::Writing;
        // Keeps a close ordered by the stop, even if the worker took the job before the stop and
        // meant to keep the connection.
        conn.bCloseAfterWrite = conn.bCloseAfterWrite || !one.bKeep;
        conn.deadline = now + std::chrono::milliseconds(m_limits.nRequestTimeoutMs);
        // Tried at once, so a reply that fits in the socket's buffer needs no further poll.
        Write(one.nId, conn, now);
    }
}

void CHttpFrontEnd::Work()
{
    for (;;) {
        stJob job;
        bool bClose = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_cond.wait(lock, [this] { return m_bWorkersEnd || !m_jobs.empty(); });
            // The end goes before waiting jobs, so a worker does not start on the rest of the
            // queue.
            if (m_bWorkersEnd)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
            // Decided once under the lock and used both for Answer and for bKeep, so that the
            // reply and the handling of the connection agree.
            bClose = m_bStopping || job.bClose;
        }
        stDone done{job.nId, std::string(), !bClose};
        try {
            done.strReply = m_router.Answer(job.request, bClose);
        } catch (...) {
            // An exception leaving a thread's function would end the whole process; here it costs
            // only this request.
            done.strReply.clear();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.push_back(std::move(done));
        }
        // Must follow the push: a wake sent earlier could be consumed while m_done is still empty.
        Wake();
    }
}
