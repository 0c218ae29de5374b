// The blocking Qt request: what goes out, what a finished reply fills in, and
// the two ways it returns false (empty address, time-out).
#include "lasterror.h"
#include "netaccess.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <QJsonObject>

#include <gtest/gtest.h>

#include <algorithm>

using namespace vesktest;

namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// Decodes the text as UTF-8, so Chinese characters in a std::string survive the step to QString.
QString Q(const std::string& strText)
{
    return QString::fromStdString(strText);
}

std::string ErrorText()
{
    return LastError::m_strerror.toStdString();
}

// A record that no failed call may touch.
void SetSentinelError()
{
    // The code 77 and the text differ from what the failures here record (-2, -4 and -5), so a
    // later look at LastError tells whether the call in between wrote to it.
    LastError::SetErrorInfo(QStringLiteral("sentinel"), 77, QString(), 200);
}

// Expects the values of a freshly built record, so callers must pass a reply that no finished
// request has filled. The status -1 sets it apart from a finished reply without any HTTP status,
// which has 0, and the error 499 from a success, which has 0.
void ExpectUntouched(const stNAMReply& reply)
{
    EXPECT_EQ(reply.nError, 499);
    EXPECT_TRUE(reply.strError.isEmpty());
    EXPECT_EQ(reply.nStatusCode, -1);
    EXPECT_TRUE(reply.baData.isEmpty());
    EXPECT_FALSE(reply.varContentLength.isValid());
    EXPECT_FALSE(reply.IsOK());
}

} // namespace

// Each row sends one request and compares what the server recorded with the row. The bodies show
// that HEAD and GET drop the caller's bytes, while POST and PUT pass them on unchanged.
TEST(NetAccessRequest, SendsMethodContentTypeTokenAndBody)
{
    struct Row
    {
        const char* szName;
        NetAccessMode eMode;
        const char* szMethod;
        const char* szToken;
        const char* szBody;
        const char* szSentBody; // what must arrive
    };
    const Row rows[] = {
        {"head", NAM_HEAD, "HEAD", "", "ignored", ""},
        {"get with token", NAM_GET, "GET", "tok-1", "ignored", ""},
        {"post", NAM_POST, "POST", "", "{\"a\":1}", "{\"a\":1}"},
        {"put with token", NAM_PUT, "PUT", "tok 2", "payload", "payload"},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        // A new server for each row keeps the count at one and makes requests[0] the request of
        // this row.
        TestHttpServer server;
        // The route is registered as "/f" although the address ends in "f?x=1": the query plays no
        // part in finding the reply, but the recorded path must still contain it.
        server.Reply(row.szMethod, "/f", 200, "ok", "application/octet-stream");
        stNAMReply reply;
        ASSERT_TRUE(NetAccess::Access(reply, row.eMode, Q(server.BaseUrl() + "f?x=1"),
                                      QByteArray(row.szBody), QString::fromUtf8(row.szToken), 5000));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, row.szMethod);
        EXPECT_EQ(requests[0].strPath, "/f?x=1");
        // The content type is expected for all four modes, also for HEAD and GET, which send no
        // body.
        EXPECT_EQ(requests[0].Header("Content-Type"), "application/json;charset=utf-8");
        // An empty token must leave the header out altogether, not send it with an empty value.
        // The value alone could not show this, as it is compared with "" in those rows.
        EXPECT_EQ(requests[0].HasHeader("Token"), *row.szToken != '\0');
        EXPECT_EQ(requests[0].Header("Token"), row.szToken);
        EXPECT_EQ(requests[0].strBody, row.szSentBody);
        EXPECT_TRUE(reply.IsOK());
        // The server has "ok" registered for HEAD as well, but a reply to HEAD carries no body, so
        // the data stays empty.
        EXPECT_EQ(reply.baData, row.eMode == NAM_HEAD ? QByteArray() : QByteArray("ok"));
    }
}

TEST(NetAccessRequest, TokenIsSentExactlyAsGiven)
{
    // The raw server hands back header lines as text, so blanks at both ends of the value can be
    // compared. One blank follows the colon and the token " a b " brings its own, which gives two
    // blanks before the a and one after the b.
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    stNAMReply reply;
    ASSERT_TRUE(NetAccess::Access(reply, NAM_GET, Q(server.BaseUrl()), QByteArray(),
                                  QStringLiteral(" a b "), 5000));
    const auto lines = server.HeaderLines(0);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Token:  a b "), lines.end())
        << ::testing::PrintToString(lines);
}

// A line break in a header value would end the header and start another one, as "X-Injected: 1" in
// the first row would. Access returns false for CR, LF or both, and sends nothing.
TEST(NetAccessRequest, TokenWithLineBreakIsNotSent)
{
    struct Row
    {
        const char* szName;
        const char* szToken;
        // The blank address in the last row would be an error of its own with code -4. The row
        // still expects -2, which fixes the order of the two checks: token first, then address.
        const char* szUrl; // empty: the live server
    };
    const Row rows[] = {
        {"CR LF", "abc\r\nX-Injected: 1", ""},
        {"LF only", "abc\nX-Injected: 1", ""},
        {"CR only", "abc\rX", ""},
        {"checked before the address", "a\nb", "   "},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        TestHttpServer server;
        SetSentinelError();
        // Cleared after the sentinel is set, so that the comparison below covers only what Access
        // itself logs.
        ClearLog();
        stNAMReply reply;
        const std::string strUrl = *row.szUrl ? row.szUrl : server.BaseUrl();
        EXPECT_FALSE(NetAccess::Access(reply, NAM_GET, Q(strUrl), QByteArray(),
                                       QString::fromUtf8(row.szToken), 2000));
        EXPECT_EQ(server.RequestCount(), 0u);
        ExpectUntouched(reply);
        EXPECT_EQ(LastError::m_nerror, -2);
        EXPECT_EQ(ErrorText(), "传入token含有回车或换行!");
        // The error is the only entry. The level-1 line with the service address is absent, so the
        // token has to be checked before that line is written.
        const Messages expected = {{2, "错误码：-2，StatusCode: 200，传入token含有回车或换行!"}};
        EXPECT_EQ(LoggedMessages(), expected);
    }
}

// A mode that Access does not know makes it return false without contacting the server. The reply
// keeps its initial values, so a caller cannot mistake it for a finished request.
TEST(NetAccessRequest, UnknownModeSendsNothing)
{
    TestHttpServer server;
    stNAMReply reply;
    EXPECT_FALSE(NetAccess::Access(reply, static_cast<NetAccessMode>(4), Q(server.BaseUrl()),
                                   QByteArray("x"), QString(), 2000));
    EXPECT_EQ(server.RequestCount(), 0u);
    ExpectUntouched(reply);
}

// Both calls share one server and one reply, so the requests add up: index 0 is the empty object,
// index 1 the filled one. The log is cleared before each call.
TEST(NetAccessRequest, JsonBodyEmptyObjectSendsZeroBytesAndLogsNothingBefore)
{
    OnInit();
    TestHttpServer server;
    server.Reply("POST", "/j", 200, "done", "application/octet-stream");
    const QString strUrl = Q(server.BaseUrl() + "j");

    ClearLog();
    stNAMReply reply;
    // An empty object is sent as no bytes at all, not as "{}", and Content-Length is 0. The
    // parameter line is missing from the log in this case, leaving just the address.
    ASSERT_TRUE(NetAccess::Access(reply, NAM_POST, strUrl, QJsonObject(), QString(), 5000));
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].strBody, "");
    EXPECT_EQ(server.Requests()[0].Header("Content-Length"), "0");
    EXPECT_EQ(LoggedMessages(), (Messages{{1, "服务地址：" + server.BaseUrl() + "j"}}));

    ClearLog();
    QJsonObject object;
    object.insert(QStringLiteral("k"), QStringLiteral("值"));
    object.insert(QStringLiteral("n"), 2);
    ASSERT_TRUE(NetAccess::Access(reply, NAM_POST, strUrl, object, QString(), 5000));
    ASSERT_EQ(server.RequestCount(), 2u);
    // The object is written as compact JSON with its keys in sorted order and the Chinese value as
    // plain UTF-8, not as an escape. The same text appears in the log, ahead of the address line.
    EXPECT_EQ(server.Requests()[1].strBody, "{\"k\":\"值\",\"n\":2}");
    const Messages expected = {{1, "BlockAccess参数: {\"k\":\"值\",\"n\":2}"},
                               {1, "服务地址：" + server.BaseUrl() + "j"}};
    EXPECT_EQ(LoggedMessages(), expected);
}

// Access returns true as soon as a reply has finished, whatever its HTTP status, so callers have
// to look at IsOK() as well. IsOK() accepts 200 but not 201 or 204, although nError is 0 for all
// three.
TEST(NetAccessReply, FinishedRepliesFillTheRecord)
{
    struct Row
    {
        const char* szName;
        NetAccessMode eMode;
        int nStatus;
        const char* szBody;
        // Qt's network error code: 203 is ContentNotFoundError and 401 is InternalServerError.
        int nError;
        bool bOk;
        const char* szData;
    };
    const Row rows[] = {
        {"200", NAM_GET, 200, "content", 0, true, "content"},
        {"404 keeps body", NAM_GET, 404, "missing page", 203, false, "missing page"},
        {"500", NAM_POST, 500, "boom", 401, false, "boom"},
        {"204 is not OK", NAM_GET, 204, "", 0, false, ""},
        {"201 is not OK", NAM_POST, 201, "made", 0, false, "made"},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        TestHttpServer server;
        server.Reply(row.eMode == NAM_GET ? "GET" : "POST", "/r", row.nStatus, row.szBody,
                     "application/octet-stream");
        // An HTTP error belongs to the reply and not to LastError, so the sentinel has to survive
        // even the 404 and 500 rows.
        SetSentinelError();
        ClearLog();
        stNAMReply reply;
        ASSERT_TRUE(NetAccess::Access(reply, row.eMode, Q(server.BaseUrl() + "r"), QByteArray("b"),
                                      QString(), 5000));
        EXPECT_EQ(reply.nError, row.nError);
        EXPECT_EQ(reply.nStatusCode, row.nStatus);
        EXPECT_EQ(reply.IsOK(), row.bOk);
        EXPECT_EQ(reply.baData, QByteArray(row.szData));
        if (row.nError != 0) {
            EXPECT_FALSE(reply.strError.isEmpty()); // Qt's own wording
        }
        EXPECT_EQ(ErrorText(), "sentinel");
        // The body "b" does not show up in the log: with a byte array a finished request logs its
        // address alone, whereas a filled JSON object is logged too.
        EXPECT_EQ(LoggedMessages(), (Messages{{1, "服务地址：" + server.BaseUrl() + "r"}}));
    }
}

TEST(NetAccessReply, HeadReportsContentLengthOrItsAbsence)
{
    {
        TestHttpServer server;
        // The 15 bytes are never delivered for HEAD. They only make the server announce a length
        // of 15, which is how a caller learns the size of a file without loading it.
        server.Reply("HEAD", "/file", 200, std::string(15, 'x'), "application/octet-stream");
        stNAMReply reply;
        ASSERT_TRUE(NetAccess::Access(reply, NAM_HEAD, Q(server.BaseUrl() + "file"), QByteArray(),
                                      QString(), 5000));
        EXPECT_TRUE(reply.IsOK());
        EXPECT_TRUE(reply.baData.isEmpty());
        ASSERT_TRUE(reply.varContentLength.isValid());
        EXPECT_EQ(reply.varContentLength.toLongLong(), 15);
    }
    {
        // Without a Content-Length header the variant stays invalid, which lets a caller tell an
        // unknown size from a size of 0.
        RawHttpServer server("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
        stNAMReply reply;
        ASSERT_TRUE(NetAccess::Access(reply, NAM_HEAD, Q(server.BaseUrl() + "file"), QByteArray(),
                                      QString(), 5000));
        EXPECT_TRUE(reply.IsOK());
        EXPECT_FALSE(reply.varContentLength.isValid());
    }
}

TEST(NetAccessReply, RedirectIsNotFollowed)
{
    TestHttpServer server;
    // The handler builds the Location from the server's own address, hence the capture by
    // reference; the server outlives the request.
    server.On("GET", "/old", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 301;
        res.set_header("Location", server.BaseUrl() + "new");
    });
    // The target exists and would answer 200, so a followed redirect would show in the status and
    // as a second request.
    server.Reply("GET", "/new", 200, "moved here", "application/octet-stream");
    stNAMReply reply;
    ASSERT_TRUE(NetAccess::Access(reply, NAM_GET, Q(server.BaseUrl() + "old"), QByteArray(),
                                  QString(), 5000));
    EXPECT_EQ(reply.nStatusCode, 301);
    EXPECT_FALSE(reply.IsOK());
    EXPECT_EQ(server.RequestCount(), 1u);
}

// A refused connection still counts as a finished reply: Access returns true and the failure is
// found in nError. No HTTP answer came, so the status is 0, and LastError keeps the sentinel.
TEST(NetAccessReply, RefusedConnectionFinishesWithoutStatus)
{
    OnInit();
    SetSentinelError();
    stNAMReply reply;
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    ASSERT_TRUE(NetAccess::Access(reply, NAM_GET, Q(strUrl), QByteArray(), QString(), 5000));
    EXPECT_EQ(reply.nError, 1); // ConnectionRefusedError
    EXPECT_EQ(reply.nStatusCode, 0);
    EXPECT_FALSE(reply.IsOK());
    EXPECT_EQ(LastError::m_nerror, 77);
    EXPECT_EQ(ErrorText(), "sentinel");
}

TEST(NetAccessFailure, BlankAddressIsRefusedBeforeAnything)
{
    OnInit();
    // An address made of blanks, tabs or line feeds counts as empty. The token "tok" is valid, so
    // the call gets past the token check and fails on the address.
    for (const char* szUrl : {"", "   ", " \t\n"}) {
        SCOPED_TRACE(std::string("url '") + szUrl + "'");
        ClearLog();
        stNAMReply reply;
        EXPECT_FALSE(NetAccess::Access(reply, NAM_GET, QString::fromUtf8(szUrl), QByteArray(),
                                       QStringLiteral("tok"), 1000));
        ExpectUntouched(reply);
        EXPECT_EQ(LastError::m_nerror, -4);
        EXPECT_EQ(ErrorText(), "传入服务地址为空!");
        EXPECT_EQ(LoggedMessages(), (Messages{{2, "错误码：-4，StatusCode: 200，传入服务地址为空!"}}));
    }
}

TEST(NetAccessFailure, TimeOutLeavesRecordAndRecordsTwice)
{
    OnInit();
    // The delay of 10000 is far above the time-out of 300 passed below, so the reply cannot arrive
    // in time.
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 10000);
    const std::string strUrl = server.BaseUrl() + "slow";
    ClearLog();
    stNAMReply reply;
    // Unlike a refused connection, a time-out returns false and leaves the reply as it was built.
    EXPECT_FALSE(NetAccess::Access(reply, NAM_POST, Q(strUrl), QByteArray("body text"), QString(), 300));
    ExpectUntouched(reply);
    EXPECT_EQ(LastError::m_nerror, -5);
    EXPECT_EQ(ErrorText(), "连接超时!");
    const std::string strRecord = "错误码：-5，StatusCode: 200，连接超时!";
    // The order matters: the address line comes before the request, then the error record, then
    // address and body at level 6, and last the same error record again. The body is logged here
    // although a finished request with a byte array does not log it.
    const Messages expected = {{1, "服务地址：" + strUrl},
                               {2, strRecord},
                               {6, "BlockAccess地址: " + strUrl},
                               {6, "BlockAccess参数: body text"},
                               {2, strRecord}};
    EXPECT_EQ(LoggedMessages(), expected);
}

TEST(NetAccessFailure, NoTimeOutWaitsForTheReply)
{
    // Zero and negative values both switch the time-out off. The reply is held back for 600, so a
    // 0 taken as "give up at once" would fail here.
    for (int nTimeOut : {0, -1}) {
        SCOPED_TRACE(nTimeOut);
        RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate", 600);
        stNAMReply reply;
        ASSERT_TRUE(NetAccess::Access(reply, NAM_GET, Q(server.BaseUrl()), QByteArray(), QString(),
                                      nTimeOut));
        EXPECT_TRUE(reply.IsOK());
        EXPECT_EQ(reply.baData, QByteArray("late"));
    }
}

TEST(NetAccessSilent, WorksWithoutLogLibrary)
{
    // No client was created, so no log library is bound.
    TestHttpServer server;
    // OnInit() is left out on purpose in this test: the request has to work, and the record of log
    // calls has to stay empty.
    server.Reply("GET", "/s", 200, "quiet", "application/octet-stream");
    stNAMReply reply;
    ASSERT_TRUE(NetAccess::Access(reply, NAM_GET, Q(server.BaseUrl() + "s"), QJsonObject(),
                                  QString(), 5000));
    EXPECT_EQ(reply.baData, QByteArray("quiet"));
    EXPECT_TRUE(RecordedLog().empty());
}
