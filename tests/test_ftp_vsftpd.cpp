// Both FTP roads against the system's vsftpd: why a failure happened, in the
// server's words; a busy server that is not a time-out; implicit TLS; and a
// rate-limited upload that the server completes.
#include "ftpserver.h"
#include "testcerts.h"
#include "testsupport.h"
#include "vsftpdserver.h"
#include "vesksqlwebinterface.h"

#include <QTcpSocket>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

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
