#include "nginxserver.h"

#include "childprocess.h"

#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesktest {

namespace {

bool Accepts(int nPort)
{
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bUp = connect(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(nSocket);
    return bUp;
}

} // namespace

std::string TestNginx::Binary()
{
    for (const char* szPath : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/opt/homebrew/bin/nginx",
                               "/usr/local/bin/nginx"}) {
        if (access(szPath, X_OK) == 0)
            return szPath;
    }
    return std::string();
}

TestNginx::TestNginx(const std::string& strDir, const std::string& strHttp, const std::vector<int>& nPorts)
    : m_strDir(strDir)
{
    const std::string strNginx = Binary();
    if (strNginx.empty())
        return;
    const std::string strConf = strDir + "/nginx.conf";
    {
        std::ofstream conf(strConf);
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "error_log " << strDir << "/error.log;\npid " << strDir << "/nginx.pid;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n  access_log off;\n  types { text/plain txt; }\n";
        for (const char* szTemp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << szTemp << "_temp_path " << strDir << "/" << szTemp << ";\n";
        conf << strHttp << "\n}\n";
    }
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const QString strPrefix = QString::fromStdString(strDir);
    m_process.start(QString::fromStdString(strNginx),
                    {QStringLiteral("-p"), strPrefix, QStringLiteral("-c"), QString::fromStdString(strConf),
                     QStringLiteral("-e"), strPrefix + QStringLiteral("/error.log")});
    if (!m_process.waitForStarted(5000))
        return;
    for (int i = 0; i < 500 && !m_bUp && m_process.state() == QProcess::Running; ++i) {
        m_bUp = true;
        for (int nPort : nPorts)
            m_bUp = m_bUp && Accepts(nPort);
        if (!m_bUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TestNginx::~TestNginx()
{
    StopChild(m_process);
}

std::string TestNginx::ErrorLog() const
{
    std::ifstream file(m_strDir + "/error.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace vesktest
