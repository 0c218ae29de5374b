/*
 * Gives tests the recorded log, two loopback HTTP servers and the socket helpers below them. The
 * log functions find the recording library anew on each call and copy its entries out through C
 * functions. Both servers work on a thread of their own and store what arrives under a mutex, and
 * the test reads copies taken under the same mutex. TestHttpServer lets httplib parse and picks a
 * handler, while RawHttpServer keeps the bytes and sends a fixed answer.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <dlfcn.h>

#include <cctype>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vesktest {

std::ostream& operator<<(std::ostream& os, const LogLine& line)
{
    return os << line.strKind << "(" << line.strName << ", " << line.nLevel << ", \"" << line.strText << "\")";
}

namespace {

typedef int (*FnCount)();
typedef int (*FnGet)(int, const char**, const char**, int*, const char**);
typedef void (*FnClear)();

// The recording library as the client loaded it; RTLD_NOLOAD finds it only
// when it is already in the process.
void* RecordLibrary()
{
    const QByteArray baPath = (QCoreApplication::applicationDirPath() + QStringLiteral("/VeskQLogd.so")).toLocal8Bit();
    // A successful dlopen adds a reference even with RTLD_NOLOAD, so callers pair it with dlclose.
    return dlopen(baPath.constData(), RTLD_NOW | RTLD_NOLOAD);
}

} // namespace

std::vector<LogLine> RecordedLog()
{
    std::vector<LogLine> lines;
    void* pLib = RecordLibrary();
    if (!pLib)
        return lines;
    auto fnCount = reinterpret_cast<FnCount>(dlsym(pLib, "RecordLog_Count"));
    auto fnGet = reinterpret_cast<FnGet>(dlsym(pLib, "RecordLog_Get"));
    if (fnCount && fnGet) {
        const int n = fnCount();
        for (int i = 0; i < n; ++i) {
            const char* szKind = nullptr;
            const char* szName = nullptr;
            const char* szText = nullptr;
            int nLevel = 0;
            // Entries for which the getter does not return 0 are left out. The texts are copied
            // into std::string here, before dlclose, so the result does not depend on the
            // library's memory.
            if (fnGet(i, &szKind, &szName, &nLevel, &szText) == 0)
                lines.push_back({szKind, szName, nLevel, szText});
        }
    }
    dlclose(pLib);
    return lines;
}

std::vector<std::pair<int, std::string>> LoggedMessages()
{
    std::vector<std::pair<int, std::string>> messages;
    for (const LogLine& line : RecordedLog()) {
        if (line.strKind == "WriteLog")
            messages.emplace_back(line.nLevel, line.strText);
    }
    return messages;
}

void ClearLog()
{
    void* pLib = RecordLibrary();
    if (!pLib)
        return;
    if (auto fnClear = reinterpret_cast<FnClear>(dlsym(pLib, "RecordLog_Clear")))
        fnClear();
    dlclose(pLib);
}

bool LogContains(int nLevel, const std::string& strText)
{
    // The whole text has to match, not a part of it, and at this very level; LogCount below
    // ignores the level.
    for (const auto& message : LoggedMessages()) {
        if (message.first == nLevel && message.second == strText)
            return true;
    }
    return false;
}

int LogCount(const std::string& strText)
{
    int n = 0;
    for (const auto& message : LoggedMessages())
        n += message.second == strText ? 1 : 0;
    return n;
}

std::string RecordedRequest::Header(const std::string& strName) const
{
    // The map compares names byte by byte, so "content-type" does not find "Content-Type". An
    // absent header and an empty one both give an empty string; HasHeader tells them apart.
    auto it = headers.find(strName);
    return it == headers.end() ? std::string() : it->second;
}

TestHttpServer::TestHttpServer()
{
    m_server.set_tcp_nodelay(true);
    // One request per connection, so no connection stays open idle after its reply.
    m_server.set_keep_alive_max_count(1);
    // httplib's own options, and on macOS no SIGPIPE from its accepted
    // sockets (they inherit the option); on Linux CPPHTTPLIB_SEND_FLAGS does it.
    m_server.set_socket_options([](socket_t nSocket) {
        // Setting a callback replaces httplib's default one, so the default has to be called by
        // hand.
        httplib::default_socket_options(nSocket);
#ifdef SO_NOSIGPIPE
        int nOn = 1;
        setsockopt(nSocket, SOL_SOCKET, SO_NOSIGPIPE, &nOn, sizeof(nOn));
#endif
    });
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.strMethod = req.method;
        rec.strPath = req.target;
        for (const auto& header : req.headers)
            rec.headers.insert(header);
        rec.strBody = req.body;
        // The handler is copied under the lock and run after it is released. It may therefore call
        // On or Requests itself without a deadlock, and a slow one does not hold up the test's
        // reads.
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(rec);
            // The record keeps the query but the lookup drops it: "GET /svc/a?x=1" is recorded as
            // "/svc/a?x=1" and answered by the handler for "GET /svc/a".
            auto it = m_handlers.find(req.method + " " + req.path);
            if (it != m_handlers.end())
                handler = it->second;
        }
        if (handler) {
            handler(req, res);
        } else {
            res.status = 404;
            res.set_content("not found", "text/plain");
        }
    };
    // One catch-all route per method; the table above picks the handler.
    const std::string strAny = R"(/.*)";
    m_server.Get(strAny, dispatch);
    m_server.Post(strAny, dispatch);
    m_server.Put(strAny, dispatch);
    m_server.Delete(strAny, dispatch);
    m_server.Options(strAny, dispatch);
    // Binding comes before the thread starts, so the port is known here and listen_after_bind has
    // a socket to serve.
    m_nPort = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    // Waits until the server really runs; a stop() from an early destructor could otherwise come
    // before the listening began and leave the join waiting.
    while (!m_server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestHttpServer::~TestHttpServer()
{
    // stop() makes listen_after_bind return, and the join keeps the mutex, the records and the
    // handlers alive until the thread is done with them.
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void TestHttpServer::On(const std::string& strMethod, const std::string& strPath, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second handler for the same method and path replaces the first; a request already being
    // answered keeps its own copy.
    m_handlers[strMethod + " " + strPath] = std::move(handler);
}

void TestHttpServer::Reply(const std::string& strMethod, const std::string& strPath, int nStatus,
                           const std::string& strBody, const std::string& strType)
{
    // Captures by value, because the handler outlives the arguments of this call.
    On(strMethod, strPath, [=](const httplib::Request&, httplib::Response& res) {
        res.status = nStatus;
        res.set_content(strBody, strType.c_str());
    });
}

std::string TestHttpServer::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/";
}

std::vector<RecordedRequest> TestHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t TestHttpServer::RequestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

void TestHttpServer::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

RawHttpServer::RawHttpServer(std::string strResponse, int nDelayMs)
    : m_strResponse(std::move(strResponse)), m_nDelayMs(nDelayMs)
{
    // The listening socket has to exist before the thread that polls it. Up to the backlog,
    // further clients can queue while one is being served.
    m_nListen = ListenOnLoopback(8, &m_nPort);
    m_thread = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer()
{
    // The order matters: flag, join, then close. Closing first would let the thread poll a
    // descriptor that is gone or already reused.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    close(m_nListen);
}

std::string RawHttpServer::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/";
}

std::vector<std::string> RawHttpServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

std::vector<std::string> RawHttpServer::HeaderLines(size_t i) const
{
    std::vector<std::string> lines;
    const std::vector<std::string> requests = Requests();
    if (i >= requests.size())
        return lines;
    const std::string& strRequest = requests[i];
    const size_t nEnd = strRequest.find("\r\n\r\n");
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" the request line ends at 14, so nPos starts at 16
    // and nEnd is 23. The loop takes "Host: a", moves to 25 and stops. Without headers nEnd is 14,
    // below nPos, and the list stays empty.
    size_t nPos = strRequest.find("\r\n") + 2;
    while (nPos < nEnd) {
        const size_t nNext = strRequest.find("\r\n", nPos);
        lines.push_back(strRequest.substr(nPos, nNext - nPos));
        nPos = nNext + 2;
    }
    return lines;
}

// Polls so that the destructor's stop flag is seen within a few milliseconds.
void RawHttpServer::Serve()
{
    while (!m_bStop) {
        pollfd pfd{m_nListen, POLLIN, 0};
        if (poll(&pfd, 1, 20) <= 0)
            continue;
        const int nClient = AcceptPeer(m_nListen);
        if (nClient < 0)
            continue;
        ServeOne(nClient);
        close(nClient);
    }
}

void RawHttpServer::ServeOne(int nClient)
{
    std::string strRequest;
    // A peer that closes before its request is complete leaves no record and gets no answer.
    if (!ReadHttpRequest(nClient, m_bStop, 20, false, strRequest))
        return;
    {
        // Recorded before the delay, so a test can see the request while its client is still
        // waiting for the answer.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(strRequest);
    }
    // Sleeps in steps of 10 ms so that the destructor need not sit out a long delay. The delay is
    // rounded up to whole steps: 25 ms gives three sleeps.
    for (int nWaited = 0; nWaited < m_nDelayMs && !m_bStop; nWaited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!m_bStop)
        SendPeer(nClient, m_strResponse.data(), m_strResponse.size());
}

bool ReadHttpRequest(int nClient, const std::atomic<bool>& bStop, int nPollMs, bool bAnswerContinue,
                     std::string& strRequest)
{
    // npos stands for "head not complete yet": the size stays below it, so reading goes on until
    // the blank line sets the real total.
    size_t nWanted = std::string::npos;
    char buf[16384];
    while (!bStop && strRequest.size() < nWanted) {
        pollfd pfd{nClient, POLLIN, 0};
        if (poll(&pfd, 1, nPollMs) <= 0)
            continue;
        const ssize_t n = recv(nClient, buf, sizeof(buf), 0);
        if (n <= 0)
            return false;
        strRequest.append(buf, static_cast<size_t>(n));
        const size_t nHead = strRequest.find("\r\n\r\n");
        if (nWanted == std::string::npos && nHead != std::string::npos) {
            std::string strLower = strRequest.substr(0, nHead);
            for (char& c : strLower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The leading line break keeps a header such as X-Content-Length from matching, and 17
            // is the length of the searched text, so stoul starts right after the colon. A head of
            // 60 bytes with "Content-Length: 5" gives 60 + 4 + 5 = 69 bytes. Without the header
            // the body counts as empty.
            const size_t nLength = strLower.find("\r\ncontent-length:");
            const size_t nBody = nLength == std::string::npos ? 0 : std::stoul(strLower.substr(nLength + 17));
            nWanted = nHead + 4 + nBody;
            // Sent once at most, since this block runs only while nWanted is unset. A client that
            // expects it may hold its body back until then.
            if (bAnswerContinue && strLower.find("\r\nexpect: 100-continue") != std::string::npos) {
                static const char s_szContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                SendPeer(nClient, s_szContinue, sizeof(s_szContinue) - 1);
            }
        }
    }
    return true;
}

int BindLoopback(bool bReuseAddress, int* pnPort)
{
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    // Keeps the socket out of programs the tests start; an inherited copy would hold the port
    // after the test closed its own.
    fcntl(nSocket, F_SETFD, FD_CLOEXEC);
    int nOn = 1;
    if (bReuseAddress)
        setsockopt(nSocket, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0, which asks the system for a free one; getsockname then reads
    // back which it gave.
    bind(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t nLen = sizeof(addr);
    getsockname(nSocket, reinterpret_cast<sockaddr*>(&addr), &nLen);
    *pnPort = ntohs(addr.sin_port);
    return nSocket;
}

int ListenOnLoopback(int nBacklog, int* pnPort)
{
    const int nSocket = BindLoopback(true, pnPort);
    listen(nSocket, nBacklog);
    return nSocket;
}

int AcceptPeer(int nListen)
{
    const int nClient = accept(nListen, nullptr, nullptr);
#ifdef SO_NOSIGPIPE
    // macOS has no MSG_NOSIGNAL; the socket itself stays quiet there.
    if (nClient >= 0) {
        int nOn = 1;
        setsockopt(nClient, SOL_SOCKET, SO_NOSIGPIPE, &nOn, sizeof(nOn));
    }
#endif
    return nClient;
}

ssize_t SendPeer(int nSocket, const void* pData, size_t nSize)
{
#ifdef MSG_NOSIGNAL
    return send(nSocket, pData, nSize, MSG_NOSIGNAL);
#else
    return send(nSocket, pData, nSize, 0);
#endif
}

int ClosedPort()
{
    // Closing the socket would free the port for a parallel test to take;
    // bound and never listening, it refuses every connection until exit.
    struct stBoundPort
    {
        int nPort = 0;
        // Without SO_REUSEADDR here, another socket cannot share the port even if it sets that
        // option itself. nPort is declared first because this initializer writes to it.
        int nSocket = BindLoopback(false, &nPort);
        ~stBoundPort() { close(nSocket); }
    };
    // Made on the first call and kept, so later calls return the same port.
    static const stBoundPort s_port;
    return s_port.nPort;
}

CReservedPort::CReservedPort() : m_nSocket(BindLoopback(true, &m_nPort))
{
#ifndef __linux__
    close(m_nSocket);
    // -1 tells the destructor that there is nothing left to close; closing the old number again
    // could hit a descriptor reused since.
    m_nSocket = -1;
#endif
}

CReservedPort::~CReservedPort()
{
    if (m_nSocket >= 0)
        close(m_nSocket);
}

std::string Filled(size_t nSize, char cFill)
{
    return std::string(nSize, cFill);
}

std::vector<std::string> NonEmptyLines(const std::string& strPath)
{
    std::vector<std::string> lines;
    QFile file(QString::fromStdString(strPath));
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    // Splits at "\n" only: the empty piece after a final line break is dropped, but a "\r" before
    // the break stays part of its line.
    for (const QByteArray& baLine : file.readAll().split('\n')) {
        if (!baLine.isEmpty())
            lines.push_back(baLine.toStdString());
    }
    return lines;
}

} // namespace vesktest
