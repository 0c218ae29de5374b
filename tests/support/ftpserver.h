#ifndef FTPSERVER_H
#define FTPSERVER_H

// A real FTP server on 127.0.0.1 for the tests: pyftpdlib started as a child
// process with one user, a password and a temporary root; anonymous login is
// refused and commands are decoded as GBK. The server is killed and its root
// removed when the object goes away.

#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesktest {

class TestFtpServer
{
public:
    // strScript is the path of support/ftpserver.py.
    // strMode: empty, or a mode of the script ("refuse-stor", "drop-data",
    // "throttled", "no-list").
    explicit TestFtpServer(const std::string& strScript, const std::string& strUser = "vesk",
                           const std::string& strPassword = "Pw-4711",
                           const std::string& strMode = std::string());
    ~TestFtpServer();
    TestFtpServer(const TestFtpServer&) = delete;
    TestFtpServer& operator=(const TestFtpServer&) = delete;

    // False when the server did not come up; the reason went to stderr.
    bool IsRunning() const { return m_nPort > 0; }
    int Port() const { return m_nPort; }
    const std::string& User() const { return m_strUser; }
    const std::string& Password() const { return m_strPassword; }

    // "ftp://127.0.0.1:PORT/" + strPath, without credentials.
    std::string Url(const std::string& strPath = std::string()) const;
    // The same with "user:password@" in front of the host.
    std::string UrlWithLogin(const std::string& strUser, const std::string& strPassword,
                             const std::string& strPath = std::string()) const;

    // Files under the server's root, by UTF-8 path relative to it.
    bool HasFile(const std::string& strPath) const;
    std::string FileContent(const std::string& strPath) const;
    void PutFile(const std::string& strPath, const std::string& strContent) const;
    std::string Root() const;

    // Every command line the server received, raw bytes without CRLF, the
    // argument of PASS masked.
    std::vector<std::string> Commands() const;
    bool Received(const std::string& strLine) const;
    void ClearCommands() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    std::string m_strUser;
    std::string m_strPassword;
    int m_nPort = 0;
};

// Writes strContent to strName (UTF-8) under dir and gives the full path.
std::string WriteLocalFile(const QTemporaryDir& dir, const std::string& strName,
                           const std::string& strContent);
// nSize bytes of every value, zero included, the same on every run.
std::string PatternBytes(size_t nSize);

#ifdef VESK_TEST_SOURCE_DIR
// A server, a local folder and a client whose creation bound the log
// library, so that every test reads what was logged.
class FtpTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_server.IsRunning());
        ASSERT_TRUE(m_local.isValid());
        m_pClient = OnInit();
        ClearLog();
    }
    void TearDown() override { DoRelease(true, m_pClient); }

    TestFtpServer m_server{VESK_TEST_SOURCE_DIR "/support/ftpserver.py"};
    QTemporaryDir m_local;
    CHttpInterface* m_pClient = nullptr;
};
#endif

} // namespace vesktest

#endif
