/*
 * Runs a program as a child with extra environment and input, and returns its exit status and both
 * outputs once it has ended. RunChild() owns its process from start to end, while StopChild() ends
 * one that the caller started and keeps.
 */
#include "childprocess.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace vesktest {

std::ostream& operator<<(std::ostream& os, const stChildRun& run)
{
    return os << "exit " << run.nExit << "\nstdout: " << run.strOut << "\nstderr: " << run.strErr;
}

stChildRun RunChild(const QString& strProgram, const QStringList& lstArgs, const stChildInput& input)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& entry : input.env)
        environment.insert(Q(entry.first), Q(entry.second));
#if defined(__SANITIZE_ADDRESS__)
    if (!input.bLeakCheck) {
        // The child gets its option here, whatever the runner's environment says.
        QStringList lstAsan =
            environment.value(QStringLiteral("ASAN_OPTIONS")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        // Added last because the later of two equal options wins: "detect_leaks=1" becomes
        // "detect_leaks=1:detect_leaks=0".
        lstAsan << QStringLiteral("detect_leaks=0");
        environment.insert(QStringLiteral("ASAN_OPTIONS"), lstAsan.join(QLatin1Char(':')));
    }
#endif
    process.setProcessEnvironment(environment);
    process.start(strProgram, lstArgs);
    stChildRun run;
    if (!process.waitForStarted(10000))
        return run;
    process.write(input.strStdin.data(), static_cast<qint64>(input.strStdin.size()));
    // The child sees the end of its input once the text is written; one that reads to the end
    // would otherwise wait until the time is up.
    process.closeWriteChannel();
    if (!process.waitForFinished(input.nTimeOutMs)) {
        process.kill();
        process.waitForFinished();
        // nExit is still -1 here, and whatever the child had printed is dropped.
        return run;
    }
    // After a crash exitCode() means nothing, so -2 stands in for it.
    run.nExit = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.strOut = process.readAllStandardOutput().toStdString();
    run.strErr = process.readAllStandardError().toStdString();
    return run;
}

QString Q(const std::string& str)
{
    return QString::fromUtf8(str.data(), static_cast<int>(str.size()));
}

bool Contains(const std::string& strText, const std::string& strPart)
{
    return strText.find(strPart) != std::string::npos;
}

void StopChild(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

} // namespace vesktest
