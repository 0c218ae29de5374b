/*
 * Binds a real client to a scripted HTTP server and reads back what a call left behind: its error
 * record, its log lines and the requests it sent. The probe's reply is scripted before the client
 * is created, and the recorded probe is cleared afterwards, so a test sees only its own requests.
 * RefusedCalls combines these checks for calls that must fail before anything is sent.
 */
#include "scriptedservice.h"

#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vesktest {

ScriptedService::ScriptedService(const std::string& strBasePath)
    : m_pServer(new TestHttpServer)
{
    // A base path of "s1" gives "/s1/", an empty one gives "/".
    m_strPathPrefix = strBasePath.empty() ? "/" : "/" + strBasePath + "/";
    m_pServer->Reply("GET", m_strPathPrefix + "getserverlist", 200, "[]");
    const std::string strGiven = m_pServer->BaseUrl() + strBasePath;
    // Without its first slash the prefix adds "s1/" for "s1" and nothing for an empty path.
    m_strBase = m_pServer->BaseUrl() + m_strPathPrefix.substr(1);
    m_pHttp = DBInitex(strGiven.c_str(), true);
    EXPECT_NE(m_pHttp, nullptr) << "the scripted service refused its probe";
    m_pServer->ClearRequests();
}

ScriptedService::~ScriptedService()
{
    if (m_pHttp)
        DoRelease(true, m_pHttp);
}

void ScriptedService::Script(const std::string& strMethod, const std::string& strTail, int nStatus,
                             const std::string& strBody)
{
    m_pServer->Reply(strMethod, Path(strTail), nStatus, strBody);
}

std::vector<RecordedRequest> ScriptedService::Requests() const
{
    return m_pServer ? m_pServer->Requests() : std::vector<RecordedRequest>();
}

void ScriptedService::ClearRequests()
{
    if (m_pServer)
        m_pServer->ClearRequests();
}

void ScriptedService::Stop()
{
    // The client stays alive, now without a server to answer it. Requests is empty from here on,
    // and Script must not be called any more.
    m_pServer.reset();
}

std::ostream& operator<<(std::ostream& os, const stErrorRecord& record)
{
    return os << "{" << record.nCode << ", \"" << record.strText << "\"}";
}

stErrorRecord ErrorRecord(CHttpInterface* pHttp)
{
    // The text comes without a zero byte: start from a cleared buffer.
    char buf[1024];
    std::memset(buf, 0, sizeof(buf));
    stErrorRecord record;
    // Offers 1023 of the 1024 bytes, so the last zero remains and ends the text.
    record.nCode = DBGetLastErrorEx(buf, sizeof(buf) - 1, true, pHttp);
    record.strText = buf;
    return record;
}

const stErrorRecord g_seedRecord = {-2, "获取服务端信息失败，参数无效!"};

void SeedErrorRecord(CHttpInterface* pHttp)
{
    char buf[16];
    // The null argument makes the call fail with a known record, against which a later change can
    // be seen.
    DBGetServerInfo("s1", nullptr, buf, sizeof(buf), true, pHttp);
    EXPECT_EQ(ErrorRecord(pHttp), g_seedRecord);
}

int ExpectedOnPath(bool bOwnInstance, int nResult)
{
    if (!bOwnInstance)
        return nResult;
    // An own instance reports any failure as 1, so -2 becomes 1; otherwise the result passes
    // unchanged.
    return nResult == 0 ? 0 : 1;
}

std::vector<std::string> LinesAt(int nLevel)
{
    std::vector<std::string> lines;
    for (const auto& message : LoggedMessages()) {
        if (message.first == nLevel)
            lines.push_back(message.second);
    }
    return lines;
}

RefusedCalls::RefusedCalls(int nSentLevel)
    : m_nSentLevel(nSentLevel), m_pNoAddress(OnInit())
{
}

RefusedCalls::~RefusedCalls()
{
    DoRelease(true, m_pNoAddress);
}

void RefusedCalls::Expect(const char* szName, bool bAddress, const Call& fnCall, const stErrorRecord& record)
{
    SCOPED_TRACE(szName);
    const size_t nSpace = 64;
    CHttpInterface* pHttp = bAddress ? m_svc.Client() : m_pNoAddress;
    // A buffer of known content must come back unchanged, which shows that the refused call wrote
    // nothing to it.
    std::string strBuf = Filled(nSpace);
    m_svc.ClearRequests();
    ClearLog();
    EXPECT_EQ(fnCall(pHttp, &strBuf[0]), 1);
    EXPECT_EQ(ErrorRecord(pHttp), record);
    EXPECT_EQ(strBuf, Filled(nSpace));
    EXPECT_TRUE(m_svc.Requests().empty());
    EXPECT_TRUE(LinesAt(m_nSentLevel).empty()) << "nothing is logged as sent";
}

} // namespace vesktest
