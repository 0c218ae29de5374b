// The service client's transport: what GetHttp and PostHttp send, what they
// hand back, and how they fail, on the curl road and on the Qt road.
#include "chttpinterface.h"
#include "envelope.h"
#include "errorrecord.h"
#include "hostilepeer.h"
#include "loopbackpeer.h"
#include "lasterror.h"
#include "replyjudge.h"
#include "servicetransport.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesktest;

namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// Takes the text as UTF-8, so the Chinese characters in expected texts and URLs survive the way
// there and back through toStdString.
QString Q(const std::string& strText)
{
    return QString::fromStdString(strText);
}

// Sends through GetHttp (no body) or PostHttp.
int Send(CHttpInterface& client, bool bPost, const std::string& strUrl, const QString& strToken,
         QByteArray& baReply, int nTimeOut, const QByteArray& baBody = QByteArray("{\"q\":1}"))
{
    // A GET drops baBody. The default body {"q":1} is 7 bytes long, and the Content-Length line
    // that the header test expects rests on that.
    return bPost ? client.PostHttp(baBody, Q(strUrl), strToken, baReply, nTimeOut)
                 : client.GetHttp(Q(strUrl), strToken, baReply, nTimeOut);
}

// The same through the seam, on the road a test chooses.
int Send(CServiceTransport& transport, bool bPost, const std::string& strUrl, const QString& strToken,
         QByteArray& baReply, int nTimeOut, const QByteArray& baBody = QByteArray("{\"q\":1}"))
{
    // Calls Post without an envelope reader, so tests going through here see the plain transport;
    // the tests of reading aside call Post themselves.
    return bPost ? transport.Post(baBody, Q(strUrl), strToken, baReply, nTimeOut)
                 : transport.Get(Q(strUrl), strToken, baReply, nTimeOut);
}

// Reads a record back the way DBGetLastErrorEx reads a client's: the code, or
// 0 when the text does not fit.
int ReadRecord(const CErrorRecord& record, char* pBuf, int nBufLen)
{
    // Starts at 0 so that a text too long for the buffer cannot be mistaken for a recorded code.
    // Callers therefore need a buffer that holds the whole text, or their check of the code fails.
    int nCode = 0;
    record.CopyOut(pBuf, nBufLen, &nCode, Fit::Shorter);
    return nCode;
}

// Content-Length must stay the length of the body "ok"; a larger number would leave the client
// waiting for bytes that do not come.
const char* const g_szOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

} // namespace

// Compares the header lines as a whole vector, so order, letter case and blanks after the colon
// count, and an extra header fails the test as surely as a missing one.
TEST(CurlTransport, SendsExactHeaderLinesAndBody)
{
    struct Row
    {
        const char* szName;
        bool bPost;
        const char* szToken;
        // Host is left out because it carries the server's port, which differs from run to run; it
        // is checked apart.
        std::vector<std::string> lines; // without Host
    };
    // An empty token must yield no Token line, while blanks around a token must reach the wire
    // untouched: " a b " becomes "Token: a b ".
    const Row rows[] = {
        {"get, no token", false, "", {"Accept: */*", "content-type:application/json; charset=utf-8"}},
        {"get, token", false, "abc.def",
         {"Accept: */*", "content-type:application/json; charset=utf-8", "Token:abc.def"}},
        {"get, token with blanks", false, " a b ",
         {"Accept: */*", "content-type:application/json; charset=utf-8", "Token: a b "}},
        {"post, token", true, "t1",
         {"Accept: */*", "content-type:application/json; charset=utf-8", "Token:t1",
          "Content-Length: 7"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        // A fresh server for each row keeps index 0 below pointing at this row's request.
        RawHttpServer server(g_szOkReply);
        CHttpInterface client;
        QByteArray baReply;
        ASSERT_EQ(Send(client, row.bPost, server.BaseUrl() + "svc/op?x=1", QString::fromUtf8(row.szToken),
                       baReply, 5000),
                  0);
        // Must stop the test on failure, since the next line reads the first request.
        ASSERT_EQ(server.Requests().size(), 1u);
        const std::string strRequest = server.Requests()[0];
        const std::string strLine = std::string(row.bPost ? "POST" : "GET") + " /svc/op?x=1 HTTP/1.1\r\n";
        EXPECT_EQ(strRequest.substr(0, strLine.size()), strLine);
        std::vector<std::string> lines = server.HeaderLines(0);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "Host: 127.0.0.1:" + std::to_string(server.Port()));
        // With Host gone, what remains can be compared with the row's list directly.
        lines.erase(lines.begin());
        EXPECT_EQ(lines, row.lines);
        // The headers end at the first empty line; the 4 skips its two line breaks, leaving just
        // the body, which for a GET must be empty.
        const std::string strBody = strRequest.substr(strRequest.find("\r\n\r\n") + 4);
        EXPECT_EQ(strBody, row.bPost ? "{\"q\":1}" : "");
        EXPECT_EQ(baReply, QByteArray("ok"));
    }
}

TEST(CurlTransport, AnyStatusIsSuccessAndBodyEndsAtZeroByte)
{
    struct Row
    {
        const char* szName;
        bool bPost;
        int nStatus;
        std::string strBody;
        std::string strReply;
    };
    // Bodies of many pieces: every byte kept in order, and a zero byte that
    // arrives late still ends the body there.
    std::string strLong(3 * 1024 * 1024 + 7, '\0');
    // Steps of 7 through 26 letters give a, h, o, v, c and so on, without a zero byte. That alone
    // repeats after 26 bytes and could hide a lost piece, so i / 4093 shifts the pattern by one
    // letter at each 4093 bytes: position 4093 holds 'a', where the unshifted pattern would hold
    // 'z'.
    for (size_t i = 0; i < strLong.size(); ++i)
        strLong[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
    std::string strLateZero = strLong;
    // The zero byte sits at position 1048579, so exactly the 1048579 bytes before it are expected
    // back, although some two mebibytes follow.
    strLateZero[1024 * 1024 + 3] = '\0';
    // Bodies with a zero byte are built with an explicit length; from a bare literal, std::string
    // would stop at the zero and the case would test nothing.
    const Row rows[] = {
        {"get 200", false, 200, "[1,2]", "[1,2]"},
        {"get 404 with body", false, 404, "no such page", "no such page"},
        {"post 500 with body", true, 500, "{\"code\":9}", "{\"code\":9}"},
        {"get empty body", false, 200, "", ""},
        {"post empty body", true, 200, "", ""},
        {"zero byte cuts the body", false, 200, std::string("ab\0cd", 5), "ab"},
        {"zero byte first", true, 200, std::string("\0{}", 3), ""},
        {"long body", true, 200, strLong, strLong},
        {"zero byte after a mebibyte", false, 200, strLateZero, strLong.substr(0, 1024 * 1024 + 3)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        TestHttpServer server;
        server.Reply(row.bPost ? "POST" : "GET", "/q", row.nStatus, row.strBody, "application/octet-stream");
        CHttpInterface client;
        // Old contents must be replaced by a finished transfer, even when the new body is empty.
        QByteArray baReply("previous contents");
        // On the curl road 0 means that the transfer was completed; a 404 or 500 shows neither in
        // the result nor in the last error.
        EXPECT_EQ(Send(client, row.bPost, server.BaseUrl() + "q", QString(), baReply, 5000), 0);
        EXPECT_EQ(baReply.toStdString(), row.strReply);
        // Needed beside the comparison above, because a null and an empty QByteArray both turn
        // into an empty std::string.
        EXPECT_FALSE(baReply.isNull());
        EXPECT_EQ(client.GetLastError(), QString());
    }
}

TEST(CurlTransport, FailedTransferRecordsShortErrorAndKeepsReply)
{
    OnInit();
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/svc";
    for (bool bPost : {false, true}) {
        SCOPED_TRACE(bPost ? "post" : "get");
        CHttpInterface client;
        // Cleared in each pass, or the GET's message would still stand in the log when the POST's
        // is compared.
        ClearLog();
        QByteArray baReply("kept");
        EXPECT_EQ(Send(client, bPost, strUrl, QStringLiteral("tok"), baReply, 5000), 1);
        EXPECT_EQ(baReply, QByteArray("kept"));
        // The 7 is libcurl's code for a connection that could not be made. The text carries the
        // method in lower case and the full URL.
        const std::string strText = std::string(bPost ? "post" : "get") + " curl：" + strUrl + "，返回码7";
        char buf[256] = {};
        // The caller of the transfer got 1, yet the record read back here holds -1; the two
        // numbers are separate and both are relied on.
        EXPECT_EQ(DBGetLastErrorEx(buf, sizeof(buf), true, &client), -1);
        EXPECT_EQ(std::string(buf), strText);
        // The whole log is compared, so a failure reported twice would fail here too.
        EXPECT_EQ(LoggedMessages(), (Messages{{2, strText}}));
    }
}

TEST(CurlTransport, UrlPlaceholderIsNotSubstitutedTwice)
{
    CHttpInterface client;
    QByteArray baReply;
    // QString::arg replaces the lowest marker left in the text. Were the URL put in first and the
    // code by a second arg, the code would land on the URL's own %1 and the marker meant for it
    // would remain.
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/%1%2";
    EXPECT_EQ(client.GetHttp(Q(strUrl), QString(), baReply, 5000), 1);
    EXPECT_EQ(client.GetLastError().toStdString(), "get curl：" + strUrl + "，返回码7");
}

TEST(CurlTransport, TokenWithLineBreakIsNotSent)
{
    OnInit();
    // A line break would end the Token line and make the rest a header of its own. A lone line
    // feed and a carriage return at the very end are refused like the full pair.
    for (const char* szToken : {"abc\r\nX-Injected: 1", "abc\nX-Injected: 1", "abc\r"}) {
        for (bool bPost : {false, true}) {
            SCOPED_TRACE(std::string(bPost ? "post " : "get ") + ::testing::PrintToString(szToken));
            TestHttpServer server;
            CHttpInterface client;
            ClearLog();
            QByteArray baReply("kept");
            const std::string strUrl = server.BaseUrl() + "svc";
            EXPECT_EQ(Send(client, bPost, strUrl, QString::fromUtf8(szToken), baReply, 5000), 1);
            // Proves that the refusal comes before anything is sent; a result of 1 alone would
            // also fit a transfer that failed on the way.
            EXPECT_EQ(server.RequestCount(), 0u);
            EXPECT_EQ(baReply, QByteArray("kept"));
            // No return code follows here, unlike after a failed transfer, since libcurl had no
            // part in the refusal.
            const std::string strText = std::string(bPost ? "post" : "get") + " curl：" + strUrl
                + "，token含有回车或换行";
            EXPECT_EQ(client.GetLastError().toStdString(), strText);
            EXPECT_EQ(LoggedMessages(), (Messages{{2, strText}}));
        }
    }
}

// From 1000 ms on the limit is whole seconds; below that it is the
// milliseconds themselves, not libcurl's "no limit" of 0 seconds.
TEST(CurlTransport, TimeOutIsWholeSecondsOrMillisecondsBelowOne)
{
    struct Row
    {
        const char* szName;
        int nTimeOut;
        int nServerDelayMs;
        bool bPost;
        int nResult; // 0 the reply arrived, 1 the limit struck (curl 28)
    };
    const Row rows[] = {
        {"1000 ms ends a stalled GET after one second", 1000, 20000, false, 1},
        {"500 ms ends a stalled POST", 500, 20000, true, 1},
        {"1 ms is a limit too", 1, 20000, false, 1},
        {"1999 ms is truncated to one second", 1999, 1500, false, 1},
        {"999 ms waits for a reply within it", 999, 100, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        RawHttpServer server(g_szOkReply, row.nServerDelayMs);
        CHttpInterface client;
        QByteArray baReply("kept");
        const auto tStart = std::chrono::steady_clock::now();
        EXPECT_EQ(Send(client, row.bPost, server.BaseUrl(), QString(), baReply, row.nTimeOut), row.nResult);
        const auto nElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - tStart).count();
        EXPECT_LT(nElapsed, 8000) << "the limit must strike long before the server answers";
        if (row.nResult == 0) {
            EXPECT_EQ(baReply, QByteArray("ok"));
            continue;
        }
        EXPECT_EQ(client.GetLastError().toStdString(),
                  std::string(row.bPost ? "post" : "get") + " curl：" + server.BaseUrl() + "，返回码28");
        EXPECT_EQ(baReply, QByteArray("kept"));
    }
}

#if defined(__linux__)
namespace {

// The client's end of an established connection to nPeerPort as the kernel
// lists it in /proc/net/tcp: its timer (0 none, 1 retransmission, 2
// keep-alive), the seconds left on it, and the socket's inode.
struct stClientSocket
{
    int nTimer = 0;
    double dSecondsLeft = 0;
    unsigned long nInode = 0;
};

bool FindClientSocket(int nPeerPort, stClientSocket& found)
{
    std::ifstream table("/proc/net/tcp");
    std::string strLine;
    std::getline(table, strLine); // the column names
    while (std::getline(table, strLine)) {
        unsigned int nRemotePort = 0;
        unsigned int nState = 0;
        unsigned int nTimer = 0;
        unsigned long nTicks = 0;
        unsigned long nInode = 0;
        if (std::sscanf(strLine.c_str(), " %*u: %*x:%*x %*x:%x %x %*x:%*x %x:%lx %*x %*u %*u %lu", &nRemotePort,
                        &nState, &nTimer, &nTicks, &nInode) != 5)
            continue;
        // 1: established; the peer's own end has the port as its local one.
        if (static_cast<int>(nRemotePort) != nPeerPort || nState != 1)
            continue;
        found.nTimer = static_cast<int>(nTimer);
        found.dSecondsLeft = static_cast<double>(nTicks) / static_cast<double>(sysconf(_SC_CLK_TCK));
        found.nInode = nInode;
        return true;
    }
    return false;
}

// This process's descriptor of the socket with that inode, or -1.
int DescriptorOfInode(unsigned long nInode)
{
    const std::string strLink = "socket:[" + std::to_string(nInode) + "]";
    for (const QFileInfo& info : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::AllEntries | QDir::System)) {
        char szTarget[64] = {};
        const ssize_t n = readlink(info.filePath().toLocal8Bit().constData(), szTarget, sizeof(szTarget) - 1);
        if (n > 0 && strLink == std::string(szTarget, static_cast<size_t>(n)))
            return info.fileName().toInt();
    }
    return -1;
}

int SocketOption(int nSocket, int nLevel, int nOption)
{
    int nValue = -1;
    socklen_t nLength = sizeof(nValue);
    getsockopt(nSocket, nLevel, nOption, &nValue, &nLength);
    return nValue;
}

} // namespace

// Without a limit the call would wait for good on a peer that has gone; the
// kernel probes the link instead. A peer that holds its reply shows the
// client's socket with the keep-alive timer, due about 60 s after the last
// exchange, and the call still ends with the reply when it comes.
TEST(CurlTransport, WaitWithoutLimitKeepsTheLinkProbed)
{
    std::atomic<bool> bRelease{false};
    LoopbackPeer peer(4, [&](int nClient) {
        std::string strRequest;
        std::atomic<bool> bNever{false};
        if (!ReadHttpRequest(nClient, bNever, LoopbackPeer::sm_nPollMs, true, strRequest))
            return;
        while (!bRelease && !peer.Stopping())
            std::this_thread::sleep_for(std::chrono::milliseconds(LoopbackPeer::sm_nPollMs));
        peer.Send(nClient, g_szOkReply);
    });
    for (bool bPost : {false, true}) {
        SCOPED_TRACE(bPost ? "POST" : "GET");
        bRelease = false;
        CErrorRecord record;
        QByteArray baReply;
        int nResult = -1;
        std::thread call([&] {
            CServiceTransport transport(ServiceRoad::Curl, record);
            nResult = Send(transport, bPost, "http://127.0.0.1:" + std::to_string(peer.Port()) + "/", QString(),
                           baReply, 0);
        });
        // Until the request is in and acknowledged, another timer may run.
        stClientSocket client;
        for (int i = 0; i < 500; ++i) {
            if (FindClientSocket(peer.Port(), client) && client.nTimer == 2)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(client.nTimer, 2) << "the client's socket runs no keep-alive timer";
        EXPECT_GT(client.dSecondsLeft, 30.0);
        EXPECT_LE(client.dSecondsLeft, 60.0);
        // The probes' settings, read from the socket itself: the call's
        // socket lives in this process.
        const int nSocket = DescriptorOfInode(client.nInode);
        EXPECT_GE(nSocket, 0) << "no descriptor of the call's socket";
        EXPECT_EQ(SocketOption(nSocket, SOL_SOCKET, SO_KEEPALIVE), 1);
        EXPECT_EQ(SocketOption(nSocket, IPPROTO_TCP, TCP_KEEPIDLE), 60);
        EXPECT_EQ(SocketOption(nSocket, IPPROTO_TCP, TCP_KEEPINTVL), 10);
        EXPECT_EQ(SocketOption(nSocket, IPPROTO_TCP, TCP_KEEPCNT), 6) << "60 s + 6 x 10 s: a dead peer ends the call "
                                                                          "within two minutes";
        bRelease = true;
        call.join();
        EXPECT_EQ(nResult, 0);
        EXPECT_EQ(baReply, QByteArray("ok"));
    }
}
#endif

// The exported setting reaches the service operations: a peer that answers
// the address probe but holds the query back is left after 300 ms.
TEST(CurlTransport, SubSecondTimeOutLimitsAServiceOperation)
{
    HostilePeer peer({{HostilePeer::Response(200, "[]"), 1, 20000}}, "[]");
    CHttpInterface* pHttp = DBInitex(peer.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    ASSERT_EQ(SetHttpTimeOut(300, true, pHttp), 1);
    char buf[64];
    const auto tStart = std::chrono::steady_clock::now();
    // This call names no client, but its failure is looked up on pHttp below: the limit set
    // through the handle must hold for calls made without one.
    EXPECT_EQ(DBGetChannelList("s1", buf, sizeof(buf), false, nullptr), 1);
    const auto nElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - tStart).count();
    EXPECT_LT(nElapsed, 8000) << "the limit must strike long before the peer answers";
    EXPECT_EQ(pHttp->GetLastError().toStdString(),
              "get curl：" + peer.BaseUrl() + "s1/getchannels，返回码28");
    // Comes last because the error text above is still read from pHttp.
    DoRelease(true, pHttp);
}

// ---- Large replies read while they arrive ----------------------------------------

namespace {

// An envelope of about nSize bytes: rows of records between a head and a tail.
std::string RowsEnvelope(size_t nSize, const std::string& strHead = "{\"code\":0,\"message\":\"\",\"rows\":[",
                         const std::string& strTail = "]}")
{
    // Rows are added until head, rows and tail reach nSize, so the result is at least that long
    // and overshoots by less than one row; callers must take the length from the string. Row 3,
    // for instance, reads {"id":3,"name":"用户3","score":3.5,"active":false}. The names put
    // multi-byte characters into each row.
    std::string str = strHead;
    for (unsigned n = 1; str.size() + strTail.size() < nSize; ++n) {
        str += n == 1 ? "" : ",";
        str += "{\"id\":" + std::to_string(n) + ",\"name\":\"用户" + std::to_string(n) + "\",\"score\":"
            + std::to_string(n % 100) + ".5,\"active\":" + (n % 3 ? "true" : "false") + "}";
    }
    return str + strTail;
}

// Posts through the curl road with an envelope reader, as an operation does,
// and checks reply and envelope against the body read at once by Qt.
void ExpectReadAsAtOnce(const std::string& strUrl, const std::string& strExpected, int nTimeOut = 30000)
{
    CErrorRecord record;
    CServiceTransport transport(ServiceRoad::Curl, record);
    // The reader is fed while Post runs and gives its verdict in Finish, which needs the finished
    // reply; the order of the two calls matters.
    CEnvelopeReader reader;
    QByteArray baReply("kept");
    ASSERT_EQ(transport.Post(QByteArray("{\"q\":1}"), Q(strUrl), QString(), baReply, nTimeOut, &reader), 0)
        << record.m_strerror.toStdString();
    // Stops at a wrong length and reports two numbers; the contents are then compared inside
    // EXPECT_TRUE, so that a mismatch does not print megabytes.
    ASSERT_EQ(baReply.size(), static_cast<int>(strExpected.size()));
    EXPECT_TRUE(baReply == QByteArray::fromStdString(strExpected));
    // Qt's reading of the same bytes is the yardstick, so bodies that are not JSON need no
    // expected verdict of their own: both readings just have to agree.
    EXPECT_EQ(reader.Finish(baReply), ReadEnvelopeQt(baReply));
}

} // namespace

// A large body is read piece by piece in the write callback while it
// arrives: every verdict and member is that of the body read at once,
// wherever the rows begin and whatever lies in them.
TEST(CurlLargeBodies, GetTheVerdictOfTheBodyReadAtOnce)
{
    const size_t nMiB = 1024 * 1024;
    const std::string strRows = RowsEnvelope(3 * nMiB);
    std::string strZeroInRows = strRows;
    strZeroInRows[2 * nMiB + 5] = '\0';
    std::string strBadLate = strRows;
    strBadLate[strBadLate.size() - 20] = '#';
    std::string strBadMiddle = strRows;
    strBadMiddle[strRows.find("\"name\"", 3 * nMiB / 2)] = '#';
    std::string strOddLate = strRows;
    strOddLate.replace(strRows.find("用户", 5 * nMiB / 2), 6, "\\\xC3\xA9\xC3\xA9");
    // Text that looks like rows, inside a long string.
    std::string strRowsInString = "{\"message\":\"";
    while (strRowsInString.size() < nMiB)
        strRowsInString += "},{\\\"id\\\":1";
    strRowsInString += "\"," + RowsEnvelope(nMiB, "\"rows\":[", "],\"code\":0}");
    const std::string strDeep(1000, '[');
    const std::string strDeepEnd(1000, ']');
    struct Row
    {
        const char* szName;
        std::string strBody;
    };
    const Row rows[] = {
        {"rows, code 0", strRows},
        {"just above the bound", RowsEnvelope(256 * 1024 + 1)},
        {"code and message after the rows",
         RowsEnvelope(nMiB, "{\"rows\":[", "],\"code\":7,\"message\":\"失败\\n\"}")},
        {"repeated code, left to Qt", RowsEnvelope(nMiB, "{\"code\":0,\"rows\":[", "],\"code\":3}")},
        {"not JSON near the end", strBadLate},
        {"not JSON in the middle", strBadMiddle},
        {"an escape Qt reads oddly, late in the rows", strOddLate},
        {"row starts inside a long string", strRowsInString},
        {"two arrays of rows, members after them",
         "{\"a\":" + RowsEnvelope(700 * 1024, "[", "]") + ",\"b\":" + RowsEnvelope(700 * 1024, "[", "]")
             + ",\"code\":4,\"message\":\"m\"}"},
        {"rows deep in nested arrays", RowsEnvelope(nMiB, "{\"code\":0,\"rows\":" + strDeep, strDeepEnd + "}")},
        {"rows nested past the limit late",
         RowsEnvelope(nMiB, "{\"code\":0,\"rows\":" + std::string(960, '['),
                      ",{\"deep\":" + std::string(70, '[') + std::string(70, ']') + "}" + std::string(960, ']') + "}")},
        {"not JSON at the start", "x" + strRows},
        {"an array at the top", RowsEnvelope(nMiB, "[", "]")},
        {"one long string", "{\"code\":0,\"message\":\"" + std::string(2 * nMiB, 'm') + "\"}"},
        {"zero byte inside the rows", strZeroInRows},
        {"zero byte after the envelope", strRows + std::string(1, '\0') + std::string(nMiB, '{')},
    };
    TestHttpServer server;
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        SCOPED_TRACE(rows[i].szName);
        const std::string strPath = "/r" + std::to_string(i);
        server.Reply("POST", strPath, 200, rows[i].strBody);
        const std::string strBody = rows[i].strBody;
        ExpectReadAsAtOnce(server.BaseUrl() + strPath.substr(1), strBody.substr(0, strBody.find('\0')));
    }
}

// Without a stated length the body grows, and moves, while it is read; a
// peer that sends slowly in small pieces cuts tokens everywhere. Either way
// the body read at once comes out.
TEST(CurlLargeBodies, GrowOrArriveSlowly)
{
    const std::string strBody = RowsEnvelope(3 * 1024 * 1024);
    // Chunked: curl takes no length from the header beside it.
    std::string strChunked = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 300000\r\n"
                             "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (size_t nAt = 0; nAt < strBody.size(); nAt += 50000) {
        const std::string strPiece = strBody.substr(nAt, 50000);
        char szSize[16];
        std::snprintf(szSize, sizeof szSize, "%zx\r\n", strPiece.size());
        strChunked += szSize + strPiece + "\r\n";
    }
    strChunked += "0\r\n\r\n";
    std::vector<stPeerStep> slowly = {{HostilePeer::Head(200, strBody.size())}};
    for (size_t nAt = 0; nAt < strBody.size(); nAt += 70001)
        slowly.push_back({strBody.substr(nAt, 70001), 1, 2});
    struct Row
    {
        const char* szName;
        std::vector<stPeerStep> steps;
    };
    const Row rows[] = {
        {"chunked, so that the body grows", {{strChunked}}},
        {"in pieces with pauses", slowly},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        HostilePeer peer(row.steps, "{}");
        ExpectReadAsAtOnce(peer.BaseUrl() + "svc", strBody);
    }
}

// A transfer that fails halfway through a large body keeps the caller's
// reply: a peer that closes early, and one that stalls past the limit.
TEST(CurlLargeBodies, FailedTransferKeepsTheReply)
{
    const std::string strBody = RowsEnvelope(2 * 1024 * 1024);
    struct Row
    {
        const char* szName;
        std::vector<stPeerStep> steps;
        int nCurlCode;
    };
    const Row rows[] = {
        {"closed after half the stated body", {{HostilePeer::Head(200, strBody.size()) + strBody.substr(0, strBody.size() / 2)}}, 18},
        {"stalled after half the stated body",
         {{HostilePeer::Head(200, strBody.size()) + strBody.substr(0, strBody.size() / 2)}, {"x", 1, 20000}}, 28},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        HostilePeer peer(row.steps, "{}");
        CErrorRecord record;
        CServiceTransport transport(ServiceRoad::Curl, record);
        CEnvelopeReader reader;
        QByteArray baReply("kept");
        EXPECT_EQ(transport.Post(QByteArray("{}"), Q(peer.BaseUrl() + "svc"), QString(), baReply, 500, &reader), 1);
        EXPECT_EQ(baReply, QByteArray("kept"));
        EXPECT_EQ(record.m_strerror.toStdString(),
                  "post curl：" + peer.BaseUrl() + "svc，返回码" + std::to_string(row.nCurlCode));
    }
}

// The operation's judge hands a large reply that was read while it arrived
// to the caller whole: every byte in its place, and the bytes after it as
// they were.
TEST(CurlLargeBodies, OperationHandsTheWholeReplyOver)
{
    const size_t nMiB = 1024 * 1024;
    TestHttpServer server;
    for (const size_t nSize : {nMiB, 4 * nMiB - 1, 4 * nMiB + 1, 9 * nMiB + 3}) {
        SCOPED_TRACE(nSize);
        const std::string strBody = RowsEnvelope(nSize);
        const std::string strPath = "/op" + std::to_string(nSize);
        server.Reply("POST", strPath, 200, strBody);
        CErrorRecord record;
        CServiceTransport transport(ServiceRoad::Curl, record);
        CEnvelopeReader reader;
        QByteArray baReply;
        const QString strUrl = Q(server.BaseUrl() + strPath.substr(1));
        ASSERT_EQ(transport.Post(QByteArray("{}"), strUrl, QString(), baReply, 30000, &reader), 0);
        std::vector<char> buf(strBody.size() + 7, '\x7f');
        EXPECT_EQ(JudgeOperationReply(strUrl, "{}", baReply, buf.data(), static_cast<int>(buf.size()), record, &reader), 0);
        EXPECT_TRUE(std::string(buf.data(), strBody.size()) == strBody);
        EXPECT_EQ(std::string(buf.data() + strBody.size(), 7), std::string(7, '\x7f'));
    }
}

// Clients on several host threads at once, each reading large replies while
// they arrive, in the write callback of its own transfer: each gets its own
// whole reply and envelope. The test command runs it under ThreadSanitizer
// too, so that nothing the calls share goes unguarded.
TEST(CurlHostThreads, ClientsOnSeveralThreadsReadLargeRepliesAtOnce)
{
    const int nThreads = 4;
    TestHttpServer server;
    std::vector<std::string> bodies;
    for (int t = 0; t < nThreads; ++t) {
        bodies.push_back(RowsEnvelope(size_t(t + 1) * 300 * 1024,
                                      "{\"code\":" + std::to_string(t) + ",\"message\":\"m\",\"rows\":["));
        server.Reply("POST", "/h" + std::to_string(t), 200, bodies.back());
    }
    std::vector<std::thread> hosts;
    for (int t = 0; t < nThreads; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i)
                ExpectReadAsAtOnce(server.BaseUrl() + "h" + std::to_string(t), bodies[size_t(t)]);
        });
    }
    for (std::thread& host : hosts)
        host.join();
}

// ---- The Qt road --------------------------------------------------------------

TEST(QtTransport, SendsThroughNetAccessAndPassesStatusOn)
{
    struct Row
    {
        const char* szName;
        bool bPost;
        int nStatus;
        const char* szBody;
        int nResult;
    };
    // Unlike the curl road, this one reports the HTTP status: 200 becomes 0, while 404 and 500
    // come back as the result itself.
    const Row rows[] = {
        {"get 200", false, 200, "[\"s\"]", 0},
        {"post 200", true, 200, "{\"code\":0}", 0},
        {"get 404 hands body back", false, 404, "gone", 404},
        {"post 500", true, 500, "oops", 500},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        TestHttpServer server;
        server.Reply(row.bPost ? "POST" : "GET", "/svc", row.nStatus, row.szBody, "application/octet-stream");
        CErrorRecord record;
        CServiceTransport transport(ServiceRoad::NetAccess, record);
        QByteArray baReply("previous");
        EXPECT_EQ(Send(transport, row.bPost, server.BaseUrl() + "svc", QStringLiteral("tok"), baReply, 5000),
                  row.nResult);
        // The body replaces the old contents for error statuses too, so a result other than 0 does
        // not mean that the reply was kept.
        EXPECT_EQ(baReply, QByteArray(row.szBody));
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, row.bPost ? "POST" : "GET");
        EXPECT_EQ(requests[0].Header("Token"), "tok");
        // Written without the blank after the semicolon that the curl road sends; the two roads
        // differ here and both forms are pinned by tests.
        EXPECT_EQ(requests[0].Header("Content-Type"), "application/json;charset=utf-8");
        EXPECT_EQ(requests[0].strBody, row.bPost ? "{\"q\":1}" : "");
    }
}

TEST(QtTransport, TimeOutRecordsMinusFive)
{
    RawHttpServer server(g_szOkReply, 10000);
    CErrorRecord record;
    CServiceTransport transport(ServiceRoad::NetAccess, record);
    QByteArray baReply("kept");
    // The limit of 300 ms strikes long before the server's 10 seconds are over. Result and
    // recorded code are both -5 here.
    EXPECT_EQ(Send(transport, true, server.BaseUrl(), QString(), baReply, 300), -5);
    EXPECT_EQ(baReply, QByteArray("kept"));
    char buf[64] = {};
    EXPECT_EQ(ReadRecord(record, buf, sizeof(buf)), -5);
    EXPECT_STREQ(buf, "连接超时!");
}

// Without an HTTP status nothing was exchanged, which must not read as success.
TEST(QtTransport, RefusedConnectionIsAFailedTransfer)
{
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/svc";
    for (bool bPost : {false, true}) {
        SCOPED_TRACE(bPost ? "post" : "get");
        CErrorRecord record;
        CServiceTransport transport(ServiceRoad::NetAccess, record);
        QByteArray baReply("kept");
        // The result is 1, as on the curl road, while the record holds -1.
        EXPECT_EQ(Send(transport, bPost, strUrl, QString(), baReply, 5000), 1);
        EXPECT_EQ(baReply, QByteArray("kept"));
        char buf[256] = {};
        EXPECT_EQ(ReadRecord(record, buf, sizeof(buf)), -1);
        // The 1 at the end is QNetworkReply's ConnectionRefusedError, not the result of the call,
        // which happens to be the same number.
        EXPECT_EQ(std::string(buf), std::string(bPost ? "post" : "get") + " NetAccess：" + strUrl + "，错误码1");
    }
}

TEST(QtTransport, TokenWithLineBreakIsNotSent)
{
    for (bool bPost : {false, true}) {
        SCOPED_TRACE(bPost ? "post" : "get");
        TestHttpServer server;
        CErrorRecord record;
        CServiceTransport transport(ServiceRoad::NetAccess, record);
        // Puts a known text into the shared last error, so that the check at the end can tell
        // whether the refusal wrote there as well as into its own record.
        LastError::SetErrorInfo(QStringLiteral("sentinel"), 77, QString(), 200);
        QByteArray baReply("kept");
        // The refusal gives -2 on this road, where the curl road gives 1; callers that tell
        // failures apart by number must know the road.
        EXPECT_EQ(Send(transport, bPost, server.BaseUrl() + "svc", QStringLiteral("a\r\nX-Injected: 1"), baReply,
                       2000),
                  -2);
        EXPECT_EQ(server.RequestCount(), 0u);
        EXPECT_EQ(baReply, QByteArray("kept"));
        char buf[64] = {};
        EXPECT_EQ(ReadRecord(record, buf, sizeof(buf)), -2);
        EXPECT_STREQ(buf, "传入token含有回车或换行!");
        // The refusal belongs in the record handed to the transport; the shared text must still be
        // the one set above.
        EXPECT_EQ(LastError::m_strerror, QStringLiteral("sentinel"));
    }
}
