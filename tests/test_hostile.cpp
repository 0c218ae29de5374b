// Peers that misbehave: a reply cut off, a broken status line, a stall after
// the headers, a huge body, invalid UTF-8, JSON nested beyond reason, FTP
// servers that drop the data connection or refuse STOR. Each call ends with
// its documented failure, leaves the caller's buffer alone, and the next call
// on the same client works.
#include "fileaccess.h"
#include "ftpserver.h"
#include "hostilepeer.h"
#include "lasterror.h"
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

using namespace vesktest;

namespace {

const char g_szGoodBody[] = R"({"code":0,"message":"","token":"tok-1"})";
const int g_nBuf = 64;
// A stalling peer is cut off after one second; it stalls until the client
// goes, so the time-out always strikes first. Every other call has a limit
// that a loaded machine keeps.
const int g_nTimeOutMs = 1000;
const int g_nStallMs = 120000;
const int g_nCalmTimeOutMs = 30000;
const int g_nAlways = 1 << 30; // hostile until told to calm down

// One service operation as a host calls it, on the process-wide client.
struct stServiceCall
{
    const char* szName;
    const char* szTail; // the URL after the base address
    bool bPost;
    int (*fnCall)(char* pBuf, int nBufLen);
};

const stServiceCall g_calls[] = {
    {"login", "s1/web/login", true,
     [](char* p, int n) { return DBLogin("", "s1", "web", p, n, false, nullptr); }},
    {"operation", "s1/web/Select", true,
     [](char* p, int n) { return DBDoInterface("s1", "web", "tok", 1, "{}", p, n, false, nullptr); }},
    {"channel list", "s1/getchannels", false,
     [](char* p, int n) { return DBGetChannelList("s1", p, n, false, nullptr); }},
};

// What a call leaves: its result and the client's error record.
struct stOutcome
{
    int nResult;
    int nCode;
    std::string strText; // "{URL}" stands for the request's URL
};

std::string WithUrl(std::string strText, const std::string& strUrl)
{
    const size_t nAt = strText.find("{URL}");
    if (nAt != std::string::npos)
        strText.replace(nAt, 5, strUrl);
    return strText;
}

std::string Nested(size_t nDepth, const std::string& strOpen, const std::string& strClose)
{
    std::string str;
    for (size_t i = 0; i < nDepth; ++i)
        str += strOpen;
    for (size_t i = 0; i < nDepth; ++i)
        str += strClose;
    return str;
}

// A transfer failure of the curl transport: result 1, the short record.
stOutcome CurlFailure(int nCurlCode)
{
    return {1, -1, "{METHOD} curl：{URL}，返回码" + std::to_string(nCurlCode)};
}

struct stHostileRow
{
    const char* szName;
    std::vector<stPeerStep> steps;
    stOutcome login;
    stOutcome operation;
    stOutcome channelList;
    int nTimeOutMs = g_nCalmTimeOutMs;
};

std::vector<stHostileRow> HostileRows()
{
    const std::string strBadUtf8Token = "{\"code\":0,\"token\":\"\xff\xfe\"}";
    const std::string strDeepArray = Nested(100000, "[", "]");
    std::string strDeepObject = "{\"code\":0,\"d\":";
    for (int i = 0; i < 5000; ++i)
        strDeepObject += "{\"a\":";
    strDeepObject += "1" + std::string(5000, '}') + "}";
    const std::string strTooBig64 = "获取频道失败，内存地址太小(64<=";
    return {
        {"closes in the middle of the body",
         {{HostilePeer::Head(200, 1000) + "{\"code\":0,"}},
         CurlFailure(18), CurlFailure(18), CurlFailure(18)},
        {"closes before sending anything", {{""}}, CurlFailure(52), CurlFailure(52), CurlFailure(52)},
        {"status line without a number",
         {{"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n{}"}},
         CurlFailure(1), CurlFailure(1), CurlFailure(1)},
        {"no status line at all", {{"{\"code\":0,\"token\":\"t\"}\r\n\r\n"}},
         CurlFailure(1), CurlFailure(1), CurlFailure(1)},
        {"stalls after the headers beyond the time-out",
         {{HostilePeer::Head(200, 2)}, {"{}", 1, g_nStallMs}},
         CurlFailure(28), CurlFailure(28), CurlFailure(28), g_nTimeOutMs},
        {"invalid UTF-8 in the token",
         {{HostilePeer::Response(200, strBadUtf8Token)}},
         {0, 0, ""}, {-101, -101, "解析json文件错误！"}, {0, 0, ""}},
        {"arrays nested 100000 deep",
         {{HostilePeer::Response(200, strDeepArray)}},
         {-101, -101, "登录失败，解析json文件错误！"}, {-101, -101, "解析json文件错误！"},
         {-3, -3, strTooBig64 + std::to_string(strDeepArray.size()) + ")!"}},
        {"objects nested 5000 deep",
         {{HostilePeer::Response(200, strDeepObject)}},
         {-101, -101, "登录失败，解析json文件错误！"}, {-101, -101, "解析json文件错误！"},
         {-3, -3, strTooBig64 + std::to_string(strDeepObject.size()) + ")!"}},
    };
}

} // namespace

TEST(HostileHttp, ServiceCallsFailAsDocumentedAndTheClientRecovers)
{
    for (const stHostileRow& row : HostileRows()) {
        const stOutcome* outcomes[] = {&row.login, &row.operation, &row.channelList};
        for (size_t i = 0; i < sizeof(g_calls) / sizeof(g_calls[0]); ++i) {
            const stServiceCall& call = g_calls[i];
            SCOPED_TRACE(std::string(row.szName) + " / " + call.szName);
            HostilePeer peer(row.steps, g_szGoodBody);
            ASSERT_NE(DBInitex(peer.BaseUrl().c_str(), true), nullptr);
            ASSERT_EQ(SetHttpTimeOut(row.nTimeOutMs, false, nullptr), 1);
            SeedErrorRecord(DBInitex(peer.BaseUrl().c_str(), false));
            CHttpInterface* pHttp = DBInitex(peer.BaseUrl().c_str(), false);

            const stOutcome& want = *outcomes[i];
            const std::string strUrl = peer.BaseUrl() + call.szTail;
            std::string strBuf = Filled(g_nBuf);
            const int nResult = call.fnCall(&strBuf[0], g_nBuf);
            EXPECT_EQ(nResult, want.nResult);
            if (want.nResult == 0) {
                EXPECT_EQ(ErrorRecord(pHttp), g_seedRecord) << "a success records nothing";
                EXPECT_NE(strBuf, Filled(g_nBuf));
            } else {
                std::string strText = WithUrl(want.strText, strUrl);
                const size_t nMethod = strText.find("{METHOD}");
                if (nMethod != std::string::npos)
                    strText.replace(nMethod, 8, call.bPost ? "post" : "get");
                EXPECT_EQ(ErrorRecord(pHttp), (stErrorRecord{want.nCode, strText}));
                EXPECT_EQ(strBuf, Filled(g_nBuf)) << "a failure leaves the buffer alone";
            }

            // The same client answers the next call normally.
            ASSERT_EQ(SetHttpTimeOut(g_nCalmTimeOutMs, false, nullptr), 1);
            strBuf = Filled(g_nBuf);
            EXPECT_EQ(call.fnCall(&strBuf[0], g_nBuf), 0);
            EXPECT_EQ(peer.RequestLines().size(), 2u);
            EXPECT_EQ(DoRelease(false, nullptr), 0);
        }
    }
}

TEST(HostileHttp, InvalidUtf8TokenBecomesQuestionMarks)
{
    // The reply is read as UTF-8, so each bad byte is one replacement
    // character, and a character outside Latin-1 goes out as "?".
    HostilePeer peer({{HostilePeer::Response(200, "{\"code\":0,\"token\":\"a\xff\xfe\"}")}}, g_szGoodBody);
    CHttpInterface* pHttp = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    std::string strBuf = Filled(g_nBuf);
    EXPECT_EQ(DBLogin("", "s1", "web", &strBuf[0], g_nBuf, true, pHttp), 0);
    EXPECT_EQ(strBuf, std::string("a??") + '\0' + Filled(g_nBuf - 4));
    DoRelease(true, pHttp);
}

TEST(HostileHttp, OperationBodyWithInvalidUtf8InsideAStringIsNotJson)
{
    // Outside a JSON string the bytes are refused as well; the record says
    // which request it was.
    HostilePeer peer({{HostilePeer::Response(200, "{\"code\":0}\xff")}}, g_szGoodBody);
    CHttpInterface* pHttp = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    ClearLog();
    std::string strBuf = Filled(g_nBuf);
    EXPECT_EQ(DBDoInterface("s1", "web", "tok", 2, "{\"k\":\"值\"}", &strBuf[0], g_nBuf, false, nullptr), -101);
    EXPECT_EQ(strBuf, Filled(g_nBuf));
    EXPECT_TRUE(LogContains(6, "DBDoInterface地址: " + peer.BaseUrl() + "s1/web/Update"));
    EXPECT_TRUE(LogContains(6, "DBDoInterface参数: {\"k\":\"值\"}"));
    DoRelease(true, pHttp);
}

// ---- The Qt road: HTTP file content ----------------------------------------

TEST(HostileHttp, FileContentFailsAsDocumentedAndTheNextQueryWorks)
{
    struct Row
    {
        const char* szName;
        std::vector<stPeerStep> steps;
        qint64 nResult;
        std::string strErrorText; // empty: the error record stays as it was
        std::string strLogLine;   // empty: no level-2 line expected
        int nTimeOutMs = g_nCalmTimeOutMs;
    };
    const std::string strBad = "a\xff\xfe" "b";
    const Row rows[] = {
        {"closes in the middle of the body", {{HostilePeer::Head(200, 1000) + "0123"}}, 0, "",
         "获取网络文件失败，错误码：2，StatusCode: 200"},
        // Qt sends the request again a few times before it gives up on these.
        {"closes before sending anything", {{""}}, 0, "", "获取网络文件失败，错误码：2，StatusCode: 0"},
        {"status line without a number", {{"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\n{}"}}, 0, "",
         "获取网络文件失败，错误码：2，StatusCode: 0"},
        {"stalls after the headers beyond the time-out",
         {{HostilePeer::Head(200, 2)}, {"{}", 1, g_nStallMs}}, 0, "获取网络文件失败，连接超时!", "",
         g_nTimeOutMs},
        {"invalid UTF-8 is copied as it came", {{HostilePeer::Response(200, strBad)}},
         static_cast<qint64>(strBad.size()), "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        OnInit();
        HostilePeer peer(row.steps, "good", g_nAlways);
        LastError::SetErrorInfo(QStringLiteral("sentinel"), 77, QString(), 200);
        ClearLog();
        std::string strBuf = Filled(g_nBuf);
        const std::string strUrl = peer.BaseUrl() + "f.bin";
        EXPECT_EQ(FileAccess::GetHttpFileContent(QString::fromStdString(strUrl), &strBuf[0], g_nBuf,
                                                 row.nTimeOutMs),
                  row.nResult);
        if (row.nResult > 0) {
            EXPECT_EQ(strBuf.substr(0, strBad.size()), strBad);
        } else {
            EXPECT_EQ(strBuf, Filled(g_nBuf));
        }
        EXPECT_EQ(LastError::m_strerror.toStdString(), row.strErrorText.empty() ? "sentinel" : row.strErrorText);
        if (!row.strLogLine.empty()) {
            EXPECT_TRUE(LogContains(2, row.strLogLine));
        }
        peer.Calm();

        strBuf = Filled(g_nBuf);
        EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), &strBuf[0], g_nBuf), 4);
        EXPECT_EQ(strBuf.substr(0, 4), "good");
        DoRelease(false, nullptr);
    }
}

// ---- A huge body ----------------------------------------------------------------

namespace {

// Many times the largest piece libcurl hands over at once, and thousands of
// times the caller's small buffer: enough to show that every piece arrives,
// in order, and that the refusal names the real size. Without a time-out
// (0) the verdict does not depend on how fast the machine moves the bytes.
const size_t g_nChunk = 1 << 20;
const size_t g_nHugeChunks = 8;
const size_t g_nHuge = g_nChunk * g_nHugeChunks;

// Letters with a period (23) that no piece size divides, so a piece lost,
// doubled or out of order shows in the copied bytes.
std::string HugeChunk()
{
    std::string str(g_nChunk, 'a');
    for (size_t i = 0; i < str.size(); ++i)
        str[i] = static_cast<char>('a' + i % 23);
    return str;
}

std::vector<stPeerStep> HugeBody(const std::string& strPrefix, const std::string& strSuffix)
{
    return {{HostilePeer::Head(200, strPrefix.size() + g_nHuge + strSuffix.size()) + strPrefix},
            {HugeChunk(), g_nHugeChunks},
            {strSuffix}};
}

} // namespace

TEST(HostileHttp, HugeBodyEndsWithTheDocumentedResult)
{
    // Too big for the buffer: the query refuses it and names both sizes.
    {
        HostilePeer peer(HugeBody("", ""), g_szGoodBody);
        CHttpInterface* pHttp = DBInitex(peer.BaseUrl().c_str(), true);
        ASSERT_NE(pHttp, nullptr);
        ASSERT_EQ(SetHttpTimeOut(0, false, nullptr), 0);
        std::string strBuf = Filled(g_nBuf);
        EXPECT_EQ(DBGetChannelList("s1", &strBuf[0], g_nBuf, false, nullptr), -3);
        EXPECT_EQ(ErrorRecord(pHttp),
                  (stErrorRecord{-3, "获取频道失败，内存地址太小(64<=" + std::to_string(g_nHuge) + ")!"}));
        EXPECT_EQ(strBuf, Filled(g_nBuf));
        EXPECT_EQ(DBGetChannelList("s1", &strBuf[0], g_nBuf, false, nullptr), 0);
        DoRelease(true, pHttp);
    }
    // A JSON reply of that size with "code" 0 and a buffer that holds it.
    {
        const std::string strPrefix = "{\"code\":0,\"data\":\"";
        const std::string strSuffix = "\"}";
        HostilePeer peer(HugeBody(strPrefix, strSuffix), g_szGoodBody);
        CHttpInterface* pHttp = DBInitex(peer.BaseUrl().c_str(), true);
        ASSERT_NE(pHttp, nullptr);
        ASSERT_EQ(SetHttpTimeOut(0, false, nullptr), 0);
        std::string strWant = strPrefix;
        for (size_t i = 0; i < g_nHugeChunks; ++i)
            strWant += HugeChunk();
        strWant += strSuffix;
        std::vector<char> buf(strWant.size() + 1, '#');
        const int nResult = DBDoInterface("s1", "web", "tok", 1, "{}", buf.data(),
                                          static_cast<int>(buf.size()), false, nullptr);
        EXPECT_EQ(nResult, 0);
        EXPECT_TRUE(std::string(buf.data(), strWant.size()) == strWant) << "every piece, in order";
        EXPECT_EQ(buf.back(), '#') << "the whole body and nothing more";
        std::string strBuf = Filled(g_nBuf);
        EXPECT_EQ(DBDoInterface("s1", "web", "tok", 1, "{}", &strBuf[0], g_nBuf, false, nullptr), 0);
        DoRelease(true, pHttp);
    }
}

TEST(HostileHttp, HugeFileIsRefusedForASmallBuffer)
{
    OnInit();
    HostilePeer peer(HugeBody("", ""), "good");
    std::string strBuf = Filled(g_nBuf);
    const std::string strUrl = peer.BaseUrl() + "big.bin";
    EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), &strBuf[0], g_nBuf), 0);
    EXPECT_EQ(LastError::m_strerror.toStdString(), "获取网络文件失败，缓存太小!");
    EXPECT_EQ(LastError::m_nerror, -3);
    EXPECT_EQ(strBuf, Filled(g_nBuf));
    EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), &strBuf[0], g_nBuf), 4);
    DoRelease(false, nullptr);
}

// ---- FTP servers that misbehave once ---------------------------------------------

namespace {

const char* const g_szFtpScript = VESK_TEST_SOURCE_DIR "/support/ftpserver.py";

// One upload as a host calls it; the data is big enough to be cut off.
struct stUpload
{
    const char* szName;
    const char* szFailureLine; // the level-2 line starts with this
    int (*fnUpload)(const TestFtpServer& server, const std::string& strLocal,
                    const std::string& strData, const std::string& strPath);
};

const stUpload g_uploads[] = {
    {"curl memory", "上传内存失败 ftp返回码",
     [](const TestFtpServer& s, const std::string&, const std::string& d, const std::string& p) {
         return DoCurlUploadFtpFileContent(s.User().c_str(), s.Password().c_str(), d.data(),
                                           static_cast<int>(d.size()), s.Url(p).c_str());
     }},
    {"curl file", "上传失败 ftp返回码",
     [](const TestFtpServer& s, const std::string& l, const std::string&, const std::string& p) {
         return DoCurlUploadFtpFile(s.User().c_str(), s.Password().c_str(), l.c_str(), s.Url(p).c_str());
     }},
    {"Qt memory", "文件上传Ftp失败(",
     [](const TestFtpServer& s, const std::string&, const std::string& d, const std::string& p) {
         return DoUploadFtpFileContent(d.data(), static_cast<int>(d.size()),
                                       s.UrlWithLogin(s.User(), s.Password(), p).c_str());
     }},
    {"Qt file", "文件上传Ftp失败(",
     [](const TestFtpServer& s, const std::string& l, const std::string&, const std::string& p) {
         return DoUploadFtpFile(l.c_str(), s.UrlWithLogin(s.User(), s.Password(), p).c_str());
     }},
};

// A Qt host returns to its event loop after each call; that is where Qt
// finishes closing its FTP connections (QUIT, then deleteLater). The test
// does the same, briefly, before it stops the server.
void ReturnToEventLoop()
{
    QEventLoop loop;
    QTimer::singleShot(300, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool LoggedLineStartingWith(int nLevel, const std::string& strPrefix)
{
    for (const auto& message : LoggedMessages()) {
        if (message.first == nLevel && message.second.compare(0, strPrefix.size(), strPrefix) == 0)
            return true;
    }
    return false;
}

} // namespace

TEST(HostileFtp, UploadFailsWhenTheServerMisbehavesAndTheNextOneWorks)
{
    const char* const modes[] = {"refuse-stor", "drop-data"};
    const std::string strData = PatternBytes(4 << 20);
    QTemporaryDir dir;
    const std::string strLocal = WriteLocalFile(dir, "big.bin", strData);
    OnInit();
    for (const char* szMode : modes) {
        for (const stUpload& upload : g_uploads) {
            SCOPED_TRACE(std::string(szMode) + " / " + upload.szName);
            TestFtpServer server(g_szFtpScript, "vesk", "Pw-4711", szMode);
            ASSERT_TRUE(server.IsRunning());
            ClearLog();
            EXPECT_EQ(upload.fnUpload(server, strLocal, strData, "a.bin"), 1);
            EXPECT_TRUE(LoggedLineStartingWith(2, upload.szFailureLine));
            EXPECT_FALSE(server.FileContent("a.bin") == strData) << "the failed upload did not arrive whole";

            EXPECT_EQ(upload.fnUpload(server, strLocal, strData, "b.bin"), 0);
            EXPECT_TRUE(server.FileContent("b.bin") == strData) << "the next upload arrives whole";
            ReturnToEventLoop();
        }
    }
    DoRelease(false, nullptr);
}
