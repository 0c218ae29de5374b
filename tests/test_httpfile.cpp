// HTTP file size (HEAD) and content (GET): the checks before any request,
// the copy into the caller's buffer, and what goes to the error record.
#include "fileaccess.h"
#include "hostilepeer.h"
#include "lasterror.h"
#include "nginxserver.h"
#include "netaccess.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <zlib.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#ifndef MSG_NOSIGNAL
// Where the system headers lack this flag, as on macOS, 0 adds nothing to the flags of send(), so
// the call in CompressingPeer::Serve compiles there too.
#define MSG_NOSIGNAL 0
#endif

using namespace vesktest;

namespace {

using Messages = std::vector<std::pair<int, std::string>>;

// Level-6 line that opens both the size query and the content query; the tests append the address
// as it should appear in the log.
const char g_szEntry[] = "获取网络文件大小: 地址为";

// Puts a known record in place (code 77, text "sentinel") before a query. If the text is still
// there afterwards, the query wrote no error; otherwise the new text shows which check wrote one.
void SetSentinelError()
{
    LastError::SetErrorInfo(QStringLiteral("sentinel"), 77, QString(), 200);
}

// Reads the process-wide record straight from LastError, so a test can look at it without going
// through the exported DBGetLastError.
std::string ErrorText()
{
    return LastError::m_strerror.toStdString();
}

// A server holding one file, served without compression so that the stated
// length is the file's own.
struct FileServer
{
    // HEAD and GET get the same status and content, so the size query and the content query see
    // one file. A status such as 404 serves the same body as an error reply.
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
    // Dropping the first four characters removes "http", so each row can put its own scheme in
    // front of the same host, port and path.
    const std::string strHost = file.Url().substr(4); // "://127.0.0.1:PORT/f.bin"
    const Row rows[] = {
        {"http", "http" + strHost, true},
        {"upper-case HTTP", "HTTP" + strHost, true},
        {"leading blank", " http" + strHost, false},
        {"ftp", "ftp" + strHost, false},
        {"empty", "", false},
    };
    // Brings up the log that the message checks below depend on; without it the queries still work
    // but record nothing, as HttpFileSilent shows.
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        // The server is shared by the rows, so its request list, the error record and the log are
        // reset for each of them.
        file.server.ClearRequests();
        SetSentinelError();
        ClearLog();
        EXPECT_EQ(DoGetHttpFileSize(row.strUrl.c_str()), row.bPasses ? 10 : 0);
        std::string strBuf = Filled(32);
        EXPECT_EQ(DoGetHttpFileContent(row.strUrl.c_str(), &strBuf[0], 32), row.bPasses ? 10 : 0);
        if (row.bPasses) {
            // One HEAD from the size query and one GET from the content query.
            EXPECT_EQ(file.server.RequestCount(), 2u);
            EXPECT_EQ(ErrorText(), "sentinel");
            // Ten bytes are copied and the other 22 keep their filler: the content query writes no
            // terminating zero after the data.
            EXPECT_EQ(strBuf, "0123456789" + Filled(22));
            continue;
        }
        EXPECT_EQ(file.server.RequestCount(), 0u);
        EXPECT_EQ(LastError::m_nerror, -2);
        EXPECT_EQ(ErrorText(), "获取网络文件大小，http地址非法!");
        EXPECT_EQ(strBuf, Filled(32));
        const std::string strRecord = "错误码：-2，StatusCode: 200，获取网络文件大小，http地址非法!";
        // Two lines per query: the entry line, then the error record. The level-1 address line is
        // absent because the query stops before the request. The content query reports the same
        // text as the size query, wording about the size included.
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
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], (std::pair<int, std::string>{1, "服务地址：" + strUrl}));
    EXPECT_EQ(messages[2].first, 2);
    EXPECT_EQ(messages[2].second.rfind("获取网络文件大小失败，错误码：", 0), 0u) << messages[2].second;
    // Where Qt calls it a failed handshake (Qt 6 does), the reason follows.
    if (messages[2].second.rfind("获取网络文件大小失败，错误码：6，", 0) == 0) {
        ASSERT_EQ(messages.size(), 4u);
        EXPECT_EQ(messages[3].second.rfind("TLS握手失败：", 0), 0u) << messages[3].second;
    } else {
        EXPECT_EQ(messages.size(), 3u);
    }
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
    // The first two rows break both rules at once and still give -2, so the address is checked
    // first. The others have a valid address and give -3: 15 is one below the minimum of 16, and a
    // negative length must count as too small rather than wrap to a huge one.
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
        // Even the rows with a valid address send nothing, because the buffer is refused before
        // the request.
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
    // The rows stand on both sides of the bound: 15 < 16 is copied, while 16 into 16 is refused
    // although the bytes themselves would fit. The binary row passes its length of 11 explicitly,
    // since a string built from the bare literal would end at the leading zero byte. An empty file
    // also returns 0, so only the record and the last log line tell it from a failure.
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
        // The buffer is 24 bytes long while the query is told 16, so a write past the stated
        // length would show in the last eight.
        std::string strBuf = Filled(24);
        EXPECT_EQ(DoGetHttpFileContent(file.Url().c_str(), &strBuf[0], row.nBufLen), row.nResult);
        // For 15 bytes this is the content and nine filler bytes; a result of 0, for a refusal or
        // an empty file, leaves all 24 as they were.
        const std::string strExpected = row.nResult > 0
            ? row.strContent + Filled(24 - row.strContent.size())
            : Filled(24);
        EXPECT_EQ(strBuf, strExpected);
        // A row with an empty error text expects the sentinel, meaning that the query left the
        // record alone.
        EXPECT_EQ(ErrorText(), *row.szError ? row.szError : "sentinel");
        const auto messages = LoggedMessages();
        ASSERT_FALSE(messages.empty());
        // Only the first and the last line are fixed here; the lines between them are not
        // compared.
        EXPECT_EQ(messages.front(), (std::pair<int, std::string>{6, g_szEntry + file.Url()}));
        EXPECT_EQ(messages.back().second, row.szLastLine);
    }
}

TEST(HttpFileSize, ReportsTheStatedLengthInSixtyFourBits)
{
    struct Row
    {
        const char* szName;
        // Written by hand so that a length can be stated, or left out, without a body of that size
        // behind it.
        const char* szHead; // raw reply to the HEAD
        qint64 nSize;
    };
    // 5000000000 is above 4294967296, so a 32-bit size would come back as 705032704. A reply
    // without a length counts as a success of size 0, with the success line in the log.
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
        // rfind with position 0 tests whether the text starts with the given prefix; the size must
        // come from a HEAD, so the file itself is not fetched.
        EXPECT_EQ(server.Requests()[0].rfind("HEAD /big.iso HTTP/1.1\r\n", 0), 0u);
        EXPECT_EQ(ErrorText(), "sentinel");
        // The complete log of a successful size query, in order: entry, address at level 1, then
        // the result.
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
    // Both queries met a 404 and the sentinel code survived, so an HTTP error can be found only in
    // the log and not through the error record.
    EXPECT_EQ(LastError::m_nerror, 77);
    EXPECT_EQ(ErrorText(), "sentinel");
    // 203 is Qt's error number for content not found; the HTTP status is logged beside it.
    EXPECT_TRUE(LogContains(2, "获取网络文件大小失败，错误码：203，StatusCode: 404"));
    EXPECT_TRUE(LogContains(2, "获取网络文件失败，错误码：203，StatusCode: 404"));

    // A refused connection has no status at all.
    ClearLog();
    // With no HTTP reply the status is logged as 0, and 1 is Qt's number for a refused connection.
    // As with the 404, the error record stays untouched.
    const std::string strClosed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/f";
    EXPECT_EQ(DoGetHttpFileSize(strClosed.c_str()), 0);
    EXPECT_TRUE(LogContains(2, "获取网络文件大小失败，错误码：1，StatusCode: 0"));
    EXPECT_EQ(ErrorText(), "sentinel");
}

TEST(HttpFileTimeOut, SizeQueryReplacesTheRequestsOwnText)
{
    // The server holds its reply back far longer than the 300 ms the query is given, so the
    // time-out decides the result.
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 10000);
    // Called on FileAccess directly because this form takes the time limit as an argument, which
    // keeps the test short.
    EXPECT_EQ(FileAccess::GetHttpFileSize(QString::fromStdString(server.BaseUrl() + "f"), 300), 0);
    EXPECT_EQ(LastError::m_nerror, -5);
    // The blocking request has a shorter time-out text of its own; what remains in the record must
    // be the longer one that names the size query.
    EXPECT_EQ(ErrorText(), "获取网络文件大小失败，连接超时!");
}

// The exported query waits its fixed 10 s whatever the client time-out says.
TEST(HttpFileTimeOut, ExportedContentQueryFailsAfterTenSeconds)
{
    CHttpInterface* pHttp = OnInit();
    // A client time-out of 500 ms that would end the query early if it were obeyed.
    SetHttpTimeOut(500, true, pHttp);
    RawHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", 60000);
    const std::string strUrl = server.BaseUrl() + "f";
    ClearLog();
    char buf[32] = {};
    // The steady clock is used because a change of the system time must not alter the measured
    // span.
    const auto tStart = std::chrono::steady_clock::now();
    EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), buf, sizeof(buf)), 0);
    const auto nElapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - tStart).count();
    // Half a second is allowed for a timer that fires a little early; a query that followed the
    // client's 500 ms would end far below this. There is no upper bound, so a slow machine does
    // not fail the test.
    EXPECT_GE(nElapsed, 9500);
    char szText[128] = {};
    int nCode = 0;
    // Reads the record as a host does, through the exported function, where 0 means that text and
    // code were delivered.
    ASSERT_EQ(DBGetLastError(szText, sizeof(szText), &nCode), 0);
    EXPECT_EQ(nCode, -5);
    EXPECT_STREQ(szText, "获取网络文件失败，连接超时!");
    // The request's own time-out text still appears in the log, twice, although the record read
    // above holds the content query's longer text.
    EXPECT_EQ(LogCount("错误码：-5，StatusCode: 200，连接超时!"), 2);
    EXPECT_TRUE(LogContains(6, "BlockAccess地址: " + strUrl));
    // A GET carries no parameters, so the line ends after its label.
    EXPECT_TRUE(LogContains(6, "BlockAccess参数: "));
}

TEST(HttpFileSilent, WorksBeforeAnyInitialisationWithoutLog)
{
    FileServer file("silent!");
    char buf[32] = {};
    // OnInit is deliberately not called in this test: the file queries need no client and work
    // without the log.
    EXPECT_EQ(DoGetHttpFileSize(file.Url().c_str()), 7);
    EXPECT_EQ(DoGetHttpFileContent(file.Url().c_str(), buf, sizeof(buf)), 7);
    // The terminator that this comparison relies on comes from the zeroed array and not from the
    // copy.
    EXPECT_STREQ(buf, "silent!");
    // A null address gives 0 like an invalid one, and the log stays empty even after this failure.
    EXPECT_EQ(DoGetHttpFileSize(nullptr), 0);
    EXPECT_TRUE(RecordedLog().empty());
}

// ---- Peers that compress, as nginx does ------------------------------------

namespace {

// The whole of strData compressed: nWindowBits 15 + 16 gives gzip, 15 zlib
// and -15 raw deflate.
std::string Compressed(const std::string& strData, int nWindowBits)
{
    // The zeroed stream has null allocator pointers, which makes zlib use its default ones.
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, nWindowBits, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can reach, so one deflate call with Z_FINISH
    // completes the stream and no loop is needed.
    std::string strOut(deflateBound(&zs, strData.size()) + 64, '\0');
    // zlib's input pointer is not const unless it is built that way; the data is only read, so the
    // cast changes nothing in strData.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strData.data()));
    zs.avail_in = static_cast<uInt>(strData.size());
    zs.next_out = reinterpret_cast<Bytef*>(&strOut[0]);
    zs.avail_out = static_cast<uInt>(strOut.size());
    deflate(&zs, Z_FINISH);
    // Cuts the buffer to the bytes really produced. total_out serves here because the stream is
    // compressed in one go.
    strOut.resize(zs.total_out);
    deflateEnd(&zs);
    return strOut;
}

std::string Gzip(const std::string& strData)
{
    return Compressed(strData, 15 + 16);
}

// A gzip stream that inflates by nMiB mebibytes of zero bytes and does not
// end: the header with the first mebibyte, then one compressed mebibyte that
// may be repeated, since a full flush leaves the compressor as it was.
struct stGzipBomb
{
    // Must be sent first and once, since it carries the gzip header that lets the receiver
    // recognise the stream.
    std::string strFirst;
    // May follow strFirst as often as wanted; each copy inflates to one more mebibyte of zero
    // bytes.
    std::string strRepeat;
};

stGzipBomb GzipBomb()
{
    const std::string strZeros(1 << 20, '\0');
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    // Compresses one mebibyte of zeros on the stream shared by the calls. The output buffer is as
    // large as the input, far more than zeros need, so a single deflate call finishes the block.
    auto block = [&] {
        std::string strOut(strZeros.size(), '\0');
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(strZeros.data()));
        zs.avail_in = static_cast<uInt>(strZeros.size());
        zs.next_out = reinterpret_cast<Bytef*>(&strOut[0]);
        zs.avail_out = static_cast<uInt>(strOut.size());
        // A full flush ends on a byte boundary and drops the compressor's history, so the block
        // refers to nothing before it. With a plain sync flush a later block could depend on
        // earlier data and would not be free to repeat.
        deflate(&zs, Z_FULL_FLUSH);
        // Measured from avail_out because total_out adds up over the blocks and would give the
        // wrong length from the second one on.
        strOut.resize(strOut.size() - zs.avail_out);
        return strOut;
    };
    stGzipBomb bomb;
    bomb.strFirst = block();
    bomb.strRepeat = block();
    // The third block exists only to be compared with the second, which shows that repeating the
    // second is the same as compressing on.
    const std::string strThird = block();
    // Ends the compressor without Z_FINISH, so no final block or trailer is ever produced and the
    // body has no proper end.
    deflateEnd(&zs);
    EXPECT_EQ(strThird, bomb.strRepeat) << "the repeated block must be the same every time";
    return bomb;
}

// An HTTP peer that answers like nginx with "gzip on": when the request
// accepts gzip, the reply is compressed and carries no Content-Length, HEAD
// included; otherwise the file goes out as it is, with its length.
class CompressingPeer
{
public:
    explicit CompressingPeer(std::string strContent) : m_strContent(std::move(strContent))
    {
        // The socket listens before the constructor returns, so the port is known and a client may
        // connect at once, even if the thread has not yet begun to accept.
        m_nListen = ListenOnLoopback(8, &m_nPort);
        // Started in the body and not in the initialiser list: by now the mutex and the request
        // list, declared after the thread, are constructed and Serve may use them.
        m_thread = std::thread([this] { Serve(); });
    }
    // The order matters: the flag lets Serve leave its loop, join waits until it has, and only
    // then is the socket closed. Closing it earlier would leave the thread polling a descriptor
    // that is gone or already belongs to something else.
    ~CompressingPeer()
    {
        m_bStop = true;
        m_thread.join();
        close(m_nListen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/f.txt"; }
    // Returns a copy made under the lock, because Serve may append to the list on its own thread
    // while a test reads it.
    std::vector<std::string> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    // Runs on the peer's thread and answers one connection at a time; further clients wait in the
    // listen queue.
    void Serve()
    {
        while (!m_bStop) {
            pollfd pfd{m_nListen, POLLIN, 0};
            // The wait is limited to 20 ms so that the loop returns to the stop flag even when no
            // client comes; accept alone would block the destructor's join.
            if (poll(&pfd, 1, 20) <= 0)
                continue;
            const int nClient = accept(m_nListen, nullptr, nullptr);
            if (nClient < 0)
                continue;
            std::string strRequest;
            if (ReadHttpRequest(nClient, m_bStop, 20, false, strRequest)) {
                {
                    // The lock covers just the append and is released before compressing and
                    // sending. Since the request is recorded before the reply goes out, a test
                    // that has its answer also finds the request in the list.
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back(strRequest);
                }
                // HTTP header names are case-insensitive, so the search runs on a lower-case copy
                // while the recorded request stays as it came.
                std::string strLower = strRequest;
                for (char& c : strLower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t nAccept = strLower.find("\r\naccept-encoding:");
                // Looks for "gzip" inside the Accept-Encoding line alone. The search for the
                // line's end starts two characters further on, since the match itself begins with
                // a line break; starting at nAccept would find that one and give an empty line.
                const bool bGzip = nAccept != std::string::npos
                    && strLower.substr(nAccept, strLower.find("\r\n", nAccept + 2) - nAccept).find("gzip")
                           != std::string::npos;
                const bool bHead = strRequest.rfind("HEAD ", 0) == 0;
                std::string strReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n";
                const std::string strBody = bGzip ? Gzip(m_strContent) : m_strContent;
                // The compressed form states no length, so the end of the connection marks the end
                // of the body. This makes the HEAD reply useless for a size query that accepts
                // gzip.
                strReply += bGzip ? "Content-Encoding: gzip\r\n"
                                  : "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
                strReply += "\r\n";
                // A HEAD gets the same headers as the GET would, but no body may follow them.
                if (!bHead)
                    strReply += strBody;
                // A client that has already hung up makes the send fail; without the flag, Linux
                // would raise SIGPIPE and end the whole test process.
                send(nClient, strReply.data(), strReply.size(), MSG_NOSIGNAL);
            }
            // Closing is part of the reply: without a Content-Length the client knows the body is
            // complete only from this.
            close(nClient);
        }
    }

    std::string m_strContent;
    int m_nListen = -1;
    int m_nPort = 0;
    // Set by the destructor's thread and read by the serving one, hence atomic.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    // Mutable because Requests() is const and still has to lock.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
};

// nSize bytes of numbered lines, the same on every run.
std::string PatternText(size_t nSize)
{
    std::string strText;
    // The numbers make the lines differ, so a piece that is lost, doubled or out of place changes
    // the text. The loop may overshoot and the resize cuts it: for 10 bytes, two lines give 14 and
    // the result ends after "lin".
    for (int i = 0; strText.size() < nSize; ++i)
        strText += "line " + std::to_string(i) + "\n";
    strText.resize(nSize);
    return strText;
}

// Searches the whole request and not one header, so it suits only requests whose path does not
// contain the word itself.
bool AcceptsGzip(const std::string& strRequest)
{
    return strRequest.find("gzip") != std::string::npos;
}

// Peak resident memory of this process so far, in bytes.
long long PeakResidentBytes()
{
    // The value is a high-water mark and does not fall when memory is freed, so the difference of
    // two readings shows just the growth beyond the earlier peak.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    // macOS reports ru_maxrss in bytes, Linux in units of 1024 bytes; both branches return bytes.
    return usage.ru_maxrss;
#else
    return static_cast<long long>(usage.ru_maxrss) * 1024;
#endif
}

} // namespace

TEST(HttpFileCompression, SizeAsksForTheFileItselfAndContentIsInflated)
{
    const std::string strContent = "hello, nginx"; // 12 bytes
    CompressingPeer peer(strContent);
    OnInit();
    SetSentinelError();
    // The peer leaves out the length when gzip is accepted, and a missing length gives size 0. The
    // 12 can therefore be had only by asking for the uncompressed form.
    EXPECT_EQ(DoGetHttpFileSize(peer.Url().c_str()), 12);
    std::string strBuf = Filled(32);
    EXPECT_EQ(DoGetHttpFileContent(peer.Url().c_str(), &strBuf[0], 32), 12);
    // The 12 bytes are the inflated text, so the length returned and the data copied both refer to
    // the file and not to what went over the wire.
    EXPECT_EQ(strBuf, strContent + Filled(20));
    // On a loaded machine Qt may send the GET again after the peer closed
    // the connection; every copy of it must accept gzip.
    const auto requests = peer.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].rfind("HEAD ", 0), 0u) << requests[0];
    // "identity" asks for the file without compression; the line breaks around it make sure that
    // the complete header line is compared.
    EXPECT_NE(requests[0].find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << requests[0];
    for (size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].rfind("GET ", 0), 0u) << requests[i];
        EXPECT_TRUE(AcceptsGzip(requests[i])) << "the content query keeps Qt's decompression: " << requests[i];
    }
    EXPECT_EQ(ErrorText(), "sentinel");
}

// The real nginx of the system, on a loopback port with a configuration of
// its own that compresses every text file.
TEST(HttpFileCompression, RealNginxReportsTheSize)
{
    if (TestNginx::Binary().empty())
        GTEST_SKIP() << "nginx is not installed";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string strDir = dir.path().toStdString();
    QDir(dir.path()).mkpath(QStringLiteral("www"));
    const std::string strContent = "hello, nginx";
    {
        std::ofstream file(strDir + "/www/f.txt", std::ios::binary);
        file << strContent;
    }
    int nPort = 0;
    close(ListenOnLoopback(1, &nPort));
    TestNginx nginx(strDir,
                    "  gzip on;\n  gzip_min_length 1;\n  gzip_types text/plain;\n  server { listen 127.0.0.1:" +
                        std::to_string(nPort) + "; root " + strDir + "/www; }",
                    {nPort});
    ASSERT_TRUE(nginx.IsRunning()) << "nginx did not come up: " << nginx.ErrorLog();
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(nPort) + "/f.txt";
    EXPECT_EQ(DoGetHttpFileSize(strUrl.c_str()), 12);
    std::string strBuf = Filled(32);
    EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), &strBuf[0], 32), 12);
    EXPECT_EQ(strBuf, strContent + Filled(20));
}

// ---- Replies larger than the caller's buffer ------------------------------------

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's quarantine keeps up to 256 MiB of freed memory resident.
const long long g_nGrowthLimit = (48LL + 256) << 20;
#else
const long long g_nGrowthLimit = 48LL << 20;
#endif

// Reading stops once the reply can no longer fit: an endless body and a body
// that inflates without end both give "buffer too small", and neither is held
// in memory beyond a small multiple of the buffer.
TEST(HttpFileContent, ReplyIsReadNoFurtherThanTheBufferCanTake)
{
    struct Row
    {
        const char* szName;
        std::vector<stPeerStep> steps;
    };
    const stGzipBomb bomb = GzipBomb();
    // States no length, so the reply cannot be refused from its headers; its size shows only while
    // the body is read.
    const std::string strOpenHead = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
    // Both bodies come to at least 400 MiB: 6400 pieces of 64 KiB, and 400 repeats of a block that
    // inflates to 1 MiB. The second is small on the wire, so a limit on the received bytes alone
    // would not stop it.
    const Row rows[] = {
        {"endless body", {{strOpenHead + "\r\n", 1, 0}, {std::string(64 * 1024, 'x'), 6400, 0}}},
        {"gzip bomb", {{strOpenHead + "Content-Encoding: gzip\r\n\r\n" + bomb.strFirst, 1, 0},
                       {bomb.strRepeat, 400, 0}}},
    };
    const int nBufLen = 1 << 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        HostilePeer peer(row.steps, "ok");
        const std::string strUrl = peer.BaseUrl() + "f.bin";
        SetSentinelError();
        // Filled before the first memory reading, so the buffer's own megabyte is already counted
        // and does not appear as growth.
        std::string strBuf = Filled(static_cast<size_t>(nBufLen));
        const long long nBefore = PeakResidentBytes();
        EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), &strBuf[0], nBufLen), 0);
        const long long nGrowth = PeakResidentBytes() - nBefore;
        EXPECT_EQ(LastError::m_nerror, -3);
        EXPECT_EQ(ErrorText(), "获取网络文件失败，缓存太小!");
        // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
        EXPECT_TRUE(strBuf == Filled(static_cast<size_t>(nBufLen))) << "the buffer is left untouched";
        EXPECT_LT(nGrowth, g_nGrowthLimit) << "the reply (400 MiB) was held in memory";
    }
}

// A reply that fits is read whole, compressed or not, however it arrives.
TEST(HttpFileContent, RepliesThatFitArriveWhole)
{
    const std::string strContent = PatternText(200000);
    struct Row
    {
        const char* szName;
        std::vector<stPeerStep> steps;
    };
    const std::string strOpenHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    const std::string strGzip = Gzip(strContent);
    // The same content in several forms: length stated or open, plain or compressed, in one piece
    // or split with a 50 ms pause. The split at 3000 falls inside the gzip stream, so inflating
    // must continue across pieces. "deflate" is tried with and without the zlib wrapper, since
    // servers send both.
    const Row rows[] = {
        {"length given", {{HostilePeer::Head(200, strContent.size()) + strContent, 1, 0}}},
        {"until close, in small pieces", {{strOpenHead + "\r\n", 1, 0}, {strContent.substr(0, 100000), 1, 0},
                                          {strContent.substr(100000), 1, 50}}},
        {"gzip", {{strOpenHead + "Content-Encoding: gzip\r\n\r\n" + strGzip, 1, 0}}},
        {"gzip in pieces", {{strOpenHead + "Content-Encoding: gzip\r\n\r\n" + strGzip.substr(0, 3000), 1, 0},
                            {strGzip.substr(3000), 1, 50}}},
        {"deflate as zlib data", {{strOpenHead + "Content-Encoding: deflate\r\n\r\n" + Compressed(strContent, 15), 1, 0}}},
        {"deflate as raw data", {{strOpenHead + "Content-Encoding: deflate\r\n\r\n" + Compressed(strContent, -15), 1, 0}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        // 200001 is the smallest buffer that holds 200000 bytes under the strictly-shorter rule;
        // 300000 leaves ample room.
        for (int nBufLen : {200001, 300000}) {
            HostilePeer peer(row.steps, "ok");
            std::string strBuf = Filled(300000);
            EXPECT_EQ(DoGetHttpFileContent((peer.BaseUrl() + "f").c_str(), &strBuf[0], nBufLen), 200000);
            // The last 100000 bytes must keep their filler, also when the buffer given was larger
            // than the reply.
            EXPECT_TRUE(strBuf == strContent + Filled(100000)) << "content differs";
        }
        // A new peer is needed because the earlier ones have used up their prepared reply and
        // would now answer "ok".
        HostilePeer peer(row.steps, "ok");
        std::string strBuf = Filled(300000);
        SetSentinelError();
        // A buffer exactly as long as the inflated content is one byte too small. For the
        // compressed rows this shows that the limit applies to inflated bytes.
        EXPECT_EQ(DoGetHttpFileContent((peer.BaseUrl() + "f").c_str(), &strBuf[0], 200000), 0);
        EXPECT_EQ(ErrorText(), "获取网络文件失败，缓存太小!");
    }
}

// A compressed body that does not inflate fails as Qt reports it, 399.
TEST(HttpFileContent, CorruptCompressedBodyIsANetworkError)
{
    // The first ten bytes are a complete gzip header, so the body is accepted as gzip and fails
    // only when the bytes after it are inflated.
    const std::string strBody = Gzip(std::string(5000, 'z')).substr(0, 10) + std::string(64, '\x55');
    HostilePeer peer({{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n" + strBody, 1, 0}}, "ok");
    OnInit();
    SetSentinelError();
    ClearLog();
    char buf[64];
    EXPECT_EQ(DoGetHttpFileContent((peer.BaseUrl() + "f").c_str(), buf, sizeof(buf)), 0);
    // Like a 404, a body that cannot be inflated is only logged; the record is written for a reply
    // that does not fit, not for this one.
    EXPECT_EQ(ErrorText(), "sentinel");
    EXPECT_TRUE(LogContains(2, "获取网络文件失败，错误码：399，StatusCode: 200"));
}

namespace {

// The reply's head, then the body in pieces of nPiece bytes; the first few
// after a short pause each, so that they arrive apart.
std::vector<stPeerStep> InPieces(const std::string& strHead, const std::string& strBody, size_t nPiece)
{
    std::vector<stPeerStep> steps = {{strHead, 1, 0}};
    // The last piece may be shorter: 300 bytes in sevens give 43 pieces, the last of 6. The list
    // already holds the head, so its size is 1 for the first piece and the first six get the 1 ms
    // pause. Pausing after every piece would make the 1-byte rows slow.
    for (size_t n = 0; n < strBody.size(); n += nPiece)
        steps.push_back({strBody.substr(n, nPiece), 1, steps.size() <= 6 ? 1 : 0});
    return steps;
}

} // namespace

// However the body is cut into pieces, and whether its length is stated or
// it runs until the peer closes, compressed or not: a body one byte shorter
// than the buffer arrives whole, one exactly as long as the buffer or one
// byte longer gives "buffer too small" and leaves the buffer untouched.
TEST(HttpFileContent, BodyInPiecesOfEverySizeAgainstTheBuffersBounds)
{
    struct Row
    {
        const char* szName;
        size_t nBody;  // bytes the caller gets
        size_t nPiece; // bytes per piece on the wire
        // The enumerator Gzip belongs to Row and is written Row::Gzip; it does not hide the
        // function Gzip that compresses the content further down.
        enum { Length, UntilClose, Gzip } eForm;
    };
    // Pieces of one byte less, exactly, and one byte more than 64 KiB, and one more than 1 MiB, so
    // that piece ends and likely internal block ends do not coincide. The smallest body is 40
    // bytes.
    const Row rows[] = {
        {"1-byte pieces, length stated", 40, 1, Row::Length},
        {"7-byte pieces, until close", 300, 7, Row::UntilClose},
        {"4 KiB pieces, length stated", 150000, 4096, Row::Length},
        {"64 KiB less one, until close", 300000, 65535, Row::UntilClose},
        {"64 KiB pieces, length stated", 300000, 65536, Row::Length},
        {"64 KiB and one, until close", 300000, 65537, Row::UntilClose},
        {"1 MiB and one, length stated", (2u << 20) + 5, (1u << 20) + 1, Row::Length},
        {"1 MiB and one, until close, beyond a batch", (9u << 20) + 3, (1u << 20) + 1, Row::UntilClose},
        {"gzip in 1-byte pieces", 300, 1, Row::Gzip},
        {"gzip in 4 KiB pieces", 300000, 4096, Row::Gzip},
        {"gzip in 64 KiB and one", (2u << 20) + 5, 65537, Row::Gzip},
    };
    const std::string strOpenHead = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        const std::string strContent = PatternText(row.nBody);
        std::vector<stPeerStep> steps;
        if (row.eForm == Row::Length)
            steps = InPieces(HostilePeer::Head(200, strContent.size()), strContent, row.nPiece);
        else if (row.eForm == Row::UntilClose)
            steps = InPieces(strOpenHead + "\r\n", strContent, row.nPiece);
        else
            steps = InPieces(strOpenHead + "Content-Encoding: gzip\r\n\r\n", Gzip(strContent), row.nPiece);
        // For the 40-byte body these are 41, 40 and 39. The smallest is still above 16, so the
        // early check of the buffer length cannot be what refuses it.
        for (size_t nBufLen : {row.nBody + 1, row.nBody, row.nBody - 1}) {
            SCOPED_TRACE("buffer of " + std::to_string(nBufLen));
            // Every repeat of the request, should Qt send it again, gets the same reply.
            HostilePeer peer(steps, "ok", 8);
            // Eight bytes more than the body, so that a write beyond the stated length shows in
            // the comparison below.
            std::string strBuf = Filled(row.nBody + 8);
            SetSentinelError();
            const bool bFits = nBufLen > row.nBody;
            EXPECT_EQ(DoGetHttpFileContent((peer.BaseUrl() + "f").c_str(), &strBuf[0], static_cast<int>(nBufLen)),
                      bFits ? static_cast<qint64>(row.nBody) : 0);
            EXPECT_TRUE(strBuf == (bFits ? strContent + Filled(8) : Filled(row.nBody + 8))) << "buffer differs";
            EXPECT_EQ(ErrorText(), bFits ? "sentinel" : "获取网络文件失败，缓存太小!");
        }
    }
}

// The body limit of the blocking request itself: a 200 reply stops at the
// limit and is marked cut; any other keeps the limit's first bytes and is
// read to its end. Only a whole 200 body shorter than the caller's room goes
// into the room; every other leaves it untouched.
TEST(HttpFileContent, BodyLimitCutsOkRepliesAndKeepsTheStartOfOthers)
{
    const std::string strBody = PatternText(300);
    struct Row
    {
        int nStatus;
        qint64 nLimit;
        bool bCut;
        int nError;
        size_t nKept;
    };
    // A limit equal to the body's length still counts as cut: with 300 of 300 bytes the request
    // stops at the limit, and only 301 lets a 200 reply end as whole. With 404 the same limits set
    // no mark and only shorten what is kept, while the network error stays 203.
    const Row rows[] = {
        {200, 100, true, 0, 100},   {200, 299, true, 0, 299},   {200, 300, true, 0, 300},
        {200, 301, false, 0, 300},  {404, 100, false, 203, 100}, {404, 300, false, 203, 300},
        {404, 301, false, 203, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.nStatus) + " with a limit of " + std::to_string(row.nLimit));
        // Pieces of 7 bytes do not line up with the limits: 14 pieces make 98 bytes, so a limit of
        // 100 falls inside the fifteenth and just two of its bytes may be kept.
        HostilePeer peer(InPieces(HostilePeer::Head(row.nStatus, strBody.size()), strBody, 7), "ok", 8);
        stNAMReply reply;
        // True for the 404 rows as well: the return value says that a reply was obtained, and
        // status, error and cut mark have to be read from the reply.
        ASSERT_TRUE(NetAccess::AccessBounded(reply, NAM_GET, QString::fromStdString(peer.BaseUrl() + "f"),
                                             QByteArray(), QString(), 10000, row.nLimit, nullptr));
        EXPECT_EQ(reply.nStatusCode, row.nStatus);
        EXPECT_EQ(reply.nError, row.nError);
        EXPECT_EQ(reply.bBodyCut, row.bCut);
        EXPECT_EQ(reply.baData.toStdString(), strBody.substr(0, row.nKept));

        // 300 is exactly the body's length and thus too small; 301 is the smallest room that takes
        // it.
        for (int nRoom : {300, 301}) {
            SCOPED_TRACE("room of " + std::to_string(nRoom));
            HostilePeer again(InPieces(HostilePeer::Head(row.nStatus, strBody.size()), strBody, 7), "ok", 8);
            // The memory is larger than either stated room, so writing past the room would be
            // visible.
            std::string strRoom = Filled(400);
            stBodyRoom room;
            room.pBuf = &strRoom[0];
            room.nBufLen = nRoom;
            stNAMReply placed;
            ASSERT_TRUE(NetAccess::AccessBounded(placed, NAM_GET, QString::fromStdString(again.BaseUrl() + "f"),
                                                 QByteArray(), QString(), 10000, row.nLimit, &room));
            // Of the fourteen combinations one places the body: status 200, limit 301 and room
            // 301.
            const bool bPlaced = row.nStatus == 200 && !row.bCut && nRoom > 300;
            // -1 means that nothing was placed, which keeps it apart from a count of bytes.
            EXPECT_EQ(room.nPlaced, bPlaced ? 300 : -1);
            // The body ends up in one place: once it is in the room baData is empty, otherwise
            // baData holds the kept bytes as it does without a room.
            EXPECT_EQ(placed.baData.toStdString(), bPlaced ? std::string() : strBody.substr(0, row.nKept));
            EXPECT_TRUE(strRoom == (bPlaced ? strBody + Filled(100) : Filled(400))) << "room differs";
        }
    }
}

// ---- What a reply's length may be ---------------------------------------------

TEST(HttpFileSize, NegativeOrAbsurdLengthGivesZero)
{
    struct Row
    {
        const char* szName;
        const char* szLength;
        qint64 nSize;
    };
    // 2^53 - 1 is the largest length accepted, and the value one above it already gives 0. Up to
    // that bound a double holds every whole number exactly.
    const Row rows[] = {
        {"negative", "-5", 0},
        {"largest 64-bit", "9223372036854775807", 0},
        {"above 2^53 - 1", "9007199254740992", 0},
        {"2^53 - 1", "9007199254740991", 9007199254740991LL},
    };
    OnInit();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        RawHttpServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + row.szLength
                             + "\r\nConnection: close\r\n\r\n");
        SetSentinelError();
        ClearLog();
        EXPECT_EQ(DoGetHttpFileSize((server.BaseUrl() + "f").c_str()), row.nSize);
        EXPECT_EQ(ErrorText(), "sentinel");
        // A refused length is logged at level 2 as the server sent it, and the error record stays
        // untouched. In this table a size of 0 stands for a refusal; a file that is really empty
        // is not among the rows.
        const std::string strLine = row.nSize == 0
            ? std::string("获取网络文件大小失败，文件大小非法：") + row.szLength
            : std::string("获取网络文件大小成功，") + row.szLength;
        EXPECT_TRUE(LogContains(row.nSize == 0 ? 2 : 6, strLine)) << strLine;
    }
}

// ---- Credentials in the address ------------------------------------------------------

TEST(HttpFileLog, PasswordInTheAddressIsMasked)
{
    FileServer file("secret file");
    // Seven characters are the scheme with its colon and slashes; what remains can follow a user
    // name and password.
    const std::string strHost = file.Url().substr(7); // "127.0.0.1:PORT/f.bin"
    const std::string strUrl = "http://reader:Pw-Hidden-9@" + strHost;
    const std::string strMasked = "http://reader:***@" + strHost;
    OnInit();
    ClearLog();
    // The request still succeeds with the login in the address, so the masking concerns the log
    // and not the address that is used.
    EXPECT_EQ(DoGetHttpFileSize(strUrl.c_str()), 11);
    char buf[32];
    EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), buf, sizeof(buf)), 11);
    EXPECT_TRUE(LogContains(6, g_szEntry + strMasked));
    EXPECT_TRUE(LogContains(1, "服务地址：" + strMasked));

    // The time-out lines too.
    RawHttpServer slow("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", 10000);
    const std::string strSlow = "http://reader:Pw-Hidden-9@" + slow.BaseUrl().substr(7) + "f";
    // A time-out makes the blocking request log the address itself, on a different path from the
    // lines checked above, so the masking is needed there as well.
    EXPECT_EQ(FileAccess::GetHttpFileSize(QString::fromStdString(strSlow), 300), 0);
    EXPECT_TRUE(LogContains(6, "BlockAccess地址: http://reader:***@" + slow.BaseUrl().substr(7) + "f"));
    // Goes through the whole log, successful queries and time-out alike, so a line that prints the
    // password in an unexpected place fails too.
    for (const auto& line : LoggedMessages())
        EXPECT_EQ(line.second.find("Pw-Hidden-9"), std::string::npos) << line.second;
}

// ---- Several host threads at once -------------------------------------------------

// File queries may run on several threads side by side; each gets its own
// result, and the process-wide record is always one whole record. Run under
// ThreadSanitizer (scripts/test-tsan) this also shows that the record is
// written and read without a data race.
TEST(HttpFileThreads, QueriesRunSideBySide)
{
    FileServer file("0123456789"); // 10 bytes
    const std::string strUrl = file.Url();
    // The texts that may stand beside each code. -3 has two because the early length check and the
    // reply that does not fit share it; a code outside the table, such as -5 for a time-out,
    // counts as wrong.
    const std::map<int, std::set<std::string>> records = {
        {-2, {"获取网络文件大小，http地址非法!"}},
        {-3, {"获取网络文件失败，缓存太小!", "获取网络文件，内存地址小于16!"}},
    };
    std::atomic<int> nWrong{0};
    auto work = [&] {
        for (int i = 0; i < 40; ++i) {
            char buf[32];
            // Five of the 40 rounds (0, 8, 16, 24, 32) make real requests. The others stay with
            // calls that fail before any request, so the record is rewritten quickly and the
            // threads meet on it often.
            if (i % 8 == 0) {
                if (DoGetHttpFileSize(strUrl.c_str()) != 10)
                    ++nWrong;
                // The copy has no terminating zero, so the comparison takes exactly ten bytes.
                if (DoGetHttpFileContent(strUrl.c_str(), buf, sizeof(buf)) != 10 || std::string(buf, 10) != "0123456789")
                    ++nWrong;
                // 16 is the smallest length accepted, and the ten bytes are shorter than it.
                if (DoGetHttpFileContent(strUrl.c_str(), buf, 16) != 10)
                    ++nWrong;
            }
            // Writes -2 into the shared record, and the next call with 8 bytes writes -3, so the
            // record changes twice in each round.
            if (DoGetHttpFileContent("ftp://127.0.0.1/f", buf, sizeof(buf)) != 0)
                ++nWrong;
            if (DoGetHttpFileContent(strUrl.c_str(), buf, 8) != 0)
                ++nWrong;
            char szText[128] = {};
            int nCode = 0;
            // The record is shared by the process, so what is read may come from another thread;
            // the check is therefore that code and text belong together, not that they are this
            // thread's own.
            if (DBGetLastError(szText, sizeof(szText), &nCode) != 0) {
                ++nWrong;
                continue;
            }
            // Each text is one of the code's own, never a mix of two records.
            const auto it = records.find(nCode);
            // strnlen stops at the end of the array, so a text without a terminator is not read
            // past it.
            const std::string strText(szText, strnlen(szText, sizeof(szText)));
            if (it == records.end() || it->second.count(strText) == 0)
                ++nWrong;
        }
    };
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back(work);
    // The threads use the counter, the address and the table by reference, so they must have ended
    // before the result is read and these go out of scope.
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(nWrong, 0);
}
