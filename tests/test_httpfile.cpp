// HTTP file size (HEAD) and content (GET): the checks before any request,
// the copy into the caller's buffer, and what goes to the error record.
#include "fileaccess.h"
#include "lasterror.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

using namespace vesktest;

namespace {

using Messages = std::vector<std::pair<int, std::string>>;

const char g_szEntry[] = "获取网络文件大小: 地址为";

void SetSentinelError()
{
    LastError::SetErrorInfo(QStringLiteral("sentinel"), 77, QString(), 200);
}

std::string ErrorText()
{
    return LastError::m_strerror.toStdString();
}

// A server holding one file, served without compression so that the stated
// length is the file's own.
struct FileServer
{
    explicit FileServer(const std::string& strContent, int nStatus = 200)
    {
        server.Reply("HEAD", "/f.bin", nStatus, strContent, "application/octet-stream");
        server.Reply("GET", "/f.bin", nStatus, strContent, "application/octet-stream");
    }
    std::string Url() const { return server.BaseUrl() + "f.bin"; }
    TestHttpServer server;
};

} // namespace

TEST(HttpFileChecks, AddressMustBeginWithHttpInAnyCase)
{
    struct Row
    {
        const char* szName;
        std::string strUrl;
        bool bPasses;
    };
    FileServer file("0123456789"); // 10 bytes
    const std::string strHost = file.Url().substr(4); // "://127.0.0.1:PORT/f.bin"
    const Row rows[] = {
        {"http", "http" + strHost, true},
        {"upper-case HTTP", "HTTP" + strHost, true},
        {"leading blank", " http" + strHost, false},
        {"ftp", "ftp" + strHost, false},
        {"empty", "", false},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        file.server.ClearRequests();
        SetSentinelError();
        ClearLog();
        EXPECT_EQ(DoGetHttpFileSize(row.strUrl.c_str()), row.bPasses ? 10 : 0);
        std::string strBuf = Filled(32);
        EXPECT_EQ(DoGetHttpFileContent(row.strUrl.c_str(), &strBuf[0], 32), row.bPasses ? 10 : 0);
        if (row.bPasses) {
            EXPECT_EQ(file.server.RequestCount(), 2u);
            EXPECT_EQ(ErrorText(), "sentinel");
            EXPECT_EQ(strBuf, "0123456789" + Filled(22));
            continue;
        }
        EXPECT_EQ(file.server.RequestCount(), 0u);
        EXPECT_EQ(LastError::m_nerror, -2);
        EXPECT_EQ(ErrorText(), "获取网络文件大小，http地址非法!");
        EXPECT_EQ(strBuf, Filled(32));
        const std::string strRecord = "错误码：-2，StatusCode: 200，获取网络文件大小，http地址非法!";
        const Messages expected = {{6, g_szEntry + row.strUrl}, {2, strRecord},
                                   {6, g_szEntry + row.strUrl}, {2, strRecord}};
        EXPECT_EQ(LoggedMessages(), expected);
    }
}

TEST(HttpFileChecks, UpperCaseHttpsPassesThePrefixTest)
{
    // Plain HTTP behind an https address: the prefix passes, the handshake fails.
    FileServer file("x");
    const std::string strUrl = "HTTPS" + file.Url().substr(4);
    OnInit();
    SetSentinelError();
    ClearLog();
    EXPECT_EQ(DoGetHttpFileSize(strUrl.c_str()), 0);
    EXPECT_EQ(ErrorText(), "sentinel");
    const auto messages = LoggedMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[1], (std::pair<int, std::string>{1, "服务地址：" + strUrl}));
    EXPECT_EQ(messages[2].first, 2);
    EXPECT_EQ(messages[2].second.rfind("获取网络文件大小失败，错误码：", 0), 0u) << messages[2].second;
}

TEST(HttpFileChecks, BufferIsCheckedAfterTheAddressAndBeforeTheRequest)
{
    struct Row
    {
        const char* szName;
        bool bGoodUrl;
        bool bNullBuf;
        int nBufLen;
        int nCode;
        const char* szText;
    };
    const Row rows[] = {
        {"bad url and null buffer", false, true, 64, -2, "获取网络文件大小，http地址非法!"},
        {"bad url and small buffer", false, false, 4, -2, "获取网络文件大小，http地址非法!"},
        {"null buffer", true, true, 64, -3, "获取网络文件，内存地址小于16!"},
        {"15 bytes", true, false, 15, -3, "获取网络文件，内存地址小于16!"},
        {"negative size", true, false, -1, -3, "获取网络文件，内存地址小于16!"},
    };
    FileServer file("abc");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        file.server.ClearRequests();
        std::string strBuf = Filled(64);
        const std::string strUrl = row.bGoodUrl ? file.Url() : "ftp://127.0.0.1/f.bin";
        EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), row.bNullBuf ? nullptr : &strBuf[0], row.nBufLen), 0);
        EXPECT_EQ(file.server.RequestCount(), 0u);
        EXPECT_EQ(LastError::m_nerror, row.nCode);
        EXPECT_EQ(ErrorText(), row.szText);
        EXPECT_EQ(strBuf, Filled(64));
    }
}

TEST(HttpFileContent, CopiesOnlyWhatIsStrictlyShorterThanTheBuffer)
{
    struct Row
    {
        const char* szName;
        std::string strContent;
        int nBufLen;
        qint64 nResult;
        const char* szError; // empty: the record keeps the sentinel
        const char* szLastLine;
    };
    const Row rows[] = {
        {"15 into 16", std::string(15, 'a'), 16, 15, "", "获取网络文件成功"},
        {"16 into 16", std::string(16, 'b'), 16, 0, "获取网络文件失败，缓存太小!",
         "错误码：-3，StatusCode: 200，获取网络文件失败，缓存太小!"},
        {"17 into 16", std::string(17, 'c'), 16, 0, "获取网络文件失败，缓存太小!",
         "错误码：-3，StatusCode: 200，获取网络文件失败，缓存太小!"},
        {"binary with zero bytes", std::string("\0\1\2zero\0end", 11), 16, 11, "", "获取网络文件成功"},
        {"empty file", "", 16, 0, "", "获取网络文件成功"},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        FileServer file(row.strContent);
        SetSentinelError();
        ClearLog();
        std::string strBuf = Filled(24);
        EXPECT_EQ(DoGetHttpFileContent(file.Url().c_str(), &strBuf[0], row.nBufLen), row.nResult);
        const std::string strExpected = row.nResult > 0
            ? row.strContent + Filled(24 - row.strContent.size())
            : Filled(24);
        EXPECT_EQ(strBuf, strExpected);
        EXPECT_EQ(ErrorText(), *row.szError ? row.szError : "sentinel");
        const auto messages = LoggedMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.front(), (std::pair<int, std::string>{6, g_szEntry + file.Url()}));
        EXPECT_EQ(messages.back().second, row.szLastLine);
    }
}

TEST(HttpFileSize, ReportsTheStatedLengthInSixtyFourBits)
{
    struct Row
    {
        const char* szName;
        const char* szHead; // raw reply to the HEAD
        qint64 nSize;
    };
    const Row rows[] = {
        {"12345 bytes", "HTTP/1.1 200 OK\r\nContent-Length: 12345\r\nConnection: close\r\n\r\n", 12345},
        {"beyond 4 GiB", "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\nConnection: close\r\n\r\n",
         5000000000LL},
        {"no Content-Length", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 0},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        RawHttpServer server(row.szHead);
        const std::string strUrl = server.BaseUrl() + "big.iso";
        SetSentinelError();
        ClearLog();
        EXPECT_EQ(DoGetHttpFileSize(strUrl.c_str()), row.nSize);
        ASSERT_EQ(server.Requests().size(), 1u);
        EXPECT_EQ(server.Requests()[0].rfind("HEAD /big.iso HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(ErrorText(), "sentinel");
        const Messages expected = {{6, g_szEntry + strUrl},
                                   {1, "服务地址：" + strUrl},
                                   {6, "获取网络文件大小成功，" + std::to_string(row.nSize)}};
        EXPECT_EQ(LoggedMessages(), expected);
    }
}

TEST(HttpFileReply, NotOkIsOnlyLogged)
{
    OnInit();
    FileServer file("missing", 404);
    SetSentinelError();
    ClearLog();
    EXPECT_EQ(DoGetHttpFileSize(file.Url().c_str()), 0);
    std::string strBuf = Filled(32);
    EXPECT_EQ(DoGetHttpFileContent(file.Url().c_str(), &strBuf[0], 32), 0);
    EXPECT_EQ(strBuf, Filled(32));
    EXPECT_EQ(LastError::m_nerror, 77);
    EXPECT_EQ(ErrorText(), "sentinel");
    EXPECT_TRUE(LogContains(2, "获取网络文件大小失败，错误码：203，StatusCode: 404"));
    EXPECT_TRUE(LogContains(2, "获取网络文件失败，错误码：203，StatusCode: 404"));

    // A refused connection has no status at all.
    ClearLog();
    const std::string strClosed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/f";
    EXPECT_EQ(DoGetHttpFileSize(strClosed.c_str()), 0);
    EXPECT_TRUE(LogContains(2, "获取网络文件大小失败，错误码：1，StatusCode: 0"));
    EXPECT_EQ(ErrorText(), "sentinel");
}

TEST(HttpFileTimeOut, SizeQueryReplacesTheRequestsOwnText)
{
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 10000);
    EXPECT_EQ(FileAccess::GetHttpFileSize(QString::fromStdString(server.BaseUrl() + "f"), 300), 0);
    EXPECT_EQ(LastError::m_nerror, -5);
    EXPECT_EQ(ErrorText(), "获取网络文件大小失败，连接超时!");
}

// The exported query waits its fixed 10 s whatever the client time-out says.
TEST(HttpFileTimeOut, ExportedContentQueryFailsAfterTenSeconds)
{
    CHttpInterface* pHttp = OnInit();
    SetHttpTimeOut(500, true, pHttp);
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 60000);
    const std::string strUrl = server.BaseUrl() + "f";
    ClearLog();
    char buf[32] = {};
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), buf, sizeof(buf)), 0);
    const auto nElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - tStart).count();
    EXPECT_GE(nElapsed, 9500);
    char szText[128] = {};
    int nCode = 0;
    ASSERT_EQ(DBGetLastError(szText, sizeof(szText), &nCode), 0);
    EXPECT_EQ(nCode, -5);
    EXPECT_STREQ(szText, "获取网络文件失败，连接超时!");
    EXPECT_EQ(LogCount("错误码：-5，StatusCode: 200，连接超时!"), 2);
    EXPECT_TRUE(LogContains(6, "BlockAccess地址: " + strUrl));
    EXPECT_TRUE(LogContains(6, "BlockAccess参数: "));
}

TEST(HttpFileSilent, WorksBeforeAnyInitialisationWithoutLog)
{
    FileServer file("silent!");
    char buf[32] = {};
    EXPECT_EQ(DoGetHttpFileSize(file.Url().c_str()), 7);
    EXPECT_EQ(DoGetHttpFileContent(file.Url().c_str(), buf, sizeof(buf)), 7);
    EXPECT_STREQ(buf, "silent!");
    EXPECT_EQ(DoGetHttpFileSize(nullptr), 0);
    EXPECT_TRUE(RecordedLog().empty());
}
