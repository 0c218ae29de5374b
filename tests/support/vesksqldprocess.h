#ifndef VESKSQLDPROCESS_H
#define VESKSQLDPROCESS_H

// vesksqld as a child process of a test, in a temporary folder of its own
// (its configuration, its databases, its log): on a loopback port it chooses
// itself, read once from the first line it prints and checked there.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <string>

#include <sys/types.h>

namespace vesktest {

class CVesksqld
{
public:
    CVesksqld() = default;
    // Stops it as Stop() does, where it still runs.
    ~CVesksqld();
    CVesksqld(const CVesksqld&) = delete;
    CVesksqld& operator=(const CVesksqld&) = delete;

    // baConfig goes to vesksqld.json in the folder (--config); empty: the
    // demo default in the folder (--data). extraArgs come after "--port 0".
    bool Start(const QByteArray& baConfig = QByteArray(), const QStringList& extraArgs = QStringList(),
               const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment())
    {
        return Launch(baConfig, extraArgs, env) && Ready();
    }
    // Start in two steps, so that several services can start at once.
    bool Launch(const QByteArray& baConfig, const QStringList& extraArgs = QStringList(),
                const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
    // Waits (up to a minute) for the listening line; true once it names a port.
    bool Ready();

    bool Running();
    int Port() const { return m_nPort; }
    // The address as the service printed it, "http://127.0.0.1:PORT/".
    const std::string& BaseUrl() const { return m_strBaseUrl; }
    pid_t Pid() const { return static_cast<pid_t>(m_proc.processId()); }
    void Signal(int nSignal) const;
    // Waits up to nMs for the process to end: its exit code, or -1 (still
    // running, or ended by a signal).
    int WaitForExit(int nMs);
    // Sends the signal and waits (30 s, then kills it): the exit code, or -1.
    // Once it has ended, the same answer again.
    int Stop(int nSignal = 15);

    // The configuration file anew (for a reload); false when it cannot be written.
    bool Rewrite(const QByteArray& baConfig) const;
    QString DataPath(const QString& strName) const { return m_dir.filePath(strName); }
    QString DataPath(const char* szName) const { return DataPath(QString::fromUtf8(szName)); }
    QString LogPath() const { return DataPath("vesksqld.log"); }
    QTemporaryDir& Dir() { return m_dir; }
    // Its standard error so far: the service's log.
    std::string LogText() const;
    // Waits up to nMs for a text to reach the log.
    bool WaitForLog(const std::string& strText, int nMs = 10000) const;
    // Peak resident memory in KiB (VmHWM), or -1 where /proc is not there.
    long long PeakKiB() const;

private:
    int ExitCode() const;

    QTemporaryDir m_dir;
    QProcess m_proc;
    int m_nPort = 0;
    std::string m_strBaseUrl;
};

} // namespace vesktest

#endif
