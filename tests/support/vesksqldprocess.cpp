/*
 * Runs the vesksqld program as a child process and follows it through its standard output, its log
 * file and /proc. Launch only starts it, on port 0; Ready has to follow, since it reads the real
 * port and base address from the line the server prints. Signals, waits and exit codes work on the
 * same QProcess, and the destructor stops a child that still runs.
 */
#include "vesksqldprocess.h"

#include <QFile>
#include <QThread>

#include <signal.h>

#include <chrono>

namespace vesktest {

CVesksqld::~CVesksqld()
{
    Stop();
}

bool CVesksqld::Launch(const QByteArray& baConfig, const QStringList& extraArgs, const QProcessEnvironment& env)
{
    QStringList args{QStringLiteral("--port"), QStringLiteral("0")};
    if (baConfig.isEmpty()) {
        args << QStringLiteral("--data") << m_dir.path();
    } else {
        if (!Rewrite(baConfig))
            return false;
        args << QStringLiteral("--config") << DataPath("vesksqld.json");
    }
    m_proc.setProcessEnvironment(env);
    // Standard error goes to a file, so it cannot fill a pipe that nobody reads, and LogText can
    // read it at any time.
    m_proc.setStandardErrorFile(LogPath());
    m_proc.start(QStringLiteral(VESK_BINARY_DIR "/bin/vesksqld"), args + extraArgs);
    return m_proc.waitForStarted(10000);
}

bool CVesksqld::Ready()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends early when the process exits, so a failed start does not cost the full 60 seconds.
    while (!m_proc.canReadLine() && m_proc.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline)
        m_proc.waitForReadyRead(100);
    // "vesksqld listening on http://HOST:PORT/"
    const QString strLine = QString::fromUtf8(m_proc.readLine()).trimmed();
    const QString strPrefix = QStringLiteral("vesksqld listening on http://");
    const int nColon = strLine.lastIndexOf(QLatin1Char(':'));
    if (!strLine.startsWith(strPrefix) || !strLine.endsWith(QLatin1Char('/')) || nColon < strPrefix.size())
        return false;
    bool bOk = false;
    const int nPort = strLine.mid(nColon + 1, strLine.size() - nColon - 2).toInt(&bOk);
    if (!bOk || nPort <= 0 || nPort > 65535)
        return false;
    m_nPort = nPort;
    m_strBaseUrl = strLine.mid(strPrefix.size() - 7).toStdString();
    return true;
}

bool CVesksqld::Running()
{
    // The zero wait lets QProcess notice an exit; without an event loop, state() alone could still
    // say Running.
    return !m_proc.waitForFinished(0) && m_proc.state() == QProcess::Running;
}

void CVesksqld::Signal(int nSignal) const
{
    // kill() with pid 0 would signal the test's own process group, so nothing is sent without a
    // child.
    if (m_proc.state() != QProcess::NotRunning)
        ::kill(Pid(), nSignal);
}

int CVesksqld::ExitCode() const
{
    return m_proc.exitStatus() == QProcess::NormalExit ? m_proc.exitCode() : -1;
}

int CVesksqld::WaitForExit(int nMs)
{
    // A timeout gives -1, as a crash does, but leaves the process running, unlike Stop.
    if (m_proc.state() != QProcess::NotRunning && !m_proc.waitForFinished(nMs))
        return -1;
    return ExitCode();
}

int CVesksqld::Stop(int nSignal)
{
    if (m_proc.state() == QProcess::NotRunning)
        return m_proc.error() == QProcess::FailedToStart ? -1 : ExitCode();
    Signal(nSignal);
    // A child that ignores the signal for 30 seconds is killed and reported as -1, so a hang does
    // not look like a normal exit.
    if (!m_proc.waitForFinished(30000)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
        return -1;
    }
    return ExitCode();
}

bool CVesksqld::Rewrite(const QByteArray& baConfig) const
{
    QFile file(DataPath("vesksqld.json"));
    // Opening truncates the file, so a shorter text leaves no old tail; a partial write counts as
    // failure.
    return file.open(QIODevice::WriteOnly) && file.write(baConfig) == baConfig.size();
}

std::string CVesksqld::LogText() const
{
    QFile file(LogPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

bool CVesksqld::WaitForLog(const std::string& strText, int nMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    while (LogText().find(strText) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(20);
    // Looks once more after the deadline, so text that arrived during the last sleep still counts.
    return LogText().find(strText) != std::string::npos;
}

long long CVesksqld::PeakKiB() const
{
    // Has to be read while the child lives, as its /proc entry goes with it. A line "VmHWM: 1234
    // kB" gives 1234; -1 means no figure was found.
    QFile file(QStringLiteral("/proc/%1/status").arg(Pid()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& baLine : file.readAll().split('\n')) {
        if (baLine.startsWith("VmHWM:"))
            return baLine.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace vesktest
