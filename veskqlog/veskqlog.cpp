// The project's log library: one line per message (time, log name, level,
// text) appended to log/<name>.log beside the host executable, or in the
// folder that the environment variable VESKQLOG_DIR names.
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
    // A host whose folder is not its own to write in (an installed
    // command-line tool) sends its log elsewhere.
    const QString strDir = qEnvironmentVariableIsEmpty("VESKQLOG_DIR")
        ? QCoreApplication::applicationDirPath() + QLatin1String("/log")
        : qEnvironmentVariable("VESKQLOG_DIR");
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

// The file of the name met last, so that a run of lines for one log costs
// no lookup and no allocation.
std::string g_strLastName;
FILE* g_pLastFile = nullptr;

FILE* CachedLogFile(const char* szName)
{
    const char* szKey = szName ? szName : "";
    if (g_pLastFile && g_strLastName == szKey)
        return g_pLastFile;
    FILE* pFile = LogFile(szName);
    if (pFile) {
        g_strLastName = szKey;
        g_pLastFile = pFile;
    }
    return pFile;
}

// The local time of a second, formatted once for all lines of that second:
// the time zone conversion costs more than the rest of a line together.
const char* SecondText(std::time_t nSeconds)
{
    static std::time_t s_nSeconds = -1;
    static char s_szTime[32];
    if (nSeconds != s_nSeconds) {
        std::tm local{};
        localtime_r(&nSeconds, &local);
        std::strftime(s_szTime, sizeof(s_szTime), "%Y-%m-%d %H:%M:%S", &local);
        s_nSeconds = nSeconds;
    }
    return s_szTime;
}

// One line, handed to the system in one write and flushed before the call
// returns, so that a host that dies right after a call keeps its lines.
void Append(const char* szName, const char* szLevel, const char* szText)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    FILE* pFile = CachedLogFile(szName);
    if (!pFile)
        return;
    const auto now = std::chrono::system_clock::now();
    const std::time_t nSeconds = std::chrono::system_clock::to_time_t(now);
    const long nMillis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    char szMillis[8];
    std::snprintf(szMillis, sizeof(szMillis), ".%03ld [", nMillis);
    static std::string s_strLine;
    s_strLine.clear();
    s_strLine.append(SecondText(nSeconds)).append(szMillis).append(szName ? szName : "");
    s_strLine.append("] ").append(szLevel).append(" ").append(szText ? szText : "").append("\n");
    std::fwrite(s_strLine.data(), 1, s_strLine.size(), pFile);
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
    char szLevel[16];
    std::snprintf(szLevel, sizeof(szLevel), "%d", nLevel);
    Append(szName, szLevel, szText);
    return 0;
}

VESKQLOG_EXPORT int WriteFileLog(const char* szFirst, const char* szSecond)
{
    Append(szFirst, "file", szSecond);
    return 0;
}
