// The client object: base address probe, time-out, and its error record.
#include "chttpinterface.h"
#include "lasterror.h"
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <vector>
#include <unistd.h>

using namespace vesktest;

namespace {

// Collects what a call writes to the process's standard output.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        std::fflush(stdout);
        m_nSaved = dup(STDOUT_FILENO);
        m_pFile = std::tmpfile();
        dup2(fileno(m_pFile), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        Restore();
        std::fclose(m_pFile);
    }
    std::string Text()
    {
        Restore();
        std::string strText;
        std::rewind(m_pFile);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), m_pFile)) > 0)
            strText.append(buf, n);
        return strText;
    }

private:
    void Restore()
    {
        if (m_nSaved < 0)
            return;
        std::fflush(stdout);
        dup2(m_nSaved, STDOUT_FILENO);
        close(m_nSaved);
        m_nSaved = -1;
    }
    int m_nSaved = -1;
    FILE* m_pFile = nullptr;
};

std::string WithoutSlash(const std::string& strUrl)
{
    return strUrl.substr(0, strUrl.size() - 1);
}

} // namespace

TEST(ClientProbe, ProbesGetServerListWithOneHeaderAndKeepsAddress)
{
    struct Row
    {
        const char* szName;
        bool bTrailingSlash;
        int nStatus;
    };
    const Row rows[] = {
        {"slash, 200", true, 200},
        {"no slash, 200", false, 200},
        {"slash, 404", true, 404},
        {"no slash, 500", false, 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        TestHttpServer server;
        server.Reply("GET", "/getserverlist", row.nStatus, "probe reply body");
        const std::string strGiven = row.bTrailingSlash ? server.BaseUrl() : WithoutSlash(server.BaseUrl());
        ClearLog();
        CHttpInterface* pHttp = DBInitex(strGiven.c_str(), true);
        ASSERT_NE(pHttp, nullptr);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, "GET");
        EXPECT_EQ(requests[0].strPath, "/getserverlist");
        EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
        EXPECT_FALSE(requests[0].HasHeader("Token"));

        const std::vector<std::pair<int, std::string>> expected = {
            {1, "启动：超时时间默认10秒"},
            {6, "初始化服务地址：" + strGiven},
            {1, "调试地址：" + server.BaseUrl() + "getserverlist"},
            {6, "初始化成功：" + server.BaseUrl()},
        };
        EXPECT_EQ(LoggedMessages(), expected);

        // The stored address is used by the queries, with exactly one slash.
        char buf[64] = {};
        EXPECT_EQ(DBGetServerList(buf, sizeof(buf), true, pHttp), 0);
        EXPECT_EQ(server.Requests().back().strPath, "/getserverlist");
        DoRelease(true, pHttp);
    }
}

TEST(ClientProbe, ProbeReplyNeverReachesStandardOutput)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "PEER-BYTES-MUST-NOT-BE-PRINTED");
    StdoutCapture capture;
    CHttpInterface* pHttp = DBInitex(server.BaseUrl().c_str(), true);
    const std::string strPrinted = capture.Text();
    EXPECT_NE(pHttp, nullptr);
    EXPECT_EQ(strPrinted.find("PEER-BYTES"), std::string::npos) << strPrinted;
}

TEST(ClientProbe, FailedProbeKeepsEarlierAddressAndErrorRecord)
{
    OnInit(); // binds the log library
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[1]");
    CHttpInterface client;
    ASSERT_EQ(client.SetDBUrl(QString::fromStdString(server.BaseUrl())), 0);
    client.SetErrorInfo(QStringLiteral("earlier"), 7, QString(), 200);

    ClearLog();
    const std::string strClosed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    EXPECT_EQ(client.SetDBUrl(QString::fromStdString(strClosed)), 1);
    EXPECT_TRUE(LogContains(2, "初始化失败  curl返回码7")); // CURLE_COULDNT_CONNECT
    EXPECT_EQ(client.GetLastError(), QStringLiteral("earlier"));

    server.ClearRequests();
    char buf[64] = {};
    EXPECT_EQ(client.GetSerList(buf, sizeof(buf)), 0);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(std::string(buf), "[1]");
}

TEST(ClientProbe, BlankAddressIsRefusedWithoutRequest)
{
    CHttpInterface* pLogged = OnInit();
    for (const char* szUrl : {"", "   ", "\t \n"}) {
        SCOPED_TRACE(std::string("url '") + szUrl + "'");
        CHttpInterface client;
        ClearLog();
        EXPECT_EQ(client.SetDBUrl(QString::fromUtf8(szUrl)), -4);
        char buf[128] = {};
        int nCode = 0;
        ASSERT_EQ(client.GetLastError(buf, sizeof(buf), &nCode), 0);
        EXPECT_EQ(nCode, -4);
        EXPECT_STREQ(buf, "初始化失败，传入服务地址为空!");
        const std::vector<std::pair<int, std::string>> expected = {
            {2, "错误码：-4，StatusCode: 200，初始化失败，传入服务地址为空!"},
        };
        EXPECT_EQ(LoggedMessages(), expected);
    }
    DoRelease(true, pLogged);
    EXPECT_EQ(DBInitex(nullptr, true), nullptr);
}

TEST(ClientTimeOut, StoresEveryValueAndLogsItsVariant)
{
    struct Row
    {
        int nTimeOut;
        int nExported;
        const char* szLine;
    };
    const Row rows[] = {
        {5000, 1, "设置超时时间(单位毫秒)：5000"},
        {0, 0, "设置超时时间(单位毫秒)：0，小于等于零表示不配置超时"},
        {-1, 1, "设置超时时间(单位毫秒)：-1，小于等于零表示不配置超时"},
    };
    CHttpInterface* pHttp = OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nTimeOut);
        ClearLog();
        EXPECT_EQ(pHttp->SetHttpTimeOut(row.nTimeOut), row.nTimeOut);
        EXPECT_EQ(SetHttpTimeOut(row.nTimeOut, true, pHttp), row.nExported);
        EXPECT_EQ(SetHttpTimeOut(row.nTimeOut, false, nullptr), row.nExported);
        EXPECT_EQ(LogCount(row.szLine), 3);
    }
}

TEST(ClientErrorRecord, ServiceCodesGoThroughTheTable)
{
    struct Row
    {
        int nCode;
        const char* szText;
        const char* szFallback;
        const char* szStored;
    };
    const Row rows[] = {
        {1001, "svc", "登录失败", "用户或密码有误，登录失败!"},
        {1001, "given text", "", "given text"},
        {1002, "service's own 1002", "x", "service's own 1002"},
        {1003, "svc", "x", "用户或密码有误，登录失败!"},
        {1004, "svc", "x", "用户或密码有误，登录失败!"},
        {1005, "svc", "x", "数据库不存在"},
        {1006, "svc", "x", "票据不能为空"},
        {1007, "svc", "x", "票据非法"},
        {1008, "service's own 1008", "x", "service's own 1008"},
        {1009, "svc", "x", "业务名称不能为空"},
        {1010, "svc", "x", "业务名称非法"},
        {1011, "svc", "x", "参数格式错误"},
        {1012, "svc", "x", "客户端类型错误"},
        {1013, "svc", "x", "票据和客户端类型不匹配"},
        {1014, "svc", "x", "客户端类型不匹配"},
        {1015, "svc", "x", "票据过期"},
        {1016, "svc", "x", "仅仅管理员可以登录"},
        {1017, "svc", "服务调用失败", "服务调用失败"},
        {1000, "svc", "登录失败", "登录失败"},
        {-3, "own error", "", "own error"},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nCode);
        CHttpInterface client;
        ClearLog();
        EXPECT_EQ(client.SetErrorInfo(QString::fromUtf8(row.szText), row.nCode,
                                      QString::fromUtf8(row.szFallback), 200),
                  row.nCode);
        EXPECT_EQ(client.GetLastError().toStdString(), row.szStored);
        std::vector<std::pair<int, std::string>> expected = {
            {2, "错误码：" + std::to_string(row.nCode) + "，StatusCode: 200，" + row.szText}};
        if (*row.szFallback)
            expected.push_back({2, std::string("错误信息转换为：") + row.szStored});
        EXPECT_EQ(LoggedMessages(), expected);
    }
    CHttpInterface client;
    EXPECT_EQ(client.GetErrorMsg(QStringLiteral("t"), 4242, QString()), QStringLiteral("服务访问失败"));
}

TEST(ClientErrorRecord, ShortFormStoresMinusOne)
{
    OnInit();
    CHttpInterface client;
    ClearLog();
    client.SetErrorInfo(QStringLiteral("get curl：x，返回码7"));
    char buf[64] = {};
    EXPECT_EQ(DBGetLastErrorEx(buf, sizeof(buf), true, &client), -1);
    EXPECT_STREQ(buf, "get curl：x，返回码7");
    const std::vector<std::pair<int, std::string>> expected = {{2, "get curl：x，返回码7"}};
    EXPECT_EQ(LoggedMessages(), expected);
}

TEST(ClientErrorRecord, CopyOutNeedsRoomForOneMoreByte)
{
    OnInit();
    CHttpInterface client;
    // Three Chinese characters and "!": 10 UTF-8 bytes.
    client.SetErrorInfo(QStringLiteral("数据库!"), 1005, QString(), 200);
    struct Row
    {
        int nBufLen;
        int nResult;
        int nCode;
        const char* szLog;
    };
    const Row rows[] = {
        {7, 1, 99, "GetLastError：参数缓存太小"},
        {10, 1, 99, "GetLastError：参数缓存太小"},
        {11, 0, 1005, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nBufLen);
        std::string strBuf = Filled(16);
        int nCode = 99;
        ClearLog();
        EXPECT_EQ(client.GetLastError(&strBuf[0], row.nBufLen, &nCode), row.nResult);
        EXPECT_EQ(nCode, row.nCode);
        const std::string strExpected = row.nResult == 0 ? "数据库!" + Filled(6) : Filled(16);
        EXPECT_EQ(strBuf, strExpected);
        if (row.szLog) {
            EXPECT_TRUE(LogContains(2, row.szLog));
        }
    }
    int nCode = 99;
    EXPECT_EQ(client.GetLastError(nullptr, 64, &nCode), 1);
    EXPECT_TRUE(LogContains(2, "GetLastError：指针参数为NULL"));
    char buf[8];
    EXPECT_EQ(client.GetLastError(buf, sizeof(buf), nullptr), 1);
}

TEST(ClientErrorRecord, FreshClientCopiesNothingWithCodeMinusOne)
{
    CHttpInterface* pHttp = OnInit();
    std::string strBuf = Filled(4);
    EXPECT_EQ(DBGetLastErrorEx(&strBuf[0], 1, true, pHttp), -1);
    EXPECT_EQ(strBuf, Filled(4));
    EXPECT_EQ(DBGetLastErrorEx(&strBuf[0], 1, false, pHttp), -1); // bUseInstance is not consulted
    EXPECT_EQ(DBGetLastErrorEx(&strBuf[0], 4, true, nullptr), 0);
    EXPECT_EQ(DBGetLastErrorEx(&strBuf[0], 0, true, pHttp), 0); // refused copy
    EXPECT_EQ(strBuf, Filled(4));
}

TEST(ClientErrorRecord, RecordsAreSeparate)
{
    OnInit();
    CHttpInterface client;
    client.SetErrorInfo(QStringLiteral("client only"), 5, QString(), 200);
    char buf[64] = {};
    int nCode = 0;
    EXPECT_EQ(DBGetLastError(buf, sizeof(buf), &nCode), 1);
    EXPECT_TRUE(LogContains(2, "GetLastError：没有错误信息"));

    LastError::SetErrorInfo(QStringLiteral("process only"), 6, QString(), 200);
    EXPECT_EQ(client.GetLastError(), QStringLiteral("client only"));
}

// A service id or client type is one path segment of the URL: anything that
// would leave it (a separator, a query, a fragment, an escape, a control
// byte, a step up) is refused by every operation before anything is sent.
TEST(ClientUrlIds, IdsThatLeaveTheirSegmentAreRefused)
{
    struct Op
    {
        const char* szName;
        std::function<int(const char* szId, char* pBuf)> fnCall;
        const char* szRefused; // the error text
    };
    const int nBuf = 64;
    const std::vector<Op> ops = {
        {"login, service id", [](const char* szId, char* pBuf) { return DBLogin("", szId, "web", pBuf, 64, false, nullptr); },
         "登录失败，传入服务id非法!"},
        {"login, client type", [](const char* szId, char* pBuf) { return DBLogin("", "s1", szId, pBuf, 64, false, nullptr); },
         "登录失败，传入客户端类型非法!"},
        {"operation, service id",
         [](const char* szId, char* pBuf) { return DBDoInterface(szId, "web", "tok", 1, "{}", pBuf, 64, false, nullptr); },
         "传入服务id非法!"},
        {"operation, client type",
         [](const char* szId, char* pBuf) { return DBDoInterface("s1", szId, "tok", 1, "{}", pBuf, 64, false, nullptr); },
         "传入客户端类型非法!"},
        {"service information",
         [](const char* szId, char* pBuf) { return DBGetServerInfo(szId, "", pBuf, 64, false, nullptr); },
         "获取服务端信息失败，传入服务id非法!"},
        {"channel list", [](const char* szId, char* pBuf) { return DBGetChannelList(szId, pBuf, 64, false, nullptr); },
         "获取频道失败，传入服务id非法!"},
        {"database information",
         [](const char* szId, char* pBuf) { return DoGetDBInfo(szId, "tok", pBuf, 64, false, nullptr); },
         "传入服务id非法!"},
    };
    const char* const badIds[] = {"s1/../admin", "s1#x", "s1?x", "a\\b", "%2e%2e", "s1%2fx",
                                  ("a\x01" "b"), "a\tb", "a\x7f", ".", ".."};
    ScriptedService svc;
    for (const Op& op : ops) {
        SCOPED_TRACE(op.szName);
        for (const char* szId : badIds) {
            SCOPED_TRACE(szId);
            SeedErrorRecord(svc.Client());
            svc.ClearRequests();
            std::string strBuf = Filled(nBuf);
            EXPECT_EQ(op.fnCall(szId, &strBuf[0]), -2);
            EXPECT_EQ(ErrorRecord(svc.Client()), (stErrorRecord{-2, op.szRefused}));
            EXPECT_TRUE(svc.Requests().empty());
            EXPECT_EQ(strBuf, Filled(nBuf));
        }
    }
}

TEST(ClientUrlIds, OrdinaryIdsStillGoOut)
{
    ScriptedService svc;
    for (const char* szId : {"s.1", "..a", "a..", "服务", "s-1_x~y"}) {
        SCOPED_TRACE(szId);
        svc.ClearRequests();
        char buf[64];
        DBLogin("", szId, szId, buf, sizeof(buf), false, nullptr);
        DBGetChannelList(szId, buf, sizeof(buf), false, nullptr);
        EXPECT_EQ(svc.Requests().size(), 2u);
    }
}

// A base address may carry a login for the service; its password stays out
// of the log and of the error record.
TEST(ClientLog, PasswordInTheBaseAddressIsMasked)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[]");
    const std::string strHost = server.BaseUrl().substr(7); // "127.0.0.1:PORT/"
    CHttpInterface* pHttp = OnInit();
    ClearLog();
    ASSERT_EQ(DBInit(("http://svc:Pw-Hidden-9@" + strHost).c_str(), true, pHttp), 0);
    char buf[64];
    DBGetServerList(buf, sizeof(buf), true, pHttp);
    EXPECT_EQ(DBGetChannelList("s1", buf, sizeof(buf), true, pHttp), 0);
    EXPECT_EQ(DBDoInterface("s1", "web", "tok", 1, "{}", buf, sizeof(buf), true, pHttp), 1);
    EXPECT_TRUE(LogContains(6, "初始化成功：http://svc:***@" + strHost));
    EXPECT_TRUE(LogContains(1, "DBDoInterface地址: http://svc:***@" + strHost + "s1/web/Select"));
    for (const auto& line : LoggedMessages())
        EXPECT_EQ(line.second.find("Pw-Hidden-9"), std::string::npos) << line.second;
    // The login reaches the service all the same.
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().Header("Authorization"), "Basic c3ZjOlB3LUhpZGRlbi05");

    server.Raw().stop();
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), true, pHttp), 1);
    EXPECT_EQ(pHttp->GetLastError().toStdString().find("Pw-Hidden-9"), std::string::npos);
    EXPECT_NE(pHttp->GetLastError().toStdString().find("http://svc:***@"), std::string::npos);
    DoRelease(true, pHttp);
}
