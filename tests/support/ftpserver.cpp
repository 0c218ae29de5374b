/*
 * Starts the server script as a child, reads the port from its first output line and proves it
 * with a connection; only then is m_nPort set, which is what IsRunning looks at. After that the
 * object talks to the server only through the disk: files are put and read directly under the
 * root, and commands come from the log the script is told to write.
 */
#include "ftpserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <iostream>
#include <random>

namespace vesktest {

namespace {

const int g_nStartMs = 15000;

QString FromUtf8(const std::string& str)
{
    return QString::fromUtf8(str.data(), static_cast<int>(str.size()));
}

} // namespace

TestFtpServer::TestFtpServer(const std::string& strScript, const std::string& strUser,
                             const std::string& strPassword, const std::string& strMode)
    : m_strUser(strUser), m_strPassword(strPassword)
{
    // Each early return from here on leaves m_nPort at 0, so the object exists but IsRunning is
    // false.
    if (!m_dir.isValid() || !QDir(m_dir.path()).mkdir(QStringLiteral("root"))) {
        std::cerr << "TestFtpServer: no temporary directory\n";
        return;
    }
    // Debian's pyftpdlib lives with the system interpreter, not with any
    // other python3 that may come first on PATH.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = {FromUtf8(strScript), QStringLiteral("--port"), QStringLiteral("0"),
                        QStringLiteral("--user"), FromUtf8(strUser),
                        QStringLiteral("--password"), FromUtf8(strPassword),
                        QStringLiteral("--root"), FromUtf8(Root()),
                        QStringLiteral("--log"), m_dir.filePath(QStringLiteral("commands.log"))};
    if (!strMode.empty())
        args << QStringLiteral("--mode") << FromUtf8(strMode);
    m_process.start(QStringLiteral("/usr/bin/python3"), args);
    if (!m_process.waitForStarted(g_nStartMs)) {
        std::cerr << "TestFtpServer: cannot start /usr/bin/python3\n";
        return;
    }
    QByteArray baLine;
    // A read may bring only part of the line, so pieces are joined until the newline. The time
    // limit holds for each wait, not for the whole loop; it also ends when the child exits.
    while (!baLine.endsWith('\n') && m_process.waitForReadyRead(g_nStartMs))
        baLine += m_process.readLine();
    if (!baLine.startsWith("PORT ")) {
        std::cerr << "TestFtpServer: server did not report its port\n";
        return;
    }
    // "PORT 40123\n" loses its first five characters and the newline and gives 40123; text that is
    // no number gives 0.
    const int nPort = baLine.mid(5).trimmed().toInt();

    // It listens once the port is printed; make sure it also accepts.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(nPort));
    if (!socket.waitForConnected(g_nStartMs)) {
        std::cerr << "TestFtpServer: server does not accept\n";
        return;
    }
    socket.abort();
    // Set last, after the probe connection has succeeded.
    m_nPort = nPort;
}

TestFtpServer::~TestFtpServer()
{
    // The server must be gone before m_dir removes the folder it works in, so the kill is waited
    // for.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(g_nStartMs);
    }
}

std::string TestFtpServer::Url(const std::string& strPath) const
{
    // The path goes in as it is, without a leading slash and without percent-encoding.
    return "ftp://127.0.0.1:" + std::to_string(m_nPort) + "/" + strPath;
}

std::string TestFtpServer::UrlWithLogin(const std::string& strUser, const std::string& strPassword,
                                        const std::string& strPath) const
{
    // User and password are not encoded either; a caller must encode characters such as "@" or ":"
    // itself.
    return "ftp://" + strUser + ":" + strPassword + "@127.0.0.1:" + std::to_string(m_nPort) + "/" +
           strPath;
}

std::string TestFtpServer::Root() const
{
    return m_dir.filePath(QStringLiteral("root")).toStdString();
}

bool TestFtpServer::HasFile(const std::string& strPath) const
{
    // False for a folder as well as for a missing path.
    return QFileInfo(FromUtf8(Root() + "/" + strPath)).isFile();
}

std::string TestFtpServer::FileContent(const std::string& strPath) const
{
    QFile file(FromUtf8(Root() + "/" + strPath));
    // A missing file and an empty one both give an empty string; HasFile tells them apart.
    if (!file.open(QIODevice::ReadOnly))
        return std::string();
    return file.readAll().toStdString();
}

void TestFtpServer::PutFile(const std::string& strPath, const std::string& strContent) const
{
    const QString strFull = FromUtf8(Root() + "/" + strPath);
    // Creates the missing parent folders, since opening a file does not: "a/b/c.txt" needs "a/b"
    // first. Opening for writing then replaces old content.
    QDir().mkpath(QFileInfo(strFull).absolutePath());
    QFile file(strFull);
    if (file.open(QIODevice::WriteOnly))
        file.write(strContent.data(), static_cast<qint64>(strContent.size()));
}

std::vector<std::string> TestFtpServer::Commands() const
{
    return NonEmptyLines(m_dir.filePath(QStringLiteral("commands.log")).toStdString());
}

bool TestFtpServer::Received(const std::string& strLine) const
{
    const std::vector<std::string> lines = Commands();
    // The whole line must be equal: "STOR a" does not match "STOR a.txt".
    return std::find(lines.begin(), lines.end(), strLine) != lines.end();
}

void TestFtpServer::ClearCommands() const
{
    QFile file(m_dir.filePath(QStringLiteral("commands.log")));
    // Emptied in place rather than removed, so a handle already open on the log still refers to
    // the same file.
    if (file.exists())
        file.resize(0);
}

std::string WriteLocalFile(const QTemporaryDir& dir, const std::string& strName,
                           const std::string& strContent)
{
    const QString strPath = dir.filePath(FromUtf8(strName));
    QFile file(strPath);
    if (file.open(QIODevice::WriteOnly))
        file.write(strContent.data(), static_cast<qint64>(strContent.size()));
    return strPath.toStdString();
}

std::string PatternBytes(size_t nSize)
{
    // The fixed seed and the sequence the C++ standard sets for mt19937 make the bytes repeatable;
    // each takes the low eight bits of one draw.
    std::mt19937 gen(4711);
    std::string str(nSize, '\0');
    for (char& c : str)
        c = static_cast<char>(gen() & 0xff);
    return str;
}

} // namespace vesktest
