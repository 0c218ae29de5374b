// The project's log library: one line per message (time, log name, level,
// text) appended to log/<name>.log beside the host executable.
#include <QCoreApplication>
#include <QDir>
#include <QString>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#define VESKQLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex g_mutex;
std::map<std::string, FILE*> g_files;

FILE* LogFile(const char* szName)
{
    const std::string strName = (szName && *szName) ? szName : "default";
    auto it = g_files.find(strName);
    if (it != g_files.end())
        return it->second;
    const QString strDir = QCoreApplication::applicationDirPath() + QLatin1String("/log");
    QDir().mkpath(strDir);
    const QString strPath = strDir + QLatin1Char('/') + QString::fromUtf8(strName.c_str()) + QLatin1String(".log");
    // Owner-only: the log holds the host's requests.
    const int nFd = ::open(QFile::encodeName(strPath).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE* pFile = nFd < 0 ? nullptr : ::fdopen(nFd, "a");
    if (nFd >= 0 && !pFile)
        ::close(nFd);
    g_files[strName] = pFile;
    return pFile;
}

void Append(const char* szName, const char* szLevel, const char* szText)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FILE* pFile = LogFile(szName);
    if (!pFile)
        return;
    // Formatted by hand: QDateTime costs more than the rest of a line together.
    const auto now = std::chrono::system_clock::now();
    const std::time_t nSeconds = std::chrono::system_clock::to_time_t(now);
    const long nMillis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&nSeconds, &local);
    char szTime[32];
    std::strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M:%S", &local);
    std::fprintf(pFile, "%s.%03ld [%s] %s %s\n", szTime, nMillis, szName ? szName : "", szLevel,
                 szText ? szText : "");
    std::fflush(pFile);
}

} // namespace

VESKQLOG_EXPORT int Initial(const char* szName)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return LogFile(szName) ? 0 : -1;
}

VESKQLOG_EXPORT int WriteLog(const char* szName, int nLevel, const char* szText)
{
    Append(szName, std::to_string(nLevel).c_str(), szText);
    return 0;
}

VESKQLOG_EXPORT int WriteFileLog(const char* szFirst, const char* szSecond)
{
    Append(szFirst, "file", szSecond);
    return 0;
}
