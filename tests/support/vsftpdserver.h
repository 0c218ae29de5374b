#ifndef VSFTPDSERVER_H
#define VSFTPDSERVER_H

// The system's vsftpd on a loopback port for the tests, in the foreground
// with a configuration of its own: anonymous login (user "anonymous", any
// password) into a temporary root whose folder "pub/" takes uploads, and
// nothing under /etc read or changed. vsftpd wants root (it changes root
// and user for every session), so without root there is no server. It is
// stopped when the object goes away.

#include <QProcess>
#include <QTemporaryDir>

#include <string>

namespace vesktest {

class TestVsftpd
{
public:
    // The vsftpd binary, or empty when none is installed.
    static std::string Binary();
    // Why no server can run here (not installed, not root), or empty.
    static std::string Unavailable();

    // strExtra: configuration lines on top of the base ones ("anon_max_rate=15000\n").
    explicit TestVsftpd(const std::string& strExtra = std::string());
    ~TestVsftpd();
    TestVsftpd(const TestVsftpd&) = delete;
    TestVsftpd& operator=(const TestVsftpd&) = delete;

    bool IsRunning() const { return m_bUp; }
    int Port() const { return m_nPort; }
    // The folder that keeps the test's files (certificates, say).
    std::string Folder() const;
    // "ftp://127.0.0.1:PORT/pub/" + strName (with another scheme if given).
    std::string Url(const std::string& strName, const std::string& strScheme = "ftp") const;
    // The content of pub/strName, empty when it is missing.
    std::string FileContent(const std::string& strName) const;
    // vsftpd's own log of transfers and logins.
    std::string Log() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_nPort = 0;
    bool m_bUp = false;
};

} // namespace vesktest

#endif
