// HTTPS against the system's nginx with certificates of a private authority
// made for the test: the host names its authority through SSL_CERT_FILE or
// SSL_CERT_DIR, and every road trusts it then, and only then; a certificate
// for another name, an expired one and one of another authority are refused
// whatever the host names.
#include "childprocess.h"
#include "errorrecord.h"
#include "fileaccess.h"
#include "nginxserver.h"
#include "servicetransport.h"
#include "testcerts.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QSslError>
#include <QTemporaryDir>

#include <cstdlib>
#include <fstream>

using namespace vesktest;

namespace {

const std::string g_strContent = "{\"code\":0}";

// The host's variables for one case: none, the authority's file, or a hashed
// folder holding it.
enum class Trust
{
    None,
    File,
    Folder,
};

const char* TrustName(Trust eTrust)
{
    switch (eTrust) {
    case Trust::None:
        return "no variable";
    case Trust::File:
        return "SSL_CERT_FILE";
    case Trust::Folder:
        return "SSL_CERT_DIR";
    }
    return "";
}

// One road of an HTTPS request: true when the file came back whole.
struct stRoad
{
    const char* szName;
    std::function<bool(const std::string& strUrl)> fnFetch;
};

bool FetchThrough(ServiceRoad eRoad, const std::string& strUrl)
{
    CErrorRecord record;
    CServiceTransport transport(eRoad, record);
    QByteArray baReply;
    return transport.Get(QString::fromStdString(strUrl), QString(), baReply, 10000) == 0 &&
           baReply.toStdString() == g_strContent;
}

const stRoad g_roads[] = {
    {"curl road", [](const std::string& strUrl) { return FetchThrough(ServiceRoad::Curl, strUrl); }},
    {"Qt road", [](const std::string& strUrl) { return FetchThrough(ServiceRoad::NetAccess, strUrl); }},
    {"file size query",
     [](const std::string& strUrl) {
         return FileAccess::GetHttpFileSize(QString::fromStdString(strUrl), 10000) ==
                static_cast<qint64>(g_strContent.size());
     }},
};

// Four TLS servers in one nginx, each with a certificate of its own.
class HostCa : public ::testing::Test
{
protected:
    struct stServer
    {
        const char* szName;
        stServerCert cert;
        bool bTrustworthy; // with the authority named, the request succeeds
        int nPort = 0;
    };

    void SetUp() override
    {
        if (TestNginx::Binary().empty())
            GTEST_SKIP() << "nginx is not installed";
        ASSERT_TRUE(m_dir.isValid());
        const std::string strDir = m_dir.path().toStdString();
        TestCertificates ca(strDir, "VeskTestCa");
        TestCertificates other(strDir, "OtherCa");
        ASSERT_TRUE(ca.IsValid() && other.IsValid());
        m_strCaFile = ca.CaFile();
        m_strCaFolder = ca.HashedFolder("hashed");
        ASSERT_FALSE(m_strCaFolder.empty());
        m_servers = {
            {"good", ca.Issue("good", "IP:127.0.0.1"), true},
            {"wrong name", ca.Issue("wrongname", "DNS:other.example"), false},
            {"expired", ca.Issue("expired", "IP:127.0.0.1", true), false},
            {"other authority", other.Issue("untrusted", "IP:127.0.0.1"), false},
        };
        QDir(m_dir.path()).mkpath(QStringLiteral("www"));
        std::ofstream(strDir + "/www/f.txt", std::ios::binary) << g_strContent;
        std::string strHttp;
        std::vector<int> ports;
        for (stServer& server : m_servers) {
            ASSERT_FALSE(server.cert.strCert.empty()) << server.szName;
            close(ListenOnLoopback(1, &server.nPort));
            ports.push_back(server.nPort);
            strHttp += "  server { listen 127.0.0.1:" + std::to_string(server.nPort) + " ssl; ssl_certificate " +
                       server.cert.strCert + "; ssl_certificate_key " + server.cert.strKey + "; root " + strDir +
                       "/www; }\n";
        }
        m_nginx.reset(new TestNginx(strDir, strHttp, ports));
        ASSERT_TRUE(m_nginx->IsRunning()) << m_nginx->ErrorLog();
    }

    void TearDown() override { SetTrust(Trust::None); }

    void SetTrust(Trust eTrust)
    {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        if (eTrust == Trust::File)
            setenv("SSL_CERT_FILE", m_strCaFile.c_str(), 1);
        else if (eTrust == Trust::Folder)
            setenv("SSL_CERT_DIR", m_strCaFolder.c_str(), 1);
    }

    static std::string Url(const stServer& server)
    {
        return "https://127.0.0.1:" + std::to_string(server.nPort) + "/f.txt";
    }

    QTemporaryDir m_dir;
    std::string m_strCaFile;
    std::string m_strCaFolder;
    std::vector<stServer> m_servers;
    std::unique_ptr<TestNginx> m_nginx;
};

} // namespace

TEST_F(HostCa, TrustFollowsTheHostsVariablesOnEveryRoad)
{
    for (Trust eTrust : {Trust::None, Trust::File, Trust::Folder}) {
        SetTrust(eTrust);
        for (const stServer& server : m_servers) {
            const bool bExpected = server.bTrustworthy && eTrust != Trust::None;
            for (const stRoad& road : g_roads)
                EXPECT_EQ(road.fnFetch(Url(server)), bExpected)
                    << road.szName << ", " << server.szName << " certificate, " << TrustName(eTrust);
        }
    }
}

// A variable that names nothing usable changes nothing: the private
// authority stays unknown and the request is refused, not let through.
TEST_F(HostCa, UnusableVariablesTrustNothingMore)
{
    const std::string strMissing = m_dir.filePath(QStringLiteral("missing.pem")).toStdString();
    const std::string strNotPem = m_dir.filePath(QStringLiteral("www/f.txt")).toStdString();
    for (const std::string& strValue : {std::string(), strMissing, strNotPem}) {
        setenv("SSL_CERT_FILE", strValue.c_str(), 1);
        setenv("SSL_CERT_DIR", strValue.c_str(), 1);
        for (const stRoad& road : g_roads)
            EXPECT_FALSE(road.fnFetch(Url(m_servers[0]))) << road.szName << ", variables \"" << strValue << "\"";
    }
}

// A refused certificate gives 0 like a missing file; the log says which
// check refused it, in Qt's words, after the line of the failed reply.
TEST_F(HostCa, FileQueriesLogWhyTheCertificateWasRefused)
{
    SetTrust(Trust::File);
    OnInit();
    const QSslError::SslError reasons[] = {QSslError::HostNameMismatch, QSslError::CertificateExpired,
                                           QSslError::UnableToGetLocalIssuerCertificate};
    for (size_t i = 1; i < m_servers.size(); ++i) {
        const stServer& server = m_servers[i];
        SCOPED_TRACE(server.szName);
        const std::string strReason = QSslError(reasons[i - 1]).errorString().toStdString();
        const std::string strUrl = Url(server);
        std::string strBuf = Filled(64);
        ClearLog();
        EXPECT_EQ(DoGetHttpFileSize(strUrl.c_str()), 0);
        EXPECT_EQ(DoGetHttpFileContent(strUrl.c_str(), &strBuf[0], 64), 0);
        EXPECT_EQ(strBuf, Filled(64));
        const auto logged = LoggedMessages();
        // Each query: the entry line, the address, the failed reply, the reason.
        ASSERT_EQ(logged.size(), 8u);
        EXPECT_EQ(logged[2], std::make_pair(2, std::string("获取网络文件大小失败，错误码：6，StatusCode: 0")));
        EXPECT_EQ(logged[6], std::make_pair(2, std::string("获取网络文件失败，错误码：6，StatusCode: 0")));
        for (size_t nLine : {3u, 7u}) {
            EXPECT_EQ(logged[nLine].first, 2);
            EXPECT_EQ(logged[nLine].second.rfind("证书未被接受：", 0), 0u) << logged[nLine].second;
            EXPECT_TRUE(Contains(logged[nLine].second, strReason)) << logged[nLine].second;
        }
    }
    DoRelease(false, nullptr);
}

// The command-line host tells a refused certificate from a file without a size.
TEST_F(HostCa, CommandLineSaysTheCertificateWasNotAccepted)
{
    const std::string strUrl = Url(m_servers[2]); // expired
    const std::string strReason = QSslError(QSslError::CertificateExpired).errorString().toStdString();
    stChildInput input;
    input.bLeakCheck = false;
    input.env = {{"SSL_CERT_FILE", m_strCaFile}};
    for (const char* szCommand : {"file-size", "file-get"}) {
        SCOPED_TRACE(szCommand);
        const stChildRun run = RunChild(QStringLiteral(VESK_BINARY_DIR "/bin/vesksql"), {Q(szCommand), Q(strUrl)}, input);
        EXPECT_NE(run.nExit, 0) << run;
        EXPECT_TRUE(Contains(run.strErr, strUrl + ": the server's certificate was not accepted (")) << run;
        EXPECT_TRUE(Contains(run.strErr, strReason)) << run;
        EXPECT_FALSE(Contains(run.strErr, "stated no size")) << run;
    }
    // Trusted, the same file comes back.
    const stChildRun run = RunChild(QStringLiteral(VESK_BINARY_DIR "/bin/vesksql"), {Q("file-get"), Q(Url(m_servers[0]))}, input);
    EXPECT_EQ(run.nExit, 0) << run;
    EXPECT_EQ(run.strOut, g_strContent);
}

// The certificates named are kept between requests, and read again once
// the file changes: a host that replaces its authority's file is heard.
TEST_F(HostCa, ChangedAuthorityFileIsReadAgain)
{
    const std::string strFile = m_dir.filePath(QStringLiteral("host-ca.pem")).toStdString();
    const auto writeFrom = [&](const std::string& strSource, int nSecondsAgo) {
        QFile::remove(QString::fromStdString(strFile));
        ASSERT_TRUE(QFile::copy(QString::fromStdString(strSource), QString::fromStdString(strFile)));
        // A time of its own, so that the change shows however fast the copies come.
        QFile file(QString::fromStdString(strFile));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(QDateTime::currentDateTime().addSecs(-nSecondsAgo), QFileDevice::FileModificationTime));
    };
    const std::string strOtherCa = m_dir.filePath(QStringLiteral("OtherCa.crt")).toStdString();
    setenv("SSL_CERT_FILE", strFile.c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    writeFrom(strOtherCa, 100);
    EXPECT_FALSE(FetchThrough(ServiceRoad::NetAccess, Url(m_servers[0])));
    writeFrom(m_strCaFile, 50);
    EXPECT_TRUE(FetchThrough(ServiceRoad::NetAccess, Url(m_servers[0])));
    EXPECT_TRUE(FetchThrough(ServiceRoad::Curl, Url(m_servers[0])));
}
