// Both FTP roads against the system's vsftpd: why a failure happened, in the
// server's words; a busy server that is not a time-out; implicit TLS; and a
// rate-limited upload that the server completes.
#include "ftpserver.h"
#include "loopbackpeer.h"
#include "testcerts.h"
#include "testsupport.h"
#include "vsftpdserver.h"
#include "vesksqlwebinterface.h"

#include <QTcpSocket>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesktest;

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// One road of an upload of strContent to strUrl; 0 or 1 as the call gives.
struct stRoad
{
    const char* szName;
    std::function<int(const std::string& strUrl, const std::string& strContent)> fnUpload;
};

// The curl road logs in with its arguments; the Qt road with the URL's own
// login, which these servers take as it comes ("anonymous" without one).
const stRoad g_roads[] = {
    {"curl road",
     [](const std::string& strUrl, const std::string& strContent) {
         return DoCurlUploadFtpFileContent("anonymous", "guest", strContent.data(), static_cast<int>(strContent.size()),
                                           strUrl.c_str());
     }},
    {"Qt road",
     [](const std::string& strUrl, const std::string& strContent) {
         return DoUploadFtpFileContent(strContent.data(), static_cast<int>(strContent.size()), strUrl.c_str());
     }},
};

class Vsftpd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string strWhy = TestVsftpd::Unavailable();
        if (!strWhy.empty())
            GTEST_SKIP() << strWhy;
        OnInit();
        ClearLog();
    }
    void TearDown() override { DoRelease(false, nullptr); }

    // A folder of the test's own, for certificates.
    std::string Folder() const { return m_dir.path().toStdString(); }

    QTemporaryDir m_dir;
};

} // namespace

TEST_F(Vsftpd, UploadsArriveByteExactOnBothRoads)
{
    TestVsftpd server;
    ASSERT_TRUE(server.IsRunning());
    const std::string strContent = PatternBytes(100 * 1000);
    for (const stRoad& road : g_roads) {
        SCOPED_TRACE(road.szName);
        const std::string strName = std::string(road.szName[0] == 'c' ? "curl" : "qt") + ".bin";
        EXPECT_EQ(road.fnUpload(server.Url(strName), strContent), 0) << server.Log();
        EXPECT_TRUE(server.FileContent(strName) == strContent);
    }
}

// vsftpd refuses a login without TLS in its reply to USER; both roads say
// so after their own failure line.
TEST_F(Vsftpd, RefusedLoginLogsTheServersReply)
{
    TestCertificates ca(Folder(), "VsftpdCa");
    ASSERT_TRUE(ca.IsValid());
    const stServerCert cert = ca.Issue("vsftpd", "IP:127.0.0.1");
    ASSERT_FALSE(cert.strCert.empty());
    TestVsftpd server("local_enable=YES\nssl_enable=YES\nrsa_cert_file=" + cert.strCert +
                      "\nrsa_private_key_file=" + cert.strKey + "\n");
    ASSERT_TRUE(server.IsRunning());
    const std::string strReply = "530 Non-anonymous sessions must use encryption.";

    EXPECT_EQ(DoCurlUploadFtpFileContent("vesk", "Pw-4711", "x", 1, server.Url("a.txt").c_str()), 1);
    const Lines curlLines = LoggedMessages();
    ASSERT_EQ(curlLines.size(), 4u);
    EXPECT_EQ(curlLines[2].first, 2);
    EXPECT_EQ(curlLines[2].second.rfind("上传内存失败 ftp返回码530 ", 0), 0u) << curlLines[2].second;
    EXPECT_EQ(curlLines[3], std::make_pair(2, "Ftp服务器最后答复：" + strReply));

    ClearLog();
    const std::string strQtUrl = "ftp://vesk:Pw-4711@127.0.0.1:" + std::to_string(server.Port()) + "/pub/a.txt";
    EXPECT_EQ(DoUploadFtpFileContent("x", 1, strQtUrl.c_str()), 1);
    const Lines qtLines = LoggedMessages();
    ASSERT_GE(qtLines.size(), 2u);
    EXPECT_EQ(qtLines[qtLines.size() - 2].second.rfind("文件上传Ftp失败(", 0), 0u) << qtLines[qtLines.size() - 2].second;
    EXPECT_EQ(qtLines.back(), std::make_pair(2, "Ftp服务器最后答复：" + strReply));
    for (const auto& line : qtLines)
        EXPECT_EQ(line.second.find("Pw-4711"), std::string::npos) << line.second;
}

// A server that has no room greets with 421 and closes: a refusal, with the
// server's words, not a time-out.
TEST_F(Vsftpd, BusyServerIsNotATimeOut)
{
    TestVsftpd server("max_clients=1\n");
    ASSERT_TRUE(server.IsRunning());
    // The one session; the start's own probe may still hold the place a moment.
    QTcpSocket holder;
    bool bHeld = false;
    for (int i = 0; i < 100 && !bHeld; ++i) {
        holder.abort();
        holder.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(server.Port()));
        bHeld = holder.waitForConnected(5000) && holder.waitForReadyRead(5000) && holder.readAll().startsWith("220");
        if (!bHeld)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(bHeld);
    for (const stRoad& road : g_roads) {
        SCOPED_TRACE(road.szName);
        ClearLog();
        EXPECT_EQ(road.fnUpload(server.Url("busy.txt"), "x"), 1);
        const Lines logged = LoggedMessages();
        ASSERT_GE(logged.size(), 2u);
        const std::string& strFailure = logged[logged.size() - 2].second;
        EXPECT_EQ(strFailure.find("curl返回码" + std::to_string(CURLE_OPERATION_TIMEDOUT)), std::string::npos)
            << strFailure;
        EXPECT_EQ(strFailure.find("Operation canceled"), std::string::npos) << strFailure;
        EXPECT_EQ(logged.back().second.rfind("Ftp服务器最后答复：421 ", 0), 0u) << logged.back().second;
    }
}

// ftps:// (TLS from the first byte) on the curl road: the certificate and its
// name are checked, against the authority the host names.
TEST_F(Vsftpd, ImplicitTlsChecksTheCertificate)
{
    TestCertificates ca(Folder(), "VsftpdCa");
    ASSERT_TRUE(ca.IsValid());
    struct stRow
    {
        const char* szName;
        std::string strSubjectAltName;
        bool bNameTheAuthority;
        int nResult;
    };
    const stRow rows[] = {
        {"trusted", "IP:127.0.0.1", true, 0},
        {"authority unknown", "IP:127.0.0.1", false, 1},
        {"wrong name", "DNS:other.example", true, 1},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const stServerCert cert = ca.Issue(std::string("ftps") + std::to_string(&row - rows), row.strSubjectAltName);
        ASSERT_FALSE(cert.strCert.empty());
        TestVsftpd server("ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nrequire_ssl_reuse=NO\n"
                          "ssl_ciphers=HIGH\nrsa_cert_file=" + cert.strCert + "\nrsa_private_key_file=" + cert.strKey + "\n");
        ASSERT_TRUE(server.IsRunning());
        if (row.bNameTheAuthority)
            setenv("SSL_CERT_FILE", ca.CaFile().c_str(), 1);
        else
            unsetenv("SSL_CERT_FILE");
        const std::string strContent = PatternBytes(20000);
        EXPECT_EQ(DoCurlUploadFtpFileContent("anonymous", "guest", strContent.data(), static_cast<int>(strContent.size()),
                                             server.Url("tls.bin", "ftps").c_str()),
                  row.nResult)
            << server.Log();
        EXPECT_EQ(server.FileContent("tls.bin") == strContent, row.nResult == 0);
        unsetenv("SSL_CERT_FILE");
    }
}

// ---- Slow servers after the last byte (ctest label "slow") ---------------------------

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// vsftpd at 15000 bytes a second, a common setting: the client hands its
// last byte to the kernel long before vsftpd has read it, and vsftpd's
// final reply comes well after the 30 s of silence the watch allows.
void ExpectRateLimitedUploadSucceeds(const stRoad& road)
{
    if (!TestVsftpd::Unavailable().empty())
        GTEST_SKIP() << TestVsftpd::Unavailable();
    TestVsftpd server("anon_max_rate=15000\n");
    ASSERT_TRUE(server.IsRunning());
    OnInit();
    ClearLog();
    const std::string strContent = PatternBytes(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(road.fnUpload(server.Url("slow.bin"), strContent), 0) << server.Log();
    EXPECT_GT(SecondsSince(start), 45.0) << "the rate limit was too weak to show anything";
    EXPECT_TRUE(server.FileContent("slow.bin") == strContent) << "content differs";
    EXPECT_NE(server.Log().find("OK UPLOAD"), std::string::npos) << server.Log();
    DoRelease(false, nullptr);
}

} // namespace

TEST(VsftpdSlow, RateLimitedUploadSucceedsOnTheCurlRoad)
{
    ExpectRateLimitedUploadSucceeds(g_roads[0]);
}

TEST(VsftpdSlow, RateLimitedUploadSucceedsOnTheQtRoad)
{
    ExpectRateLimitedUploadSucceeds(g_roads[1]);
}

namespace {

// A scripted FTP server whose data connection has a 4 MiB receive buffer
// and is read at nBytesPerSecond: the client's whole upload lies in that
// buffer long before the server has read it. The final reply follows the
// last byte read, or, with bFinalReply false, never comes.
class SlowReadingPeer
{
public:
    SlowReadingPeer(size_t nBytesPerSecond, bool bFinalReply)
        : m_nBytesPerSecond(nBytesPerSecond), m_bFinalReply(bFinalReply),
          m_peer(4, [this](int nClient) { Converse(nClient); })
    {
    }

    std::string Url(const std::string& strName) const
    {
        return "ftp://127.0.0.1:" + std::to_string(m_peer.Port()) + "/" + strName;
    }
    std::string Content() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_strContent;
    }

private:
    static constexpr int sm_nReceiveBuffer = 4 * 1024 * 1024;

    // A passive data port whose connections get the large receive buffer.
    int OpenDataPort(int& nPort) const
    {
        const int nListen = BindLoopback(false, &nPort);
        setsockopt(nListen, SOL_SOCKET, SO_RCVBUF, &sm_nReceiveBuffer, sizeof(sm_nReceiveBuffer));
        listen(nListen, 1);
        return nListen;
    }

    // Reads the upload at the set rate, a tenth of a second's worth at a time.
    void ReadSlowly(int nData)
    {
        std::string strPiece(m_nBytesPerSecond / 10, '\0');
        while (!m_peer.Stopping()) {
            const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
            const ssize_t n = recv(nData, &strPiece[0], strPiece.size(), MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return;
            if (n > 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_strContent.append(strPiece.data(), static_cast<size_t>(n));
            }
            std::this_thread::sleep_until(next);
        }
    }

    void Converse(int nClient)
    {
        int nListen = -1;
        std::string strBuffer;
        std::string strLine;
        m_peer.Send(nClient, "220 Slow reader.\r\n");
        while (m_peer.ReadLine(nClient, strBuffer, strLine)) {
            const std::string strCommand = strLine.substr(0, strLine.find(' '));
            int nPort = 0;
            if (strCommand == "USER") {
                m_peer.Send(nClient, "331 Password.\r\n");
            } else if (strCommand == "PASS") {
                m_peer.Send(nClient, "230 In.\r\n");
            } else if (strCommand == "PWD") {
                m_peer.Send(nClient, "257 \"/\"\r\n");
            } else if (strCommand == "CWD" || strCommand == "TYPE") {
                m_peer.Send(nClient, "200 Ok.\r\n");
            } else if (strCommand == "EPSV") {
                nListen = OpenDataPort(nPort);
                m_peer.Send(nClient, "229 Entering Extended Passive Mode (|||" + std::to_string(nPort) + "|)\r\n");
            } else if (strCommand == "STOR" && nListen >= 0) {
                m_peer.Send(nClient, "150 Ok to send data.\r\n");
                pollfd pfd{nListen, POLLIN, 0};
                const int nData = poll(&pfd, 1, 10000) > 0 ? accept(nListen, nullptr, nullptr) : -1;
                if (nData >= 0) {
                    ReadSlowly(nData);
                    close(nData);
                }
                if (m_bFinalReply)
                    m_peer.Send(nClient, "226 Transfer complete.\r\n");
            } else if (strCommand == "QUIT") {
                m_peer.Send(nClient, "221 Bye.\r\n");
                break;
            } else {
                m_peer.Send(nClient, "502 Not here.\r\n");
            }
        }
        if (nListen >= 0)
            close(nListen);
    }

    size_t m_nBytesPerSecond;
    bool m_bFinalReply;
    mutable std::mutex m_mutex;
    std::string m_strContent;
    LoopbackPeer m_peer; // last: its threads end before the members above go
};

// 1 MiB read at 12 KB/s: the last byte leaves at once, the final reply
// comes some 87 s later, with nothing moving in between.
void ExpectSlowReaderSucceeds(const stRoad& road)
{
    SlowReadingPeer peer(12000, true);
    OnInit();
    ClearLog();
    const std::string strContent = PatternBytes(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(road.fnUpload(peer.Url("slow.bin"), strContent), 0);
    EXPECT_GT(SecondsSince(start), 60.0) << "the peer read faster than it should";
    EXPECT_TRUE(peer.Content() == strContent) << "content differs";
    EXPECT_EQ(LoggedMessages().size(), road.szName[0] == 'c' ? 2u : 0u) << "a success logs its own lines only";
    DoRelease(false, nullptr);
}

} // namespace

TEST(SlowReaderSlow, UploadSucceedsOnTheCurlRoad)
{
    ExpectSlowReaderSucceeds(g_roads[0]);
}

TEST(SlowReaderSlow, UploadSucceedsOnTheQtRoad)
{
    ExpectSlowReaderSucceeds(g_roads[1]);
}

// A server that reads everything and then never answers ends the call once
// the wait after the last byte is over: 30 s, and a second per 8 KiB sent.
TEST(SlowReaderSlow, SilenceAfterTheLastByteEndsTheCall)
{
    SlowReadingPeer peer(10 * 1000 * 1000, false);
    OnInit();
    ClearLog();
    const std::string strContent = PatternBytes(80 * 1024); // 10 s on top of the 30
    for (const stRoad& road : g_roads) {
        SCOPED_TRACE(road.szName);
        ClearLog();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(road.fnUpload(peer.Url("silent.bin"), strContent), 1);
        const double dSeconds = SecondsSince(start);
        EXPECT_GE(dSeconds, 39.0);
        EXPECT_LT(dSeconds, 100.0);
        const Lines logged = LoggedMessages();
        ASSERT_GE(logged.size(), 2u);
        EXPECT_EQ(logged.back(), std::make_pair(2, std::string("Ftp服务器最后答复：150 Ok to send data.")));
    }
    DoRelease(false, nullptr);
}
