#ifndef VESKSQLD_HTTPFRONTEND_H
#define VESKSQLD_HTTPFRONTEND_H

// The connection layer of vesksqld. One thread owns every socket: it accepts,
// reads each request whole (with a deadline for the whole request and bounds
// on the header block and the decoded body) and writes each reply, all
// without blocking. Only complete requests reach a worker, which answers from
// memory into memory, so no client, however slow, ever holds a worker.

#include "httprouter.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct stFrontEndLimits
{
    int nThreads = 8;
    size_t nMaxHeaderBytes = 32768;      // request line and header lines together
    size_t nMaxBodyBytes = 1024 * 1024;  // after chunked decoding
    int nRequestTimeoutMs = 5000;        // to send a whole request, and to take each part of a reply
    int nKeepAliveTimeoutMs = 5000;      // an idle connection between requests
    int nMaxConnections = 256;
    int nStopGraceMs = 2000;             // requests in progress may finish during it
};

class CHttpFrontEnd
{
public:
    // A request refused before it was whole (413, 431, ...).
    struct stRefused
    {
        int nStatus;
        const std::string& strMethod;
        const std::string& strPath;
        const char* szReason;
        const std::string& strClient;
        double dSeconds;      // since its first byte
        size_t nBytesIn;
    };
    // The reply body of a refused request; logs it too.
    using Refusal = std::function<std::string(const stRefused& refused)>;

    CHttpFrontEnd(const stFrontEndLimits& limits, const CHttpRouter& router, Refusal refusal);
    ~CHttpFrontEnd();
    CHttpFrontEnd(const CHttpFrontEnd&) = delete;
    CHttpFrontEnd& operator=(const CHttpFrontEnd&) = delete;

    // Binds exclusively (no port sharing); returns the port, or -1 with the system's reason.
    int Bind(const std::string& strHost, int nPort, std::string& strError);
    // Serves until Stop, then lets requests in progress finish within the grace period.
    bool Run();
    // Safe from any thread, also before Run.
    void Stop();
    // Called when the grace period of a stop is over and requests still run.
    void OnGraceOver(std::function<void()> fn) { m_graceOver = std::move(fn); }

private:
    enum class State { Reading, Busy, Writing };
    enum class Phase { Head, Body, Chunks };

    struct stConn
    {
        int nFd = -1;
        std::string strClientIp;
        State state = State::Reading;
        bool bIdle = false;              // kept alive, no byte of a next request yet
        bool bCloseAfterWrite = false;
        std::chrono::steady_clock::time_point since;
        std::chrono::steady_clock::time_point deadline;
        std::string strIn;               // bytes read and not yet taken
        Phase phase = Phase::Head;
        stHttpRequest request;           // as far as it is read; a chunked body decoded
        size_t nContentLength = 0;
        bool bCloseAfterReply = false;   // HTTP/1.0 or "Connection: close"
        size_t nChunkLeft = 0;           // bytes left of the current chunk, + 2 for its CRLF
        bool bInChunk = false;
        bool bTrailers = false;
        size_t nBytesIn = 0;             // of the request being read
        std::string strOut;
        size_t nOutPos = 0;
    };

    struct stJob
    {
        uint64_t nId;
        stHttpRequest request;
        bool bClose = false;  // the connection closes after this reply
    };
    struct stDone
    {
        uint64_t nId;
        std::string strReply;
        bool bKeep;
    };

    void Accept(std::chrono::steady_clock::time_point now);
    bool MakeRoom();
    void Read(uint64_t nId, stConn& conn, std::chrono::steady_clock::time_point now);
    // Takes what it can of the bytes read: true while the connection lives on.
    bool Parse(uint64_t nId, stConn& conn);
    bool ParseHead(stConn& conn, int& nStatus, const char*& szReason);
    bool ParseChunks(stConn& conn, int& nStatus, const char*& szReason, bool& bDone);
    void Refuse(stConn& conn, int nStatus, const char* szReason);
    void Write(uint64_t nId, stConn& conn, std::chrono::steady_clock::time_point now);
    void AfterReply(uint64_t nId, stConn& conn, std::chrono::steady_clock::time_point now);
    void TakeDone(std::chrono::steady_clock::time_point now);
    void Close(uint64_t nId);
    void Wake();
    void Work();

    stFrontEndLimits m_limits;
    const CHttpRouter& m_router;
    Refusal m_refusal;
    std::function<void()> m_graceOver;
    int m_nListen = -1;
    int m_wake[2] = {-1, -1};
    uint64_t m_nNextId = 1;
    std::chrono::steady_clock::time_point m_acceptPausedUntil;
    std::map<uint64_t, stConn> m_conns;   // the I/O thread's alone

    std::mutex m_mutex;                   // guards everything below
    std::condition_variable m_cond;
    std::deque<stJob> m_jobs;
    std::vector<stDone> m_done;
    bool m_bStopping = false;
    bool m_bWorkersEnd = false;
    std::vector<std::thread> m_workers;
};

#endif
