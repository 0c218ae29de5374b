#include "vsftpdserver.h"

#include "childprocess.h"

#include "testsupport.h"

#include <QDir>
#include <QString>
#include <QTcpSocket>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesktest {

namespace {

std::string ReadAll(const std::string& strPath)
{
    std::ifstream file(strPath, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The unprivileged user of anonymous sessions: Debian's package makes "ftp".
const passwd* AnonymousUser()
{
    const passwd* pUser = getpwnam("ftp");
    return pUser ? pUser : getpwnam("nobody");
}

} // namespace

std::string TestVsftpd::Binary()
{
    for (const char* szPath : {"/usr/sbin/vsftpd", "/usr/local/sbin/vsftpd", "/opt/homebrew/sbin/vsftpd"}) {
        if (access(szPath, X_OK) == 0)
            return szPath;
    }
    return std::string();
}

std::string TestVsftpd::Unavailable()
{
    if (Binary().empty())
        return "vsftpd is not installed";
    if (geteuid() != 0)
        return "vsftpd runs as root only";
    if (!AnonymousUser())
        return "no user for anonymous sessions";
    return std::string();
}

TestVsftpd::TestVsftpd(const std::string& strExtra)
{
    if (!Unavailable().empty() || !m_dir.isValid())
        return;
    const std::string strDir = Folder();
    // The root must not be writable by the session's user; its "pub" is.
    QDir(m_dir.path()).mkpath(QStringLiteral("root/pub"));
    QDir(m_dir.path()).mkpath(QStringLiteral("empty"));
    chmod(strDir.c_str(), 0755);
    chmod((strDir + "/root").c_str(), 0755);
    const passwd* pUser = AnonymousUser();
    if (chown((strDir + "/root/pub").c_str(), pUser->pw_uid, pUser->pw_gid) != 0)
        return;
    close(ListenOnLoopback(1, &m_nPort));
    const std::string strConf = strDir + "/vsftpd.conf";
    {
        std::ofstream conf(strConf);
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" << m_nPort << "\n"
             << "background=NO\nanonymous_enable=YES\nno_anon_password=YES\nwrite_enable=YES\n"
             << "anon_upload_enable=YES\nanon_umask=022\nanon_root=" << strDir << "/root\n"
             << "ftp_username=" << pUser->pw_name << "\nsecure_chroot_dir=" << strDir << "/empty\n"
             << "local_enable=NO\nconnect_from_port_20=NO\ndirmessage_enable=NO\nseccomp_sandbox=NO\n"
             << "xferlog_enable=YES\nxferlog_std_format=NO\nvsftpd_log_file=" << strDir << "/vsftpd.log\n"
             << strExtra;
    }
    // vsftpd reads only a configuration its own user owns.
    m_process.setProcessChannelMode(QProcess::ForwardedChannels);
    m_process.start(QString::fromStdString(Binary()), {QString::fromStdString(strConf)});
    if (!m_process.waitForStarted(5000))
        return;
    for (int i = 0; i < 250 && !m_bUp && m_process.state() == QProcess::Running; ++i) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_nPort));
        m_bUp = socket.waitForConnected(1000);
        if (!m_bUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TestVsftpd::~TestVsftpd()
{
    StopChild(m_process);
}

std::string TestVsftpd::Folder() const
{
    return m_dir.path().toStdString();
}

std::string TestVsftpd::Url(const std::string& strName, const std::string& strScheme) const
{
    return strScheme + "://127.0.0.1:" + std::to_string(m_nPort) + "/pub/" + strName;
}

std::string TestVsftpd::FileContent(const std::string& strName) const
{
    return ReadAll(Folder() + "/root/pub/" + strName);
}

std::string TestVsftpd::Log() const
{
    return ReadAll(Folder() + "/vsftpd.log");
}

} // namespace vesktest
