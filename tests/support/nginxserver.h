#ifndef NGINXSERVER_H
#define NGINXSERVER_H

// The system's nginx on loopback ports for the tests, with a configuration,
// a pid file and temporary paths of its own in a folder the test owns. It is
// stopped when the object goes away.

#include <QProcess>

#include <string>
#include <vector>

namespace vesktest {

class TestNginx
{
public:
    // The nginx binary, or empty when none is installed.
    static std::string Binary();

    // strHttp goes inside "http { }" as it is; nginx runs in strDir and
    // counts as up once every port of nPorts accepts.
    TestNginx(const std::string& strDir, const std::string& strHttp, const std::vector<int>& nPorts);
    ~TestNginx();
    TestNginx(const TestNginx&) = delete;
    TestNginx& operator=(const TestNginx&) = delete;

    bool IsRunning() const { return m_bUp; }
    // What nginx wrote to its error log, for a failure message.
    std::string ErrorLog() const;

private:
    std::string m_strDir;
    QProcess m_process;
    bool m_bUp = false;
};

} // namespace vesktest

#endif
