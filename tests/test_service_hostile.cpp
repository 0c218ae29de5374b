// vesksqld against hostile clients: raw sockets on loopback that send what no
// well-made client sends (zero bytes after a statement, bodies that grow as
// they arrive, header blocks without end, requests dripped a line at a time,
// connections that never speak, huge replies, ranges), a handful at a time.
// Each case asserts what the service must still do: answer a normal client
// in time, stay below a memory bound, stop on a signal in time.
#include "rawclient.h"
#include "vesksqldprocess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using vesktest::CRawClient;
using vesktest::CVesksqld;

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Limits small enough that a handful of sockets reach them.
const char g_szConfig[] = R"json({
  "threads": 2,
  "maxBodyBytes": 65536,
  "maxReplyBytes": 1048576,
  "requestTimeoutMs": 1000,
  "keepAliveTimeoutMs": 1000,
  "statementTimeoutMs": 3000,
  "stopGraceMs": 1000,
  "maxTokens": 3,
  "services": [{"id": "shop", "database": "shop.sqlite", "create": true, "clientTypes": ["web"],
                "init": "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);"}]
})json";

// SQLite's own limits at their defaults (16 MiB a value and a reply), a short
// run time limit, and a procedure of slow statements.
const char g_szSqliteConfig[] = R"json({
  "threads": 2,
  "maxReplyBytes": 16777216,
  "statementTimeoutMs": 2000,
  "stopGraceMs": 1000,
  "services": [{"id": "shop", "database": "shop.sqlite", "create": true, "clientTypes": ["web"],
                "init": "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT);",
                "procedures": {"slow": [SLOW, SLOW, SLOW, SLOW, SLOW, SLOW, SLOW, SLOW, SLOW, SLOW, SLOW, SLOW]}}]
})json";

// A statement whose run time grows with :n, so that a test can size it.
const char g_szCounting[] = "WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r LIMIT :n) SELECT count(*) FROM r";

QByteArray SqliteConfig(const char* szTimeout = "2000", const char* szGrace = "1000")
{
    QByteArray baConfig(g_szSqliteConfig);
    baConfig.replace("SLOW", "\"" + QByteArray(g_szCounting) + "\"");
    baConfig.replace("\"statementTimeoutMs\": 2000", "\"statementTimeoutMs\": " + QByteArray(szTimeout));
    baConfig.replace("\"stopGraceMs\": 1000", "\"stopGraceMs\": " + QByteArray(szGrace));
    return baConfig;
}

// vesksqld on the limits above unless a test gives its own.
class CService : public CVesksqld
{
public:
    bool Start(const QByteArray& baConfig = QByteArray(g_szConfig)) { return CVesksqld::Start(baConfig); }
};

// The memory tests skip themselves where this is false, since PeakKiB() would give -1 there.
bool HaveProc()
{
    return QFileInfo::exists(QStringLiteral("/proc/self/status"));
}

// Builds a complete request. strExtra has to consist of whole header lines, each ending in "\r\n",
// because Content-Length follows it directly. An empty token leaves the Token header out.
std::string Post(const std::string& strPath, const std::string& strBody, const std::string& strToken = std::string(),
                 const std::string& strExtra = std::string())
{
    std::string strRequest = "POST " + strPath + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (!strToken.empty())
        strRequest += "Token: " + strToken + "\r\n";
    return strRequest + strExtra + "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
}

QJsonObject Envelope(const std::string& strBody)
{
    // Text that is not a JSON object gives an empty object, so CodeOf() then returns -1, which
    // cannot be mistaken for the success code 0.
    return QJsonDocument::fromJson(QByteArray::fromStdString(strBody)).object();
}

int CodeOf(const std::string& strBody)
{
    return Envelope(strBody).value(QStringLiteral("code")).toInt(-1);
}

// Logs in on a connection of its own and returns the token, or an empty string on failure. Each
// call adds a token to a store that the configuration limits to three, so a test that logs in
// often pushes out its own earlier tokens.
std::string Login(int nPort)
{
    CRawClient client(nPort);
    std::string strBody;
    if (!client.Send(Post("/shop/web/login", R"({"clientIp":"127.0.0.1"})")) || client.ReadReply(10000, strBody) != 200)
        return std::string();
    return Envelope(strBody).value(QStringLiteral("token")).toString().toStdString();
}

// A normal client on a new connection: the time until its whole answer, or -1.
long long NormalRequestMs(int nPort)
{
    const auto start = Clock::now();
    CRawClient client(nPort);
    std::string strBody;
    // Waits far longer than g_nAnswerBoundMs, so a slow service yields a time that can be
    // reported, while -1 stands for no answer or a wrong one.
    if (!client.Send("GET /getserverlist HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") || client.ReadReply(10000, strBody) != 200
        || CodeOf(strBody) != 0)
        return -1;
    return MillisSince(start);
}

// Waits up to 10 s until the service's metrics show nSessions database
// sessions open: the statements sent before are running.
bool WaitForSessions(int nPort, int nSessions)
{
    const std::string strLine = "vesksqld_db_connections_in_use{service=\"shop\"} " + std::to_string(nSessions) + "\n";
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
        CRawClient client(nPort);
        std::string strBody;
        if (client.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") && client.ReadReply(10000, strBody) == 200
            && strBody.find(strLine) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

// Waits up to 10 s until the kernel refuses connections to the port: the
// service has closed its listening socket, as it does when a stop begins.
bool WaitUntilRefused(int nPort)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
        if (!CRawClient(nPort).Connected())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (Clock::now() < deadline);
    return false;
}

// The bound for a normal client's answer while others misbehave: a request
// takes milliseconds even in a loaded sanitizer build.
const long long g_nAnswerBoundMs = 1000;

std::string Gzip(size_t nZeros)
{
    z_stream zs{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib format.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string strIn(nZeros, '\0');
    // deflateBound() covers the worst case, so the single deflate() call with Z_FINISH has room
    // for the whole output; the string is cut to its real size afterwards.
    std::string strOut(deflateBound(&zs, static_cast<uLong>(nZeros)), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strIn.data()));
    zs.avail_in = static_cast<uInt>(strIn.size());
    zs.next_out = reinterpret_cast<Bytef*>(&strOut[0]);
    zs.avail_out = static_cast<uInt>(strOut.size());
    deflate(&zs, Z_FINISH);
    strOut.resize(zs.total_out);
    deflateEnd(&zs);
    return strOut;
}

} // namespace

// ---- Statements -----------------------------------------------------------------------

// Preparing "the rest" after a zero byte never moved on: every worker stuck for good.
TEST(ServiceHostile, ZeroByteAfterAStatementIsRefusedAtOnce)
{
    CService service;
    ASSERT_TRUE(service.Start());
    const std::string strToken = Login(service.Port());
    ASSERT_FALSE(strToken.empty());
    const struct { const char* szOp; const char* szBody; } rows[] = {
        {"Select", R"({"sql":"SELECT 1\u0000"})"},
        {"Select", R"({"sql":"SELECT 1;\u0000 DELETE FROM items"})"},
        {"Batch", R"({"statements":[{"sql":"SELECT 1\u0000"}]})"},
        {"BatchTransaction", R"j({"statements":[{"sql":"INSERT INTO items (name) VALUES ('a')\u0000"}]})j"},
        {"Select", R"({"sql":"SELECT 1\u0000"})"}, // more than there are workers
    };
    for (const auto& row : rows) {
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(Post(std::string("/shop/web/") + row.szOp, row.szBody, strToken)));
        // A worker stuck in a statement would show here as 0, because no reply comes within five
        // seconds.
        EXPECT_EQ(client.ReadReply(5000, strBody), 400) << row.szBody;
        EXPECT_EQ(CodeOf(strBody), 1011) << row.szBody << ": " << strBody;
    }
    const long long nMs = NormalRequestMs(service.Port());
    EXPECT_TRUE(nMs >= 0 && nMs < g_nAnswerBoundMs) << nMs;
    service.Signal(SIGTERM);
    // Exit code 0 within the time also shows that no worker is still busy with one of the
    // statements.
    EXPECT_EQ(service.WaitForExit(10000), 0) << service.LogText();
}

// ---- Request bodies and headers ---------------------------------------------------------

// The body limit held only against Content-Length: chunked and compressed
// bodies and endless header blocks were taken whole, without a token.
TEST(ServiceHostile, OversizedRequestsAreCutOffAsTheyArrive)
{
    if (!HaveProc())
        GTEST_SKIP() << "no /proc to read the service's memory from";
    const size_t nBig = 48u << 20; // far beyond maxBodyBytes (64 KiB)
    // Deflate shrinks zeros by about a thousand to one, so 48 MiB travel as roughly 50 KB. That is
    // below maxBodyBytes, so a check of Content-Length alone would let it through.
    const std::string strBomb = Gzip(nBig);
    const struct
    {
        const char* szName;
        std::string strHead;   // sent first
        // Each chunk announces hexadecimal 10000, which is the 65536 bytes that follow. The gzip
        // row leaves this empty because its whole body is already in strHead.
        std::string strPiece;  // then sent again and again, up to nBig bytes
        int nStatus;
    } rows[] = {
        {"chunked body", "POST /shop/web/Select HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "10000\r\n" + std::string(0x10000, 'a') + "\r\n", 413},
        {"gzip body", "POST /shop/web/Select HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: "
             + std::to_string(strBomb.size()) + "\r\n\r\n" + strBomb, std::string(), 415},
        {"endless header block", "GET /getserverlist HTTP/1.1\r\nHost: x\r\n",
         "X-Pad: " + std::string(1000, 'p') + "\r\n", 431},
        {"announced body too large", "POST /shop/web/Select HTTP/1.1\r\nHost: x\r\nContent-Length: "
             + std::to_string(nBig) + "\r\n\r\n", std::string(65536, 'b'), 413},
    };
    for (const auto& row : rows) {
        // A new service for each row: the peak does not fall, so growth caused by one row would
        // hide that of the next.
        CService service;
        ASSERT_TRUE(service.Start()) << row.szName;
        const long long nBefore = service.PeakKiB();
        {
            CRawClient client(service.Port());
            ASSERT_TRUE(client.Send(row.strHead)) << row.szName;
            // The check for an empty piece also ends the loop for the gzip row, where nSent would
            // otherwise stay at 0 for good.
            for (size_t nSent = 0; !row.strPiece.empty() && nSent < nBig; nSent += row.strPiece.size()) {
                if (!client.Send(row.strPiece))
                    break; // the service stopped taking bytes: fine
            }
            std::string strBody;
            // The refusal must still be readable although the client was sending when it was cut
            // off; a connection that is just reset gives 0 here.
            EXPECT_EQ(client.ReadReply(5000, strBody), row.nStatus) << row.szName;
            EXPECT_EQ(CodeOf(strBody), 1011) << row.szName << ": " << strBody;
        }
        const long long nGrowth = service.PeakKiB() - nBefore;
        ::testing::Test::RecordProperty(std::string("peak_growth_kib ") + row.szName, std::to_string(nGrowth));
        // 16 MiB leaves room for normal buffers but lies well below the 48 MiB sent, so a service
        // that collects the whole body fails.
        EXPECT_LT(nGrowth, 16 * 1024) << row.szName << ": peak resident memory grew by " << nGrowth << " KiB";
        const long long nMs = NormalRequestMs(service.Port());
        EXPECT_TRUE(nMs >= 0 && nMs < g_nAnswerBoundMs) << row.szName << ": " << nMs;
    }
}

// A chunked body within the limit is decoded for the service like any other.
TEST(ServiceHostile, ChunkedBodiesWithinTheLimitAreServed)
{
    CService service;
    ASSERT_TRUE(service.Start());
    const std::string strToken = Login(service.Port());
    CRawClient client(service.Port());
    // The chunks hold 5 bytes, {"sql, and hexadecimal 12, that is 18 bytes, :"SELECT 7 AS n"} with
    // its leading quote; joined, they form one JSON object. The extension after the 5 and the
    // trailer after the last chunk must be skipped. The body is sent without waiting for "100
    // Continue", which ReadReply() drops if it comes.
    ASSERT_TRUE(client.Send("POST /shop/web/Select HTTP/1.1\r\nHost: x\r\nToken: " + strToken
                            + "\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                              "5;ext=1\r\n{\"sql\r\n12\r\n\":\"SELECT 7 AS n\"}\r\n0\r\nX-Trailer: t\r\n\r\n"));
    std::string strBody;
    ASSERT_EQ(client.ReadReply(5000, strBody), 200) << strBody;
    EXPECT_EQ(Envelope(strBody).value(QStringLiteral("rows")).toArray().at(0).toArray().at(0).toInt(), 7) << strBody;
    // The connection stays open for the next request.
    ASSERT_TRUE(client.Send("GET /getserverlist HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(client.ReadReply(5000, strBody), 200);
}

// A blank before the colon or a lone LF hid a header from the front end but
// not from cpp-httplib: the body was then answered as a second request.
TEST(ServiceHostile, MalformedHeaderLinesAreRefusedAndTheirBodyIsNotARequest)
{
    CService service;
    ASSERT_TRUE(service.Start());
    const std::string strSmuggled = "GET /getserverlist HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string strLength = std::to_string(strSmuggled.size());
    const struct { const char* szName; std::string strHead; } rows[] = {
        {"blank before the colon", "POST /shop/web/login HTTP/1.1\r\nHost: x\r\nContent-Length : " + strLength + "\r\n"},
        {"tab before the colon", "POST /shop/web/login HTTP/1.1\r\nHost: x\r\nContent-Length\t: " + strLength + "\r\n"},
        {"lone LF inside a line", "POST /shop/web/login HTTP/1.1\r\nHost: x\nContent-Length: " + strLength + "\r\n"},
        {"lone CR inside a line", "POST /shop/web/login HTTP/1.1\r\nHost: x\rContent-Length: " + strLength + "\r\n"},
        {"lone LF ends the header lines", "POST /shop/web/login HTTP/1.1\nHost: x\nContent-Length: " + strLength + "\n"},
        {"folded line", "POST /shop/web/login HTTP/1.1\r\nHost: x\r\n Content-Length: " + strLength + "\r\n"},
        {"zero byte in a value", "POST /shop/web/login HTTP/1.1\r\nHost: x\r\nX-A: a" + std::string(1, '\0')
                                     + "b\r\nContent-Length: " + strLength + "\r\n"},
    };
    for (const auto& row : rows) {
        CRawClient client(service.Port());
        const bool bLoneLf = row.strHead.find("\r\n") == std::string::npos;
        ASSERT_TRUE(client.Send(row.strHead + (bLoneLf ? "\n" : "\r\n") + strSmuggled)) << row.szName;
        std::string strBody;
        EXPECT_EQ(client.ReadReply(5000, strBody), 400) << row.szName;
        EXPECT_EQ(CodeOf(strBody), 1011) << row.szName << ": " << strBody;
        EXPECT_TRUE(client.ClosedWithin(3000)) << row.szName;
        EXPECT_EQ(client.Received().find("HTTP/1.1"), std::string::npos) << row.szName << ": " << client.Received();
    }
    const long long nMs = NormalRequestMs(service.Port());
    EXPECT_TRUE(nMs >= 0 && nMs < g_nAnswerBoundMs) << nMs;
}

// An HTTP/1.0 reply announced "Keep-Alive: timeout=5, max=5" and the
// connection then closed; an HTTP/1.1 one announced limits nobody kept.
TEST(ServiceHostile, ReplyHeadersSayWhetherTheConnectionStays)
{
    CService service;
    ASSERT_TRUE(service.Start());
    const struct
    {
        const char* szName;
        const char* szRequest;
        bool bStays;
    } rows[] = {
        {"HTTP/1.0", "GET /getserverlist HTTP/1.0\r\n\r\n", false},
        {"HTTP/1.0 asking to keep", "GET /getserverlist HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1", "GET /getserverlist HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"HTTP/1.1 closing", "GET /getserverlist HTTP/1.1\r\nHost: x\r\nConnection: TE, Close\r\n\r\n", false},
    };
    for (const auto& row : rows) {
        CRawClient client(service.Port());
        ASSERT_TRUE(client.Send(row.szRequest)) << row.szName;
        std::string strBody, strHead;
        ASSERT_EQ(client.ReadReply(5000, strBody, 1 << 20, &strHead), 200) << row.szName;
        for (char& c : strHead)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(strHead.find("keep-alive"), std::string::npos) << row.szName << ": " << strHead;
        EXPECT_EQ(strHead.find("\r\nconnection: close") != std::string::npos, !row.bStays) << row.szName << ": " << strHead;
        if (row.bStays) {
            ASSERT_TRUE(client.Send(row.szRequest)) << row.szName;
            EXPECT_EQ(client.ReadReply(5000, strBody), 200) << row.szName << ": the connection did not stay";
        } else {
            EXPECT_TRUE(client.ClosedWithin(3000)) << row.szName << ": the connection stayed";
        }
    }
}

// Format and separator characters of a path or a reason reached the log as
// they came: U+2028 breaks a line in some viewers, U+202E reverses it.
TEST(ServiceHostile, LoggedCallerTextHasNoFormatOrSeparatorCharacters)
{
    CService service;
    ASSERT_TRUE(service.Start());
    const std::string strToken = Login(service.Port());
    ASSERT_FALSE(strToken.empty());
    // UTF-8 of U+2028, U+2029, U+202E, U+200B, U+FEFF, U+0085, U+E0041 (a tag character).
    const char* const hidden[] = {"\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAE", "\xE2\x80\x8B",
                                  "\xEF\xBB\xBF", "\xC2\x85", "\xF3\xA0\x81\x81"};
    std::string strRaw = "a";
    std::string strEncoded = "a";
    for (const char* sz : hidden) {
        strRaw += std::string(sz) + "b";
        for (const char* p = sz; *p; ++p) {
            char szHex[4];
            std::snprintf(szHex, sizeof(szHex), "%%%02X", static_cast<unsigned char>(*p));
            strEncoded += szHex;
        }
        strEncoded += "b";
    }
    const std::string requests[] = {
        "GET /" + strRaw + "/getchannels HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /" + strEncoded + "/getchannels HTTP/1.1\r\nHost: x\r\n\r\n",
        // SQLite's reason quotes the table's name.
        Post("/shop/web/Select", "{\"sql\":\"SELECT * FROM \\\"" + strRaw + "\\\"\"}", strToken),
    };
    for (const std::string& strRequest : requests) {
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(strRequest));
        EXPECT_NE(client.ReadReply(5000, strBody), 0) << strRequest;
    }
    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(10000), 0);
    const std::string strLog = service.LogText();
    for (const char* sz : hidden)
        EXPECT_EQ(strLog.find(sz), std::string::npos) << QByteArray(sz).toHex().constData() << " in\n" << strLog;
    // Each request's path or reason, once.
    const std::string strShown = "a?b?b?b?b?b?b?b";
    size_t nShown = 0;
    for (size_t nAt = strLog.find(strShown); nAt != std::string::npos; nAt = strLog.find(strShown, nAt + 1))
        ++nShown;
    EXPECT_EQ(nShown, 3u) << strLog;
}

// ---- Slow and idle sockets ----------------------------------------------------------------

// Each connection held a worker for as long as it dripped a line within each
// read limit: a few such clients stopped every other one.
TEST(ServiceHostile, DrippingAndIdleClientsDoNotDelayOthers)
{
    CService service;
    ASSERT_TRUE(service.Start());
    std::vector<std::unique_ptr<CRawClient>> dripping, idle;
    // 64 connections against two worker threads: if a waiting connection held a worker, two of
    // them would be enough to block everyone else.
    for (int i = 0; i < 32; ++i) {
        dripping.push_back(std::make_unique<CRawClient>(service.Port()));
        idle.push_back(std::make_unique<CRawClient>(service.Port()));
        ASSERT_TRUE(dripping.back()->Send("POST /shop/web/Select HTTP/1.1\r\n"));
    }
    const auto start = Clock::now();
    std::vector<long long> answers;
    // Longer than requestTimeoutMs (1000), so normal requests are measured both while the slow
    // clients are held and while they are being dropped.
    while (MillisSince(start) < 2500) {
        for (auto& pClient : dripping)
            pClient->Send("X-Drip: 1\r\n");
        answers.push_back(NormalRequestMs(service.Port()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ::testing::Test::RecordProperty("slowest_answer_ms", std::to_string(*std::max_element(answers.begin(), answers.end())));
    // Judged after the loop, so one slow answer does not end the measurement and each is reported
    // with its number. A failed request is -1 and fails too.
    for (size_t i = 0; i < answers.size(); ++i)
        EXPECT_TRUE(answers[i] >= 0 && answers[i] < g_nAnswerBoundMs) << "request " << i << ": " << answers[i] << " ms";
    // By now every dripping client is past its whole-request deadline.
    for (size_t i = 0; i < dripping.size(); ++i)
        EXPECT_TRUE(dripping[i]->ClosedWithin(3000)) << "dripping client " << i << " still connected";
}

TEST(ServiceHostile, ADrippingClientIsDroppedAtItsRequestDeadline)
{
    CService service;
    ASSERT_TRUE(service.Start()); // requestTimeoutMs 1000
    CRawClient client(service.Port());
    const auto start = Clock::now();
    ASSERT_TRUE(client.Send("GET /getserverlist HTTP/1.1\r\n"));
    bool bClosed = false;
    // A line goes out about every 200 ms, well within any one-second limit on a single read. Only
    // a deadline for the request as a whole can end this connection.
    while (!bClosed && MillisSince(start) < 6000) {
        client.Send("X-Drip: 1\r\n");
        bClosed = client.ClosedWithin(200);
    }
    const long long nMs = MillisSince(start);
    ::testing::Test::RecordProperty("dropped_after_ms", std::to_string(nMs));
    EXPECT_TRUE(bClosed) << "still connected after " << nMs << " ms of dripping";
    // 100 ms below the configured 1000, because the service may start counting slightly before the
    // test takes its start time.
    EXPECT_GE(nMs, 900) << "dropped before its deadline";
}

// One dripping connection held a stop until it ended; a second signal was not heard.
TEST(ServiceHostile, StopsOnTerminateWhileClientsDrip)
{
    CService service;
    ASSERT_TRUE(service.Start()); // stopGraceMs 1000
    std::vector<std::unique_ptr<CRawClient>> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(std::make_unique<CRawClient>(service.Port()));
        if (i % 2 == 0)
            clients.back()->Send("POST /shop/web/Select HTTP/1.1\r\n");
    }
    std::atomic<bool> bStop(false);
    std::thread dripper([&] {
        while (!bStop) {
            for (size_t i = 0; i < clients.size(); i += 2)
                clients[i]->Send("X-Drip: 1\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A client that connects after them is answered once the service has taken them all.
    ASSERT_GE(NormalRequestMs(service.Port()), 0);
    const auto start = Clock::now();
    service.Signal(SIGTERM);
    const int nExit = service.WaitForExit(8000);
    const long long nMs = MillisSince(start);
    bStop = true;
    dripper.join();
    ::testing::Test::RecordProperty("stop_ms", std::to_string(nMs));
    EXPECT_EQ(nExit, 0) << service.LogText();
    EXPECT_LT(nMs, 5000);
}

TEST(ServiceHostile, ASecondTerminateStopsAtOnceAndTheGracePeriodEndsLongStatements)
{
    QByteArray baConfig(g_szConfig);
    baConfig.replace("\"statementTimeoutMs\": 3000", "\"statementTimeoutMs\": 600000");
    const std::string strEndless = R"({"sql":"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r"})";
    struct stRow
    {
        const char* szName;
        const char* szGrace;
        bool bSecondSignal;
        int nExitCode;
    };
    const stRow rows[] = {
        {"grace period over", "\"stopGraceMs\": 1000", false, 0},
        {"second signal", "\"stopGraceMs\": 600000", true, 1},
    };
    for (const stRow& row : rows) {
        QByteArray baRow = baConfig;
        baRow.replace("\"stopGraceMs\": 1000", row.szGrace);
        CService service;
        ASSERT_TRUE(service.Start(baRow)) << row.szName;
        const std::string strToken = Login(service.Port());
        CRawClient client(service.Port());
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", strEndless, strToken)));
        ASSERT_TRUE(WaitForSessions(service.Port(), 1)) << row.szName << ": the statement never ran";
        service.Signal(SIGTERM);
        if (row.bSecondSignal) {
            ASSERT_TRUE(WaitUntilRefused(service.Port())) << "the first signal was not heard";
            EXPECT_EQ(service.WaitForExit(0), -1) << "the first signal waits for the request in progress";
            service.Signal(SIGTERM);
        }
        const auto start = Clock::now();
        const int nExit = service.WaitForExit(10000);
        const long long nMs = MillisSince(start);
        ::testing::Test::RecordProperty(std::string("stop_ms ") + row.szName, std::to_string(nMs));
        EXPECT_EQ(nExit, row.nExitCode) << row.szName << "\n" << service.LogText();
        EXPECT_LT(nMs, 5000) << row.szName;
    }
}

// ---- Replies ------------------------------------------------------------------------------

// maxRows bounded rows, not bytes: one large value, a few large rows, or a
// thousand ranges of one reply took gigabytes.
TEST(ServiceHostile, RepliesAreBoundedInBytes)
{
    if (!HaveProc())
        GTEST_SKIP() << "no /proc to read the service's memory from";
    CService service;
    ASSERT_TRUE(service.Start()); // maxReplyBytes 1 MiB
    const std::string strToken = Login(service.Port());
    const long long nBefore = service.PeakKiB();
    // Each statement passes 1048576 bytes in another way: one huge value, huge rows, three rows of
    // 600000 bytes that fit one by one but not together, two columns that do the same within a
    // single row, and text that escaping multiplies, 1400000 characters at six bytes each.
    const char* const statements[] = {
        "SELECT zeroblob(100000000)",
        "SELECT randomblob(100000000) FROM (VALUES (1), (2), (3))",
        "SELECT randomblob(600000) FROM (VALUES (1), (2), (3))",
        "SELECT hex(randomblob(300000)), hex(randomblob(300000))",
        "SELECT replace(hex(zeroblob(700000)), '0', char(1))", // every byte escaped as \u0001
    };
    for (const char* szSql : statements) {
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", "{\"sql\":\"" + std::string(szSql) + "\"}", strToken)));
        EXPECT_EQ(client.ReadReply(10000, strBody, 1 << 20), 409) << szSql;
        EXPECT_EQ(CodeOf(strBody), 1008) << szSql << ": " << strBody.substr(0, 200);
    }
    const long long nGrowth = service.PeakKiB() - nBefore;
    ::testing::Test::RecordProperty("peak_growth_kib", std::to_string(nGrowth));
    // 64 MiB is less than one of the 100000000-byte values, so building even one of them in memory
    // fails the test.
    EXPECT_LT(nGrowth, 64 * 1024) << "peak resident memory grew by " << nGrowth << " KiB";

    // Ranges are not served: the whole reply comes once.
    std::string strRanges = "Range: bytes=0-";
    // Together with the first range this makes a thousand, each asking for the whole reply: about
    // 400 KB a thousand times over if they were served.
    for (int i = 0; i < 999; ++i)
        strRanges += ",0-";
    CRawClient client(service.Port());
    std::string strBody;
    ASSERT_TRUE(client.Send(Post("/shop/web/Select", R"j({"sql":"SELECT hex(zeroblob(200000))"})j", strToken,
                                 strRanges + "\r\n")));
    // Status 200 and not 206 means the Range header was ignored. The 4 MiB cap leaves room to
    // notice a body that came several times.
    EXPECT_EQ(client.ReadReply(10000, strBody, 4 << 20), 200);
    EXPECT_EQ(CodeOf(strBody), 0) << strBody.substr(0, 200);
    // The zero blob gives 400000 hexadecimal digits, so one copy with its envelope stays below
    // this and two do not.
    EXPECT_LT(strBody.size(), 500000u);
}

// ---- SQLite: one row, one function call, one request -----------------------------------

// The length limit bounds each value, not the row SQLite builds before the
// reply budget sees it: sixty blobs of 16 MB took the service to a gigabyte.
TEST(ServiceHostile, ARowIsBoundedInMemoryBeforeSqliteBuildsIt)
{
    if (!HaveProc())
        GTEST_SKIP() << "no /proc to read the service's memory from";
    CService service;
    ASSERT_TRUE(service.Start(SqliteConfig()));
    const std::string strToken = Login(service.Port());
    ASSERT_FALSE(strToken.empty());
    const long long nBefore = service.PeakKiB();
    std::string strWide = "SELECT randomblob(16000000)";
    for (int i = 1; i < 60; ++i)
        strWide += ", randomblob(16000000)";
    const struct { const char* szName; std::string strSql; int nCode; } rows[] = {
        {"sixty values at the length limit", strWide, 1008},
        {"the same, twice over", strWide + " UNION ALL " + strWide, 1008},
        {"one value at the limit still serves", "SELECT length(randomblob(16000000))", 0},
    };
    for (const auto& row : rows) {
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", "{\"sql\":\"" + row.strSql + "\"}", strToken)));
        client.ReadReply(20000, strBody, 1 << 20);
        EXPECT_EQ(CodeOf(strBody), row.nCode) << row.szName << ": " << strBody.substr(0, 300);
        if (row.nCode != 0) {
            EXPECT_NE(strBody.find("more memory than the limit"), std::string::npos) << row.szName << ": " << strBody;
        }
    }
    const long long nGrowth = service.PeakKiB() - nBefore;
    ::testing::Test::RecordProperty("peak_growth_kib", std::to_string(nGrowth));
    EXPECT_LT(nGrowth, 300 * 1024) << "peak resident memory grew by " << nGrowth << " KiB";
    const long long nMs = NormalRequestMs(service.Port());
    EXPECT_TRUE(nMs >= 0 && nMs < g_nAnswerBoundMs) << nMs;
}

// printf('%.*c', 1000000000, 'x') spent seconds in one call, where neither
// the time limit nor a stop reaches, and answered a NULL; printf() is still
// SQLite's own for every call that can succeed.
TEST(ServiceHostile, OneLongPrintfCallIsRefusedAndOthersAreSqlitesOwn)
{
    CService service;
    ASSERT_TRUE(service.Start(SqliteConfig("600000")));
    const std::string strToken = Login(service.Port());
    ASSERT_FALSE(strToken.empty());
    const struct { const char* szSql; const char* szValue; } rows[] = {
        {"SELECT printf('%.*c', 1000000000, 'x')", nullptr},
        {"SELECT format('%.*c', -1000000000, 'x')", nullptr},
        {"SELECT printf('%.1000000000c', 'x')", nullptr},
        {"SELECT printf('%d%.*c%.*c', 1, 9000000, 'x', 9000000, 'y')", nullptr},
        {"SELECT printf('%-*.*c', 5, 1000000000, 'x')", nullptr},
        {"SELECT printf('%lld %,d %.*c', 5, 1234567, 3, 'a')", "5 1,234,567 aaa"},
        {"SELECT printf('%5.2f|%d|%s|%c', 3.14159, 42, 'ab', 'xyz')", " 3.14|42|ab|x"},
        {"SELECT format('%.*c%.*c', 3, 'a', 2, 'b')", "aaabb"},
        {"SELECT printf('%%%.3c %.*c', 'q', -2, 'z')", "%qqq zz"},
        {"SELECT printf('%-4s|%*d|%!.3g', 'a', 3, 7, 0.5)", "a   |  7|0.5"},
        {"SELECT printf('%q', 'it''s')", "it''s"},
        {"SELECT length(printf('%.*c', 16000000, 'x'))", nullptr},
    };
    for (const auto& row : rows) {
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", "{\"sql\":\"" + std::string(row.szSql) + "\"}", strToken)));
        client.ReadReply(20000, strBody, 1 << 20);
        const QJsonObject envelope = Envelope(strBody);
        const QJsonValue value = envelope.value(QStringLiteral("rows")).toArray().at(0).toArray().at(0);
        if (row.szValue) {
            EXPECT_EQ(envelope.value(QStringLiteral("code")).toInt(-1), 0) << row.szSql << ": " << strBody;
            EXPECT_EQ(value.toString().toStdString(), row.szValue) << row.szSql;
        } else if (std::strstr(row.szSql, "length(")) {
            EXPECT_EQ(value.toInt(), 16000000) << row.szSql << ": " << strBody.substr(0, 300);
        } else {
            EXPECT_EQ(envelope.value(QStringLiteral("code")).toInt(-1), 1008) << row.szSql << ": " << strBody;
            EXPECT_EQ(envelope.value(QStringLiteral("message")).toString(), QStringLiteral("string or blob too big"))
                << row.szSql;
        }
    }
}

// What SQLite itself answers for one expression, on a plain connection with
// the service's length limit: a value (blobs not asked for), or its error.
struct stPlainAnswer
{
    QJsonValue value;
    QString strError;
};

stPlainAnswer PlainSqlite(const std::string& strSql)
{
    stPlainAnswer answer;
    sqlite3* pDb = nullptr;
    sqlite3_open(":memory:", &pDb);
    sqlite3_limit(pDb, SQLITE_LIMIT_LENGTH, 16777216);
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pStmt, nullptr) == SQLITE_OK && sqlite3_step(pStmt) == SQLITE_ROW) {
        switch (sqlite3_column_type(pStmt, 0)) {
        case SQLITE_INTEGER:
            answer.value = static_cast<qint64>(sqlite3_column_int64(pStmt, 0));
            break;
        case SQLITE_FLOAT:
            answer.value = sqlite3_column_double(pStmt, 0);
            break;
        case SQLITE_TEXT:
            answer.value = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0)));
            break;
        default:
            answer.value = QJsonValue(QJsonValue::Null);
        }
    } else {
        answer.strError = QString::fromUtf8(sqlite3_errmsg(pDb));
    }
    sqlite3_finalize(pStmt);
    sqlite3_close(pDb);
    return answer;
}

// instr(), replace(), LIKE, GLOB and trim() with a set of characters hold each
// place of one argument against the whole of the other, inside one call that
// no interrupt reaches: at the length limit such a call took minutes. Under a
// limit of ten minutes, only the refusal answers within the read's time-out.
TEST(ServiceHostile, FunctionCallsOfQuadraticWorkAreRefusedAndOthersAreSqlitesOwn)
{
    CService service;
    ASSERT_TRUE(service.Start(SqliteConfig("600000")));
    const std::string strToken = Login(service.Port());
    ASSERT_FALSE(strToken.empty());
    const char* const szRefused[] = {
        "instr(printf('%.*c', 16000000, 'a'), printf('%.*c', 16000, 'a') || 'b')",
        "instr(zeroblob(16000000), zeroblob(16000) || x'01')",
        "replace(printf('%.*c', 16000000, 'a'), printf('%.*c', 16000, 'a') || 'b', 'x')",
        "printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 1000, 'a') || 'b'",
        "like('%' || printf('%.*c', 1000, 'a') || 'b', printf('%.*c', 1000000, 'a'))",
        "printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 1000, 'a') || 'b' ESCAPE '!'",
        "printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 1000, 'a') || 'b'",
        "glob('*[' || printf('%.*c', 10000, 'c') || ']', printf('%.*c', 100000, 'a'))",
        "trim(printf('%.*c', 4000000, 'a'), printf('%.*c', 4000, 'b') || 'a')",
        "ltrim(printf('%.*c', 4000000, 'a'), printf('%.*c', 4000, 'b') || 'a')",
        "rtrim(printf('%.*c', 1000000, 'é'), printf('%.*c', 4000, 'b') || 'é')",
    };
    // SQLite's own answers, errors included; large calls within the bounds pass.
    const char* const szOrdinary[] = {
        "instr('hello world', 'o w')",
        "instr('héllo', 'l')",
        "instr(x'0102030405', x'0304')",
        "instr(NULL, 'a')",
        "instr(printf('%.*c', 16000000, 'a') || 'b', 'ab')",
        "replace('aXbXc', 'X', '--')",
        "replace('abc', '', 'x')",
        "replace(123, 2, 'x')",
        "length(replace(printf('%.*c', 16000000, 'a'), 'aaaab', 'x'))",
        "'Hello' LIKE 'h%O'",
        "'ÄB' LIKE 'äb'",
        "'10%' LIKE '10!%' ESCAPE '!'",
        "like('a_c', 'abc')",
        "'abc' LIKE 'a' ESCAPE 'xy'",
        "'abc' LIKE printf('%.*c', 60000, '%')",
        "printf('%.*c', 16000000, 'a') LIKE '%b'",
        "'abc' GLOB 'a*'",
        "glob('[a-c]?', 'bz')",
        "'ABC' GLOB 'a*'",
        "trim('xxhixx', 'x')",
        "ltrim('  hi ', ' ')",
        "rtrim('hi!!?', '!?')",
        "trim('ééaé', 'é')",
        "trim('  both  ')",
        "printf('%d-%s', 3, 'x')",
    };
    const auto ask = [&](const std::string& strExpr) {
        CRawClient client(service.Port());
        std::string strBody;
        EXPECT_TRUE(client.Send(Post("/shop/web/Select", "{\"sql\":\"SELECT " + strExpr + "\"}", strToken)));
        client.ReadReply(20000, strBody, 1 << 20);
        return Envelope(strBody);
    };
    for (const char* szExpr : szRefused) {
        const QJsonObject envelope = ask(szExpr);
        EXPECT_EQ(envelope.value(QStringLiteral("code")).toInt(-1), 1008) << szExpr;
        EXPECT_TRUE(envelope.value(QStringLiteral("message")).toString().contains(
            QStringLiteral("() would take more work than the limit of")))
            << szExpr << ": " << envelope.value(QStringLiteral("message")).toString().toStdString();
    }
    EXPECT_NE(NormalRequestMs(service.Port()), -1);
    for (const char* szExpr : szOrdinary) {
        const stPlainAnswer plain = PlainSqlite(std::string("SELECT ") + szExpr);
        const QJsonObject envelope = ask(szExpr);
        const QString strMessage = envelope.value(QStringLiteral("message")).toString();
        if (!plain.strError.isEmpty()) {
            EXPECT_EQ(envelope.value(QStringLiteral("code")).toInt(-1), 1008) << szExpr;
            EXPECT_EQ(strMessage, plain.strError) << szExpr;
            continue;
        }
        EXPECT_EQ(envelope.value(QStringLiteral("code")).toInt(-1), 0) << szExpr << ": " << strMessage.toStdString();
        const QJsonValue value = envelope.value(QStringLiteral("rows")).toArray().at(0).toArray().at(0);
        EXPECT_EQ(value, plain.value) << szExpr << ": "
                                      << QJsonDocument(QJsonArray{value, plain.value}).toJson().toStdString();
    }
}

// A step of SQLite's machine may be one large function call: checked every
// thousand steps, a request ran seconds past its limit, and a stop waited.
TEST(ServiceHostile, RequestsStopAtTheirDeadlineAndAtTheEndOfTheGraceInsideLargeSteps)
{
    const std::string strHeavy = "{\"sql\":\"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r)"
                                 " SELECT count(*) FROM r WHERE length(randomblob(16000000)) + length(randomblob(16000000))"
                                 " + length(randomblob(16000000)) + length(randomblob(16000000)) > 0\"}";
    {
        CService service;
        ASSERT_TRUE(service.Start(SqliteConfig("500")));
        const std::string strToken = Login(service.Port());
        CRawClient client(service.Port());
        std::string strBody;
        const auto start = Clock::now();
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", strHeavy, strToken)));
        client.ReadReply(30000, strBody);
        const long long nMs = MillisSince(start);
        ::testing::Test::RecordProperty("interrupted_after_ms", std::to_string(nMs));
        EXPECT_EQ(CodeOf(strBody), 1008) << strBody;
        EXPECT_NE(strBody.find("interrupted: the run time limit of 500 ms"), std::string::npos) << strBody;
        // Each randomblob takes milliseconds: the limit holds to a fraction of a second.
        EXPECT_LT(nMs, 2000);
    }
    // Two workers busy with large steps, more requests queued; the stop
    // ends them once stopGraceMs (1000) is over.
    CService service;
    ASSERT_TRUE(service.Start(SqliteConfig("600000")));
    const std::string strToken = Login(service.Port());
    const std::string strPrintf = R"j({"sql":"SELECT printf('%.*c', 1000000000, 'x') FROM (VALUES (1), (2), (3), (4))"})j";
    std::vector<std::unique_ptr<CRawClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<CRawClient>(service.Port()));
        ASSERT_TRUE(clients.back()->Send(Post("/shop/web/Select", i % 2 ? strPrintf : strHeavy, strToken)));
    }
    // Both workers are busy then, and nothing the service could show is answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    service.Signal(SIGTERM);
    const int nExit = service.WaitForExit(30000);
    const long long nMs = MillisSince(start);
    ::testing::Test::RecordProperty("stop_ms", std::to_string(nMs));
    EXPECT_EQ(nExit, 0) << service.LogText();
    EXPECT_LT(nMs, 3000);
}

// The limit is the request's: a batch or a procedure of statements that each
// fit within it fails once they together pass it.
TEST(ServiceHostile, ABatchOrAProcedureHasOneTimeLimitForAllItsStatements)
{
    CService service;
    ASSERT_TRUE(service.Start(SqliteConfig())); // statementTimeoutMs 2000
    const std::string strToken = Login(service.Port());
    ASSERT_FALSE(strToken.empty());
    // Sized on this machine now: one statement takes at least 200 ms, far below the limit.
    long long nRows = 50000;
    for (long long nMs = 0; nMs < 200; nRows *= 2) {
        CRawClient client(service.Port());
        std::string strBody;
        QByteArray baSql(g_szCounting);
        baSql.replace(":n", QByteArray::number(nRows * 2));
        const auto start = Clock::now();
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", "{\"sql\":\"" + baSql.toStdString() + "\"}", strToken)));
        ASSERT_EQ(client.ReadReply(10000, strBody), 200) << strBody;
        nMs = MillisSince(start);
    }
    ::testing::Test::RecordProperty("rows_per_statement", std::to_string(nRows));
    QByteArray baStatement(g_szCounting);
    baStatement.replace(":n", QByteArray::number(nRows));
    std::string strStatements = "[";
    for (int i = 0; i < 12; ++i)
        strStatements += std::string(i ? "," : "") + "{\"sql\":\"" + baStatement.toStdString() + "\"}";
    strStatements += "]";
    const struct { const char* szOp; std::string strBody; } rows[] = {
        {"Batch", "{\"statements\":" + strStatements + "}"},
        {"BatchTransaction", "{\"statements\":" + strStatements + "}"},
        {"Procedure", "{\"name\":\"slow\",\"params\":{\"n\":" + std::to_string(nRows) + "}}"},
    };
    for (const auto& row : rows) {
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(Post(std::string("/shop/web/") + row.szOp, row.strBody, strToken)));
        client.ReadReply(60000, strBody);
        const QJsonObject envelope = Envelope(strBody);
        EXPECT_EQ(envelope.value(QStringLiteral("code")).toInt(-1), 1008) << row.szOp << ": " << strBody;
        EXPECT_NE(strBody.find("interrupted: the run time limit of 2000 ms"), std::string::npos) << row.szOp << ": " << strBody;
        EXPECT_GT(envelope.value(QStringLiteral("failedStatement")).toInt(), 1) << row.szOp << ": " << strBody;
    }
}

// ---- Logins and tokens ----------------------------------------------------------------------

TEST(ServiceHostile, RefusedLoginLogsOnlyAPrefixOfTheNamedAddress)
{
    CService service;
    ASSERT_TRUE(service.Start());
    CRawClient client(service.Port());
    // 60007 characters, which keeps the body below maxBodyBytes (65536). A longer address would be
    // refused for its size and would not reach the login check.
    const std::string strIp = "10.0.0." + std::string(60000, '9');
    std::string strBody;
    ASSERT_TRUE(client.Send(Post("/shop/web/login", "{\"clientIp\":\"" + strIp + "\"}")));
    ASSERT_EQ(client.ReadReply(5000, strBody), 403);
    // The service is stopped first so that the log is complete when it is read.
    service.Signal(SIGTERM);
    ASSERT_EQ(service.WaitForExit(10000), 0);
    const std::string strLog = service.LogText();
    const size_t nAt = strLog.find("login to shop refused");
    // Must stop the test: substr() throws for a start of npos.
    ASSERT_NE(nAt, std::string::npos) << strLog.substr(0, 500);
    const std::string strLine = strLog.substr(nAt, strLog.find('\n', nAt) - nAt);
    EXPECT_LT(strLine.size(), 400u) << strLine.substr(0, 500);
    // The line still has to show the start of the address, so leaving the address out altogether
    // does not pass either.
    EXPECT_NE(strLine.find("10.0.0.999"), std::string::npos) << strLine;
}

TEST(ServiceHostile, TokenStoreIsBoundedOldestFirst)
{
    CService service;
    ASSERT_TRUE(service.Start()); // maxTokens 3
    std::vector<std::string> tokens;
    for (int i = 0; i < 4; ++i)
        tokens.push_back(Login(service.Port()));
    // Four logins with room for three tokens: the fourth pushes out the first, which is then
    // answered with 1007, while the other three still work.
    const int expected[] = {1007, 0, 0, 0};
    for (size_t i = 0; i < tokens.size(); ++i) {
        ASSERT_FALSE(tokens[i].empty());
        CRawClient client(service.Port());
        std::string strBody;
        ASSERT_TRUE(client.Send(Post("/shop/web/Select", R"({"sql":"SELECT 1"})", tokens[i])));
        // The status is not looked at. Without a reply strBody stays empty, CodeOf() gives -1 and
        // the comparison fails.
        client.ReadReply(5000, strBody);
        EXPECT_EQ(CodeOf(strBody), expected[i]) << "token " << i << ": " << strBody;
    }
}

// ---- Files -----------------------------------------------------------------------------------

TEST(ServiceHostile, DatabaseFilesAndTheLogFileAreOwnerOnly)
{
    CService service;
    ASSERT_TRUE(service.Start());
    const std::string strToken = Login(service.Port());
    CRawClient client(service.Port());
    std::string strBody;
    ASSERT_TRUE(client.Send(Post("/shop/web/Insert", R"j({"sql":"INSERT INTO items (name) VALUES ('a')"})j", strToken)));
    ASSERT_EQ(client.ReadReply(5000, strBody), 200) << strBody;
    // The journals live while a connection is open: a long statement keeps one.
    CRawClient busy(service.Port());
    ASSERT_TRUE(busy.Send(Post("/shop/web/Select",
                               R"({"sql":"WITH RECURSIVE r(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM r) SELECT count(*) FROM r, items"})",
                               strToken)));
    ASSERT_TRUE(WaitForSessions(service.Port(), 1)) << "the statement never ran";
    for (const char* szName : {"shop.sqlite", "shop.sqlite-wal", "shop.sqlite-shm"}) {
        // The statement's connection opens the journals as its read begins.
        const QByteArray baPath = QFile::encodeName(service.DataPath(szName));
        struct stat st{};
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (::stat(baPath.constData(), &st) != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(::stat(baPath.constData(), &st), 0) << szName;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << szName;
    }

    // The project's log library writes log/<name>.log beside this binary.
    void* pLib = dlopen(VESK_BINARY_DIR "/bin/VeskQLogd.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(pLib, nullptr) << dlerror();
    using Initial = int (*)(const char*);
    const auto initial = reinterpret_cast<Initial>(dlsym(pLib, "Initial"));
    ASSERT_NE(initial, nullptr);
    const QString strLog = QCoreApplication::applicationDirPath() + QStringLiteral("/log/hostile-mode.log");
    QFile::remove(strLog);
    ASSERT_EQ(initial("hostile-mode"), 0);
    struct stat st{};
    ASSERT_EQ(::stat(QFile::encodeName(strLog).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    QFile::remove(strLog);
}
