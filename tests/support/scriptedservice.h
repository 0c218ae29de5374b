#ifndef SCRIPTEDSERVICE_H
#define SCRIPTEDSERVICE_H

// A web database service played by a loopback HTTP server: it answers the
// address probe, records every request and answers the others with scripted
// replies. A client is bound to it for the test.

#include "testsupport.h"

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

class CHttpInterface;

namespace vesktest {

class ScriptedService
{
public:
    // The base address handed to the client is the server's root followed by
    // strBasePath (given without a trailing slash, so that the client adds it).
    explicit ScriptedService(const std::string& strBasePath = "svc");
    ~ScriptedService();
    ScriptedService(const ScriptedService&) = delete;
    ScriptedService& operator=(const ScriptedService&) = delete;

    // The bound client; it is also the process-wide one until another is made.
    CHttpInterface* Client() const { return m_pHttp; }
    // The address the client stores, ending in "/".
    std::string Base() const { return m_strBase; }
    // "/svc/" + strTail: the path a request for Base() + strTail arrives at.
    std::string Path(const std::string& strTail) const { return m_strPathPrefix + strTail; }

    void Script(const std::string& strMethod, const std::string& strTail, int nStatus,
                const std::string& strBody);
    // Requests after the probe.
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // Stops the server; the client keeps its address, which now refuses connections.
    void Stop();

private:
    std::unique_ptr<TestHttpServer> m_pServer;
    std::string m_strBase;
    std::string m_strPathPrefix;
    CHttpInterface* m_pHttp = nullptr;
};

// A client's error record as DBGetLastErrorEx reads it back.
struct stErrorRecord
{
    int nCode = 0;
    std::string strText;

    bool operator==(const stErrorRecord& o) const { return nCode == o.nCode && strText == o.strText; }
};
std::ostream& operator<<(std::ostream& os, const stErrorRecord& record);
stErrorRecord ErrorRecord(CHttpInterface* pHttp);

// Gives pHttp a known record, so that a test sees whether a call overwrote it.
extern const stErrorRecord g_seedRecord;
void SeedErrorRecord(CHttpInterface* pHttp);

// What an exported database function returns for an operation's result: the
// result itself on the process-wide client, 0 or 1 on the caller's own.
int ExpectedOnPath(bool bOwnInstance, int nResult);

// Texts logged at one level, in order.
std::vector<std::string> LinesAt(int nLevel);

// Calls that an operation refuses before it sends anything, on two clients:
// one without a service address, made first, and one bound to a scripted
// service, made second so that it is also the process-wide client.
class RefusedCalls
{
public:
    // nSentLevel: the log level at which the operation logs what it sends.
    explicit RefusedCalls(int nSentLevel);
    ~RefusedCalls();
    RefusedCalls(const RefusedCalls&) = delete;
    RefusedCalls& operator=(const RefusedCalls&) = delete;

    ScriptedService& Service() { return m_svc; }

    using Call = std::function<int(CHttpInterface* pHttp, char* pBuf)>;
    // Calls fnCall on the caller's own instance (with or without an address)
    // with a buffer of marker bytes, and checks that it returns 1, records
    // exactly `record`, leaves the buffer untouched, sends no request and
    // logs nothing as sent.
    void Expect(const char* szName, bool bAddress, const Call& fnCall, const stErrorRecord& record);

    // The same for every row of a table with the members szName, bAddress and
    // record; fnCall(row, pHttp, pBuf) makes the row's call.
    template <class Rows, class RowCall>
    void ExpectAll(const Rows& rows, RowCall fnCall)
    {
        for (const auto& row : rows)
            Expect(row.szName, row.bAddress,
                   [&](CHttpInterface* pHttp, char* pBuf) { return fnCall(row, pHttp, pBuf); }, row.record);
    }

private:
    int m_nSentLevel;
    CHttpInterface* m_pNoAddress;
    ScriptedService m_svc;
};

} // namespace vesktest

#endif
