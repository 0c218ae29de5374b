// Login: the request it sends, the order of its checks and how it reads the
// service's reply envelope.
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

using namespace vesktest;

namespace {

// Runs DBLogin against a scripted HTTP service and compares four outcomes: return value, caller's
// buffer, error record and log. A call first checks its arguments, then posts the client IP as
// JSON, then judges the reply and copies the token. It can run on the process-wide instance, which
// returns the error code itself, or on an instance passed in, which returns 1 and leaves the code
// in its record. The record and log outlive a call, so cases seed or clear them before the call
// whose effect they check.
const int g_nBuf = 32;

// The buffer after a token was copied: its bytes, a zero byte, the rest untouched.
std::string TokenIn(const std::string& strToken, size_t nBuf = g_nBuf)
{
    // The token must be shorter than nBuf, or the unsigned subtraction wraps to a huge size. For
    // "abc" in 32 bytes that is 3 token bytes, the zero byte and 28 filler bytes.
    return strToken + std::string(1, '\0') + Filled(nBuf - strToken.size() - 1);
}

} // namespace

TEST(LoginRequest, UrlBodyAndHeaders)
{
    struct Row
    {
        const char* szName;
        const char* szClientIp;
        std::string strBody;
        std::string strLoggedIp;
    };
    const Row rows[] = {
        {"null ip takes the default", nullptr, R"({"clientIp":"127.0.0.1"})", "127.0.0.1"},
        {"empty ip takes the default", "", R"({"clientIp":"127.0.0.1"})", "127.0.0.1"},
        {"blank ip is kept", " ", R"({"clientIp":" "})", " "},
        {"given ip", "10.1.2.3", R"({"clientIp":"10.1.2.3"})", "10.1.2.3"},
        {"ip is a JSON string, not spliced text", "a\"b", R"({"clientIp":"a\"b"})", "a\"b"},
    };
    ScriptedService svc;
    // Scripted once: the reply serves each row.
    svc.Script("POST", "s1/web/login", 200, R"({"code":0,"token":"t"})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        // Clearing per row makes the count of one request below apply to this row alone.
        svc.ClearRequests();
        ClearLog();
        char buf[g_nBuf];
        EXPECT_EQ(DBLogin(row.szClientIp, "s1", "web", buf, sizeof(buf), true, svc.Client()), 0);
        const auto requests = svc.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, "POST");
        EXPECT_EQ(requests[0].strPath, svc.Path("s1/web/login"));
        EXPECT_EQ(requests[0].strBody, row.strBody);
        EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
        EXPECT_FALSE(requests[0].HasHeader("Token"));
        EXPECT_TRUE(LogContains(6, "登录参数：服务ID:s1 IP:" + row.strLoggedIp));
    }
}

TEST(LoginRequest, CallerTextsGoIntoTheUrlAsPassed)
{
    ScriptedService svc;
    char buf[g_nBuf];

    // "%2" in the client IP must not be filled with anything.
    ClearLog();
    // The result is ignored because no reply is scripted; the log line and the request path are
    // what count. The IP travels in the body, so the path stays the same.
    DBLogin("%2", "s1", "web", buf, sizeof(buf), true, svc.Client());
    EXPECT_TRUE(LogContains(6, "登录参数：服务ID:s1 IP:%2"));
    ASSERT_EQ(svc.Requests().size(), 1u);
    EXPECT_EQ(svc.Requests()[0].strPath, svc.Path("s1/web/login"));

    // Blanks are not trimmed away: the URL keeps them and libcurl refuses it
    // (CURLE_URL_MALFORMAT) before anything is sent.
    svc.ClearRequests();
    // " s1" passes the blank check since it holds more than blanks. The process-wide call returns
    // the transport's 1, while the record gets -1 and the text with libcurl's code 3.
    EXPECT_EQ(DBLogin("", " s1", "web", buf, sizeof(buf), false, nullptr), 1);
    EXPECT_EQ(ErrorRecord(svc.Client()),
              (stErrorRecord{-1, "post curl：" + svc.Base() + " s1/web/login，返回码3"}));
    EXPECT_TRUE(svc.Requests().empty());
}

TEST(LoginChecks, FirstFailingCheckIsReportedAndNothingIsSent)
{
    struct Row
    {
        const char* szName;
        bool bAddress;
        const char* szServiceId;
        const char* szClientType;
        bool bNullBuf;
        int nBufLen;
        stErrorRecord record;
    };
    const stErrorRecord noAddress = {-4, "登录失败，未初始化服务地址!"};
    const stErrorRecord noService = {-2, "登录失败，传入服务id为空!"};
    const stErrorRecord noType = {-2, "登录失败，传入客户端类型为空!"};
    const stErrorRecord smallBuf = {-3, "登录失败，内存地址小于16!"};
    // The rows with several faults prove the order: address, service id, client type, buffer. Each
    // of them mends the fault reported before it and keeps the later ones, so a reordered check
    // would report a different record.
    const Row rows[] = {
        {"no address beats everything", false, " ", "", true, 0, noAddress},
        {"no address with good arguments", false, "s1", "web", false, 16, noAddress},
        {"blank service id before the rest", true, "  ", "", true, 0, noService},
        {"null service id", true, nullptr, "web", false, 16, noService},
        {"blank client type before the buffer", true, "s1", "\t", true, 0, noType},
        {"null client type", true, "s1", nullptr, false, 16, noType},
        {"null buffer", true, "s1", "web", true, 64, smallBuf},
        {"15 bytes", true, "s1", "web", false, 15, smallBuf},
        {"negative size", true, "s1", "web", false, -1, smallBuf},
    };
    RefusedCalls refused(6);
    refused.ExpectAll(rows, [](const Row& row, CHttpInterface* pHttp, char* pBuf) {
        // A null buffer with 64 claimed bytes gets the same "smaller than 16" error as a short
        // one, so the pointer and the size share one check.
        return DBLogin("", row.szServiceId, row.szClientType, row.bNullBuf ? nullptr : pBuf, row.nBufLen,
                       true, pHttp);
    });

    // 16 bytes pass the check.
    refused.Service().Script("POST", "s1/web/login", 200, R"({"code":0,"token":"t"})");
    char buf[16];
    // The token "t" needs two bytes, so only the minimum size is at stake here, not the later
    // token-length check.
    EXPECT_EQ(DBLogin("", "s1", "web", buf, 16, false, nullptr), 0);
}

TEST(LoginChecks, ProcessWidePathPassesTheCodeOn)
{
    // OnInit gives an instance without a service address, which makes the address check fail on
    // both paths.
    CHttpInterface* pHttp = OnInit();
    char buf[g_nBuf];
    EXPECT_EQ(DBLogin("", "s1", "web", buf, sizeof(buf), false, nullptr), -4);
    EXPECT_EQ(DBLogin("", "s1", "web", buf, sizeof(buf), true, pHttp), 1);
    EXPECT_EQ(ErrorRecord(pHttp), (stErrorRecord{-4, "登录失败，未初始化服务地址!"}));
}

TEST(LoginReply, EnvelopeDecidesTheResult)
{
    // nResult is what the process-wide path returns; ExpectedOnPath turns it into the value
    // expected from the caller's own instance.
    struct Row
    {
        const char* szName;
        int nStatus;
        std::string strBody;
        int nResult; // on the process-wide path
        stErrorRecord record;
        std::string strBuf;
        std::pair<int, std::string> logged;
    };
    const std::string untouched = Filled(g_nBuf);
    const std::pair<int, std::string> succeeded = {6, "登录成功"};
    const std::pair<int, std::string> refused = {2, "登录失败"};
    // The decision runs in steps. A body that does not parse gives -101, and JSON that is no
    // object gives -103. A non-empty string token then succeeds whatever the code or HTTP status.
    // Without one, a missing code gives -102, and a code that is not a whole number counts as 0,
    // which returns 1 and leaves the record alone. Thus 1001.0 is 1001 and takes the table's text,
    // while 1001.5 ends as 1. Other codes are returned: 1002 and 1008 keep the service's message,
    // and 2000, unknown to the table, gets the fallback text.
    const Row rows[] = {
        {"token granted", 200, R"({"code":0,"message":"","token":"abc"})", 0, g_seedRecord,
         TokenIn("abc"), succeeded},
        {"token wins over code", 200, R"({"code":1001,"message":"m","token":"tok"})", 0, g_seedRecord,
         TokenIn("tok"), succeeded},
        {"status 500 with a token", 500, R"({"code":0,"token":"abc"})", 0, g_seedRecord,
         TokenIn("abc"), succeeded},
        // A token that is no non-empty string counts as absent: "code" decides.
        {"null token with code 0", 200, R"({"code":0,"token":null})", 1, g_seedRecord, untouched,
         refused},
        {"empty token with code 0", 200, R"({"code":0,"token":""})", 1, g_seedRecord, untouched,
         refused},
        {"object token with code 0", 200, R"({"code":0,"token":{"t":"x"}})", 1, g_seedRecord,
         untouched, refused},
        {"number token with a service code", 200, R"({"code":1007,"message":"m","token":123})", 1007,
         {1007, "票据非法"}, untouched, {2, "错误码：1007，StatusCode: 200，m"}},
        {"null token without code", 200, R"({"token":null})", -102,
         {-102, "登录失败，解析json文件错误！返回没有code字段"}, untouched,
         {2, "错误码：-102，StatusCode: 200，登录失败，解析json文件错误！返回没有code字段"}},
        {"blank token is a token", 200, R"({"code":0,"token":" "})", 0, g_seedRecord, TokenIn(" "),
         succeeded},
        {"token goes in as Latin-1", 200, "{\"token\":\"caf\xC3\xA9\"}", 0, g_seedRecord,
         TokenIn("caf\xE9"), succeeded},
        {"1001 through the table", 200, R"({"code":1001,"message":"bad"})", 1001,
         {1001, "用户或密码有误，登录失败!"}, untouched, {2, "错误码：1001，StatusCode: 200，bad"}},
        {"1003 through the table", 200, R"({"code":1003,"message":"bad"})", 1003,
         {1003, "用户或密码有误，登录失败!"}, untouched, {2, "错误信息转换为：用户或密码有误，登录失败!"}},
        {"whole fractional form", 200, R"({"code":1001.0,"message":"bad"})", 1001,
         {1001, "用户或密码有误，登录失败!"}, untouched, {2, "错误码：1001，StatusCode: 200，bad"}},
        {"1002 keeps the message", 200, R"({"code":1002,"message":"账号已停用"})", 1002,
         {1002, "账号已停用"}, untouched, {2, "错误码：1002，StatusCode: 200，账号已停用"}},
        {"1008 keeps the message", 200, R"({"code":1008,"message":"own 1008"})", 1008,
         {1008, "own 1008"}, untouched, {2, "错误码：1008，StatusCode: 200，own 1008"}},
        {"non-string message is empty", 200, R"({"code":1002,"message":7})", 1002, {1002, ""},
         untouched, {2, "错误码：1002，StatusCode: 200，"}},
        {"unknown code falls back", 200, R"({"code":2000,"message":"x"})", 2000, {2000, "登录失败"},
         untouched, {2, "错误信息转换为：登录失败"}},
        {"code 0 without token", 200, R"({"code":0})", 1, g_seedRecord, untouched, refused},
        {"string code counts as 0", 200, R"({"code":"1001","message":"x"})", 1, g_seedRecord,
         untouched, refused},
        {"fractional code counts as 0", 200, R"({"code":1001.5})", 1, g_seedRecord, untouched,
         refused},
        {"null code is present and 0", 200, R"({"code":null})", 1, g_seedRecord, untouched, refused},
        {"boolean code counts as 0", 200, R"({"code":true})", 1, g_seedRecord, untouched, refused},
        {"neither code nor token", 200, R"({"message":"x","data":1})", -102,
         {-102, "登录失败，解析json文件错误！返回没有code字段"}, untouched,
         {2, "错误码：-102，StatusCode: 200，登录失败，解析json文件错误！返回没有code字段"}},
        {"array", 200, R"([{"token":"abc"}])", -103, {-103, "登录失败，解析json对象错误！"}, untouched,
         {2, "错误码：-103，StatusCode: 200，登录失败，解析json对象错误！"}},
        {"empty body", 200, "", -101, {-101, "登录失败，解析json文件错误！"}, untouched,
         {2, "错误码：-101，StatusCode: 200，登录失败，解析json文件错误！"}},
        {"html page", 502, "<html><body>Bad gateway</body></html>", -101,
         {-101, "登录失败，解析json文件错误！"}, untouched,
         {2, "错误码：-101，StatusCode: 200，登录失败，解析json文件错误！"}},
        {"truncated json", 200, R"({"code":0,"token":"ab)", -101, {-101, "登录失败，解析json文件错误！"},
         untouched, {2, "错误码：-101，StatusCode: 200，登录失败，解析json文件错误！"}},
    };
    ScriptedService svc;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        svc.Script("POST", "s1/web/login", row.nStatus, row.strBody);
        for (bool bOwn : {false, true}) {
            SCOPED_TRACE(bOwn ? "caller's own instance" : "process-wide instance");
            // A known record beforehand lets rows expecting g_seedRecord prove that the call wrote
            // no error.
            SeedErrorRecord(svc.Client());
            ClearLog();
            std::string strBuf = Filled(g_nBuf);
            EXPECT_EQ(DBLogin("", "s1", "web", &strBuf[0], g_nBuf, bOwn, bOwn ? svc.Client() : nullptr),
                      ExpectedOnPath(bOwn, row.nResult));
            EXPECT_EQ(strBuf, row.strBuf);
            EXPECT_EQ(ErrorRecord(svc.Client()), row.record);
            EXPECT_TRUE(LogContains(row.logged.first, row.logged.second)) << row.logged.second;
            // The masked line is expected in every row, even for an empty or unparsable body,
            // because it marks that a reply arrived and not that a token was found.
            EXPECT_TRUE(LogContains(1, "登录返回token: ***"));
        }
    }
}

TEST(LoginReply, TokenMustBeShorterThanTheBuffer)
{
    struct Row
    {
        const char* szName;
        std::string strToken;
        int nBufLen;
        int nResult;
        const char* szError; // null when copied
    };
    // The zero byte needs room, so length must be below nBufLen: 15 fits into 16, but 16 does not.
    // The error prints buffer size, then token length. The Latin-1 row would fail if UTF-8 were
    // counted, since its 16 characters take 17 bytes there.
    const Row rows[] = {
        {"16 bytes into 16", std::string(16, 'k'), 16, -3, "登陆失败，内存地址太小(16<=16)!"},
        {"16 bytes into 17, zero byte is the 17th", std::string(16, 'k'), 17, 0, nullptr},
        {"15 bytes into 16", std::string(15, 'k'), 16, 0, nullptr},
        {"40 bytes into 20", std::string(40, 'k'), 20, -3, "登陆失败，内存地址太小(20<=40)!"},
        // Latin-1 counts one byte per character, not UTF-8's two.
        {"16 Latin-1 characters into 17", std::string(16, 'k').replace(0, 1, "\xE9"), 17, 0, nullptr},
    };
    ScriptedService svc;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        // JSON travels as UTF-8, so byte E9 is sent as C3 A9 and must come back as E9. The tokens
        // hold no quotes or backslashes and can be spliced into the body unescaped.
        const QByteArray baUtf8 = QString::fromLatin1(row.strToken.data(), int(row.strToken.size())).toUtf8();
        svc.Script("POST", "s1/web/login", 200, "{\"token\":\"" + baUtf8.toStdString() + "\"}");
        SeedErrorRecord(svc.Client());
        // Larger than the longest token plus its zero byte (41), so a copy that ignores nBufLen
        // stays inside the string and shows up in the comparison.
        const size_t nSpace = 48;
        std::string strBuf = Filled(nSpace);
        EXPECT_EQ(DBLogin("", "s1", "web", &strBuf[0], row.nBufLen, false, nullptr), row.nResult);
        if (row.szError) {
            EXPECT_EQ(strBuf, Filled(nSpace));
            EXPECT_EQ(ErrorRecord(svc.Client()), (stErrorRecord{-3, row.szError}));
        } else {
            EXPECT_EQ(strBuf, TokenIn(row.strToken, nSpace));
            EXPECT_EQ(ErrorRecord(svc.Client()), g_seedRecord);
        }
    }
}

TEST(LoginLog, ReplyAndTokenStayOutOfTheLog)
{
    ScriptedService svc;
    svc.Script("POST", "s1/web/login", 200, R"({"code":0,"token":"SECRET-TOKEN"})");
    // Drops what setting up the service logged, because the comparison below is exact.
    ClearLog();
    char buf[g_nBuf];
    ASSERT_EQ(DBLogin("", "s1", "web", buf, sizeof(buf), true, svc.Client()), 0);
    // Comparing the full list, rather than searching for the token, makes any added line fail the
    // test, in whatever form it might carry the reply.
    const std::vector<std::pair<int, std::string>> expected = {
        {6, "登录参数：服务ID:s1 IP:127.0.0.1"},
        {1, "登录返回token: ***"},
        {6, "登录成功"},
    };
    EXPECT_EQ(LoggedMessages(), expected);
}

TEST(LoginTransport, UnreachableServiceReturnsTheTransportsOne)
{
    ScriptedService svc;
    const std::string strUrl = svc.Base() + "s1/web/login";
    // With the service stopped the connection fails, and libcurl reports 7
    // (CURLE_COULDNT_CONNECT).
    svc.Stop();
    for (bool bOwn : {false, true}) {
        SCOPED_TRACE(bOwn ? "caller's own instance" : "process-wide instance");
        SeedErrorRecord(svc.Client());
        ClearLog();
        std::string strBuf = Filled(g_nBuf);
        // Both paths give 1 here, so ExpectedOnPath is not needed: the process-wide path passes on
        // the transport's own 1, not the -1 kept in the record.
        EXPECT_EQ(DBLogin("", "s1", "web", &strBuf[0], g_nBuf, bOwn, svc.Client()), 1);
        EXPECT_EQ(strBuf, Filled(g_nBuf));
        EXPECT_EQ(ErrorRecord(svc.Client()), (stErrorRecord{-1, "post curl：" + strUrl + "，返回码7"}));
        // No reply arrived, so the line that follows a reply must be absent.
        EXPECT_EQ(LogCount("登录返回token: ***"), 0);
    }
}
