#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

// Shared pieces of the tests: the recorded log, a loopback HTTP server that
// records what reaches it, and small helpers.

#include <httplib.h>

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vesktest {

// ---- Recorded log -----------------------------------------------------------

struct LogLine
{
    std::string strKind; // "Initial", "WriteLog" or "WriteFileLog"
    std::string strName;
    int nLevel = 0;
    std::string strText;

    bool operator==(const LogLine& o) const
    {
        return strKind == o.strKind && strName == o.strName && nLevel == o.nLevel && strText == o.strText;
    }
};
std::ostream& operator<<(std::ostream& os, const LogLine& line);

// What the recording log library beside the test binary received; empty when
// the library was not loaded into this process.
std::vector<LogLine> RecordedLog();
// Only the "WriteLog" messages, as (level, text).
std::vector<std::pair<int, std::string>> LoggedMessages();
void ClearLog();
bool LogContains(int nLevel, const std::string& strText);
int LogCount(const std::string& strText);

// ---- Loopback HTTP server ---------------------------------------------------

struct RecordedRequest
{
    std::string strMethod;
    std::string strPath;   // the path as it arrived, query included
    std::multimap<std::string, std::string> headers;
    std::string strBody;

    bool HasHeader(const std::string& strName) const { return headers.count(strName) > 0; }
    std::string Header(const std::string& strName) const;
};

// An HTTP server on 127.0.0.1 in a thread of the test. Every request is
// recorded; handlers answer by method and exact path, anything else gets 404.
class TestHttpServer
{
public:
    TestHttpServer();
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void On(const std::string& strMethod, const std::string& strPath, Handler handler);
    // Shorthand: answer with a fixed status and body.
    void Reply(const std::string& strMethod, const std::string& strPath, int nStatus,
               const std::string& strBody, const std::string& strType = "application/json");

    int Port() const { return m_nPort; }
    std::string BaseUrl() const; // "http://127.0.0.1:PORT/"
    std::vector<RecordedRequest> Requests() const;
    size_t RequestCount() const;
    void ClearRequests();

    httplib::Server& Raw() { return m_server; }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_nPort = 0;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    std::map<std::string, Handler> m_handlers;
};

// An HTTP peer on 127.0.0.1 that keeps every request byte for byte (header
// lines exactly as sent, which TestHttpServer's parser would trim) and
// answers each with the same scripted bytes, after an optional delay.
class RawHttpServer
{
public:
    explicit RawHttpServer(std::string strResponse, int nDelayMs = 0);
    ~RawHttpServer();
    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int Port() const { return m_nPort; }
    std::string BaseUrl() const; // "http://127.0.0.1:PORT/"
    std::vector<std::string> Requests() const;
    // The header lines of request i, without the request line.
    std::vector<std::string> HeaderLines(size_t i) const;

private:
    void Serve();
    void ServeOne(int nClient);

    std::string m_strResponse;
    int m_nDelayMs;
    int m_nListen = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// A loopback port that refuses connections for the life of the process: a
// socket stays bound to it without listening, so no other test can take it.
int ClosedPort();

// A free loopback port for a server that is told its port (PostgreSQL,
// haproxy), held while this lives: a socket stays bound to it with
// SO_REUSEADDR and never listens, so no other socket is given the port,
// while the server, which binds with SO_REUSEADDR too, can still listen on
// it. BSD systems (macOS) let no second socket bind there: the port is only
// handed out, and a start that finds it taken is made again on a new one.
class CReservedPort
{
public:
    CReservedPort();
    ~CReservedPort();
    CReservedPort(const CReservedPort&) = delete;
    CReservedPort& operator=(const CReservedPort&) = delete;

    int Port() const { return m_nPort; }

private:
    int m_nPort = 0;     // before the socket, which fills it
    int m_nSocket = -1;
};

// A TCP socket bound to a free port of 127.0.0.1, not listening yet (for
// options that must come before listen()); the port in *pnPort.
int BindLoopback(bool bReuseAddress, int* pnPort);
// A listening socket on 127.0.0.1 with a free port, stored in *pnPort.
int ListenOnLoopback(int nBacklog, int* pnPort);

// A test peer's side of one connection: a write after the client has gone
// fails (EPIPE) instead of raising SIGPIPE, which would end the test process.
int AcceptPeer(int nListen);
ssize_t SendPeer(int nSocket, const void* pData, size_t nSize);

// Reads one request (head, then the body its Content-Length announces) into
// strRequest, optionally answering "Expect: 100-continue". False when the
// peer closed first; stops early, returning true, once bStop is set.
bool ReadHttpRequest(int nClient, const std::atomic<bool>& bStop, int nPollMs, bool bAnswerContinue,
                     std::string& strRequest);

// A buffer filled with a marker byte, to see which bytes a call wrote.
std::string Filled(size_t nSize, char cFill = '#');

// The non-empty lines of a file, none when it cannot be read.
std::vector<std::string> NonEmptyLines(const std::string& strPath);

} // namespace vesktest

#endif
