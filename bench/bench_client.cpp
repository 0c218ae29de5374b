// What the library costs beside the floor: the same work written directly
// against libcurl, Qt or the curl command line, with the options the library
// must use. Library and floor run alternately in one process; every figure is
// the median of several repetitions, and only ratios are judged. Peak memory
// is measured in a child process per case, above that child's baseline.
//
// Run by scripts/bench, which starts the servers:
//   bench_client --http PORT --ftp PORT --ftp-user U --ftp-password P
//                --ftp-root DIR --log-library PATH [--reps N] [--only CASE]
// or, for instruction counts of one side (scripts/bench --count CASE...):
//   bench_client --http PORT --log-library PATH --count-case NAME --times N
#include "benchdata.h"
#include "veskqlogapi.h"
#include "vesksqlwebinterface.h"

#include <curl/curl.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include <sys/resource.h>

#if defined(__linux__)
#  include <dlfcn.h>
#  include <pthread.h>
#  include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

const size_t g_nKiB = 1024;
const size_t g_nMiB = 1024 * 1024;
const char g_szToken[] = "bench-token-0123456789";

struct stOptions
{
    int nHttpPort = 0;
    int nFtpPort = 0;
    std::string strFtpUser;
    std::string strFtpPassword;
    QString strFtpRoot;
    QString strLogLibrary;
    int nReps = 5;
    QString strOnly;
    std::string strCountCase;
    int nTimes = 1;
};

stOptions g_opt;

[[noreturn]] void Fail(const std::string& strWhat)
{
    throw std::runtime_error(strWhat);
}

// ---- Measuring ---------------------------------------------------------------

double Elapsed(const std::function<void()>& fnWork)
{
    const auto start = std::chrono::steady_clock::now();
    fnWork();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs every contender once untimed, then nRounds rounds in turn, every
// other round in reverse order, so that a drift of the machine and the
// aftermath of the previous contender touch all of them alike. Each
// contender returns the seconds of its timed part; gives each one's median.
using Contender = std::function<double()>;

std::vector<double> Race(int nRounds, const std::vector<Contender>& contenders)
{
    for (const auto& fn : contenders)
        fn();
    std::vector<std::vector<double>> times(contenders.size());
    for (int r = 0; r < nRounds; ++r) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            const size_t i = r % 2 ? contenders.size() - 1 - k : k;
            times[i].push_back(contenders[i]());
        }
    }
    std::vector<double> medians;
    for (const auto& t : times)
        medians.push_back(Median(t));
    return medians;
}

// A contender that times all of fnWork, nTimes over.
Contender Timed(std::function<void()> fnWork, int nTimes = 1)
{
    return [fnWork, nTimes] {
        return Elapsed([&] {
            for (int i = 0; i < nTimes; ++i)
                fnWork();
        });
    };
}

#ifdef __linux__
long long PeakRssBytes()
{
    FILE* pFile = std::fopen("/proc/self/status", "r");
    if (!pFile)
        return 0;
    char szLine[256];
    long long nKiB = 0;
    while (std::fgets(szLine, sizeof(szLine), pFile)) {
        if (std::strncmp(szLine, "VmHWM:", 6) == 0)
            nKiB = std::atoll(szLine + 6);
    }
    std::fclose(pFile);
    return nKiB * 1024;
}

// Lowers the high-water mark to what is resident now.
void ResetPeakRss()
{
    if (FILE* pFile = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", pFile);
        std::fclose(pFile);
    }
}
#else
long long PeakRssBytes()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_maxrss); // bytes on macOS
}

void ResetPeakRss() {}
#endif

// CPU seconds of the whole process so far, user and system.
double ProcessCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Threads started in this process so far: every pthread_create, the
// library's, libcurl's and Qt's included, passes through the one below.
std::atomic<long> g_nThreadsStarted{0};

long ThreadsStarted()
{
    return g_nThreadsStarted.load();
}

// Pins the calling thread, and every thread it starts, to one core; false
// where that cannot be done.
bool PinToOneCore()
{
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    for (int nCpu = CPU_SETSIZE - 1; nCpu >= 0; --nCpu) {
        if (!CPU_ISSET(nCpu, &allowed))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(nCpu, &one);
        return sched_setaffinity(0, sizeof one, &one) == 0;
    }
#endif
    return false;
}

// Gives the thread back every core the process started with.
void Unpin(const std::vector<int>& cpus)
{
#if defined(__linux__)
    cpu_set_t all;
    CPU_ZERO(&all);
    for (int nCpu : cpus)
        CPU_SET(nCpu, &all);
    sched_setaffinity(0, sizeof all, &all);
#else
    (void)cpus;
#endif
}

std::vector<int> AllowedCpus()
{
    std::vector<int> cpus;
#if defined(__linux__)
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        for (int nCpu = 0; nCpu < CPU_SETSIZE; ++nCpu) {
            if (CPU_ISSET(nCpu, &allowed))
                cpus.push_back(nCpu);
        }
    }
#endif
    return cpus;
}

// A buffer that a host owns, every page touched, so that it counts towards
// the baseline and not towards the call.
std::vector<char> HostBuffer(size_t nSize)
{
    return std::vector<char>(nSize, '\0');
}

// ---- Payloads ------------------------------------------------------------------

// A 200-byte request text, as a host would post for a select.
const std::string& RequestText()
{
    static const std::string str = [] {
        std::string s = "{\"sql\":\"select id,name,score,active from users where id > ? and name like ? "
                        "order by id\",\"params\":[1000,\"用户%\"],\"pad\":\"";
        s.append(200 - s.size() - 2, 'p');
        s += "\"}";
        return s;
    }();
    return str;
}

std::string ServiceBase()
{
    return "http://127.0.0.1:" + std::to_string(g_opt.nHttpPort) + "/";
}

std::string FileUrl(size_t nSize)
{
    return ServiceBase() + "file/" + std::to_string(nSize);
}

std::string FtpUrl(const std::string& strPath)
{
    return "ftp://127.0.0.1:" + std::to_string(g_opt.nFtpPort) + "/" + strPath;
}

// ---- The library ---------------------------------------------------------------

void InitClient()
{
    if (DBInit(ServiceBase().c_str(), false, nullptr) != 0)
        Fail("DBInit failed against " + ServiceBase());
}

// Shapes of a reply: rows of records, or one string member. The service
// reads shape and size from the service id.
enum class Shape { Rows, String };

std::string ServiceId(Shape eShape, size_t nReply)
{
    return (eShape == Shape::Rows ? "s" : "t") + std::to_string(nReply);
}

// One database operation of service strService, on pClient or, without
// one, on the process-wide client.
void LibOperation(const std::string& strService, std::vector<char>& buf, CHttpInterface* pClient = nullptr)
{
    const int nResult = DBDoInterface(strService.c_str(), "web", g_szToken, 1, RequestText().c_str(), buf.data(),
                                      int(buf.size()), pClient != nullptr, pClient);
    if (nResult != 0)
        Fail("DBDoInterface returned " + std::to_string(nResult));
}

// One database operation whose reply has nReply bytes.
void LibSelect(size_t nReply, std::vector<char>& buf, Shape eShape = Shape::Rows)
{
    LibOperation(ServiceId(eShape, nReply), buf);
}

// A service whose peer sends nReply bytes of rows at nMBps (10^6 bytes a second).
std::string PacedService(int nMBps, size_t nReply)
{
    return "p" + std::to_string(nMBps) + "s" + std::to_string(nReply);
}

// A query whose reply the library hands back unread: the transport alone.
void LibChannels(size_t nReply, std::vector<char>& buf)
{
    const int nResult = DBGetChannelList(ServiceId(Shape::Rows, nReply).c_str(), buf.data(), int(buf.size()),
                                         false, nullptr);
    if (nResult != 0)
        Fail("DBGetChannelList returned " + std::to_string(nResult));
}

void LibFile(size_t nSize, std::vector<char>& buf)
{
    const int64_t n = DoGetHttpFileContent(FileUrl(nSize).c_str(), buf.data(), int(buf.size()));
    if (n != int64_t(nSize))
        Fail("DoGetHttpFileContent returned " + std::to_string(n));
}

// ---- The floors ----------------------------------------------------------------

// A receive buffer grown by doubling, as a host would write it.
struct CGrowBuffer
{
    ~CGrowBuffer() { std::free(pData); }
    char* pData = nullptr;
    size_t nSize = 0;
    size_t nCapacity = 0;
};

size_t GrowWrite(char* pData, size_t nItem, size_t nCount, void* pUser)
{
    CGrowBuffer* pBuf = static_cast<CGrowBuffer*>(pUser);
    const size_t n = nItem * nCount;
    if (pBuf->nSize + n > pBuf->nCapacity) {
        size_t nCapacity = std::max<size_t>(pBuf->nCapacity * 2, 16 * g_nKiB);
        while (nCapacity < pBuf->nSize + n)
            nCapacity *= 2;
        char* pGrown = static_cast<char*>(std::realloc(pBuf->pData, nCapacity));
        if (!pGrown)
            return 0;
        pBuf->pData = pGrown;
        pBuf->nCapacity = nCapacity;
    }
    std::memcpy(pBuf->pData + pBuf->nSize, pData, n);
    pBuf->nSize += n;
    return n;
}

// The same request as the library's transport: a new handle and connection,
// the same headers, options and time-outs; a POST of the request text, or a
// GET when strUrl names a query.
void FloorRequest(const std::string& strUrl, bool bPost, size_t nReply, std::vector<char>* pHostBuf = nullptr)
{
    const std::string strToken = std::string("Token:") + g_szToken;
    CURL* pCurl = curl_easy_init();
    if (!pCurl)
        Fail("curl_easy_init failed");
    curl_slist* pHeaders = curl_slist_append(nullptr, "content-type:application/json; charset=utf-8");
    if (bPost)
        pHeaders = curl_slist_append(pHeaders, strToken.c_str());
    CGrowBuffer reply;
    curl_easy_setopt(pCurl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    if (bPost) {
        curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
        curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, RequestText().c_str());
    }
    curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, GrowWrite);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 10L);
    const CURLcode res = curl_easy_perform(pCurl);
    curl_slist_free_all(pHeaders);
    curl_easy_cleanup(pCurl);
    if (res != CURLE_OK || reply.nSize != nReply)
        Fail("raw curl request failed: " + std::to_string(int(res)));
    // What a host receives: the reply in its own buffer.
    if (pHostBuf && pHostBuf->size() >= reply.nSize)
        std::memcpy(pHostBuf->data(), reply.pData, reply.nSize);
}

void FloorSelect(size_t nReply, Shape eShape = Shape::Rows, std::vector<char>* pHostBuf = nullptr)
{
    FloorRequest(ServiceBase() + ServiceId(eShape, nReply) + "/web/Select", true, nReply, pHostBuf);
}

// The floor of a host's operation: libcurl receiving the same reply and
// copying it into the host's buffer.
void FloorOperation(const std::string& strService, size_t nReply, std::vector<char>& buf)
{
    FloorRequest(ServiceBase() + strService + "/web/Select", true, nReply, &buf);
}

void FloorChannels(size_t nReply)
{
    FloorRequest(ServiceBase() + ServiceId(Shape::Rows, nReply) + "/getchannels", false, nReply);
}

// The same GET as the library's blocking request: a new manager, no proxy,
// a nested loop until the reply is finished.
void FloorFile(size_t nSize)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    QNetworkRequest request(QUrl(QString::fromStdString(FileUrl(nSize))));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    const QByteArray baData = reply->readAll();
    if (reply->error() != QNetworkReply::NoError || size_t(baData.size()) != nSize)
        Fail("raw QNetworkAccessManager GET failed");
}

// The curl command line uploading the same file; the login goes in on
// standard input, not on the command line.
void FloorCurlUpload(const QString& strLocalFile, const std::string& strUrl)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-sS"), QStringLiteral("--fail"), QStringLiteral("--max-time"),
                QStringLiteral("30"), QStringLiteral("--ftp-create-dirs"), QStringLiteral("-K"),
                QStringLiteral("-"), QStringLiteral("-T"), strLocalFile,
                QString::fromStdString(strUrl)});
    if (!curl.waitForStarted(10000))
        Fail("curl did not start");
    const std::string strConfig = "user = \"" + g_opt.strFtpUser + ":" + g_opt.strFtpPassword + "\"\n";
    curl.write(strConfig.data(), qint64(strConfig.size()));
    curl.closeWriteChannel();
    if (!curl.waitForFinished(60000) || curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        Fail("curl upload failed: " + curl.readAllStandardError().toStdString());
}

void FloorPinyin(const std::string& strText)
{
    const QByteArray baOut = QString::fromUtf8(strText.data(), int(strText.size())).toUtf8();
    if (baOut.size() != int(strText.size()))
        Fail("UTF-8 round trip changed the size");
}

// ---- Local files ---------------------------------------------------------------

// Writes the pattern in slices, so that making the file leaves no large
// block resident.
QString WritePatternFile(const QTemporaryDir& dir, size_t nSize)
{
    const QString strPath = dir.filePath(QStringLiteral("upload.bin"));
    QFile file(strPath);
    if (!file.open(QIODevice::WriteOnly))
        Fail("cannot write " + strPath.toStdString());
    const std::string strSlice = vbench::PatternFile(g_nMiB);
    for (size_t n = 0; n < nSize; n += g_nMiB)
        file.write(strSlice.data(), qint64(std::min(g_nMiB, nSize - n)));
    return strPath;
}

void CheckUploaded(const std::string& strPath, size_t nSize)
{
    if (g_opt.strFtpRoot.isEmpty())
        return;
    const QFileInfo info(QDir(g_opt.strFtpRoot).filePath(QString::fromStdString(strPath)));
    if (!info.exists() || size_t(info.size()) != nSize)
        Fail("the server holds no complete " + strPath);
}

// ---- Peak memory in a child ----------------------------------------------------

// Each child prepares its case (client, host buffer, warm-up with a small
// request), lowers its high-water mark, does the work once and reports how
// far the mark rose.
using MemoryCase = std::function<void()>;

const std::map<std::string, std::pair<MemoryCase, MemoryCase>>& MemoryCases()
{
    static std::vector<char> s_buf;
    static std::unique_ptr<QTemporaryDir> s_dir;
    static QString s_strFile;
    static const std::map<std::string, std::pair<MemoryCase, MemoryCase>> s_cases = {
        {"select-64MiB-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(64 * g_nMiB + 1);
              LibSelect(g_nKiB, s_buf);
          },
          [] { LibSelect(64 * g_nMiB, s_buf); }}},
        {"select-64MiB-floor", {[] { FloorSelect(g_nKiB); }, [] { FloorSelect(64 * g_nMiB); }}},
        {"select-string-64MiB-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(64 * g_nMiB + 1);
              LibSelect(g_nKiB, s_buf, Shape::String);
          },
          [] { LibSelect(64 * g_nMiB, s_buf, Shape::String); }}},
        {"channels-64MiB-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(64 * g_nMiB + 1);
              LibChannels(g_nKiB, s_buf);
          },
          [] { LibChannels(64 * g_nMiB, s_buf); }}},
        {"file-64MiB-lib",
         {[] {
              s_buf = HostBuffer(64 * g_nMiB + 1);
              LibFile(g_nKiB, s_buf);
          },
          [] { LibFile(64 * g_nMiB, s_buf); }}},
        {"file-64MiB-floor", {[] { FloorFile(g_nKiB); }, [] { FloorFile(64 * g_nMiB); }}},
        {"ftp-file-64MiB-lib",
         {[] {
              s_dir.reset(new QTemporaryDir());
              s_strFile = WritePatternFile(*s_dir, 64 * g_nMiB);
          },
          [] {
              if (DoCurlUploadFtpFile(g_opt.strFtpUser.c_str(), g_opt.strFtpPassword.c_str(),
                                      s_strFile.toUtf8().constData(), FtpUrl("mem/file.bin").c_str())
                  != 0)
                  Fail("DoCurlUploadFtpFile failed");
          }}},
        {"ftp-content-64MiB-lib",
         {[] { s_buf = HostBuffer(64 * g_nMiB); },
          [] {
              if (DoCurlUploadFtpFileContent(g_opt.strFtpUser.c_str(), g_opt.strFtpPassword.c_str(),
                                             s_buf.data(), int(s_buf.size()),
                                             FtpUrl("mem/content.bin").c_str())
                  != 0)
                  Fail("DoCurlUploadFtpFileContent failed");
          }}},
    };
    return s_cases;
}

int RunMemoryChild(const std::string& strCase)
{
    const auto it = MemoryCases().find(strCase);
    if (it == MemoryCases().end()) {
        std::fprintf(stderr, "no memory case %s\n", strCase.c_str());
        return 2;
    }
    try {
        it->second.first();
        ResetPeakRss();
        const long long nBase = PeakRssBytes();
        it->second.second();
        std::printf("PEAK %lld\n", PeakRssBytes() - nBase);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", strCase.c_str(), e.what());
        return 1;
    }
    return 0;
}

// Peak bytes above baseline of one memory case, or -1.
long long MeasurePeak(const std::string& strCase)
{
    QStringList args = QCoreApplication::arguments().mid(1);
    args << QStringLiteral("--memory-case") << QString::fromStdString(strCase);
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(120000) || child.exitCode() != 0)
        return -1;
    long long nPeak = -1;
    std::sscanf(child.readAllStandardOutput().constData(), "PEAK %lld", &nPeak);
    return nPeak;
}

// ---- One side alone, for instruction counts -----------------------------------

// One side of a case made nTimes over after its warm-up, and nothing else:
// what callgrind or perf count of a run with 1 and a run with 11 calls
// differs by ten calls' own work, threads and start-up costs cancelled.
const std::map<std::string, std::pair<MemoryCase, MemoryCase>>& CountCases()
{
    static std::vector<char> s_buf;
    static const std::map<std::string, std::pair<MemoryCase, MemoryCase>> s_cases = {
        {"small-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(4 * g_nKiB);
              LibSelect(g_nKiB, s_buf);
          },
          [] { LibSelect(g_nKiB, s_buf); }}},
        {"small-string-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(4 * g_nKiB);
              LibSelect(g_nKiB, s_buf, Shape::String);
          },
          [] { LibSelect(g_nKiB, s_buf, Shape::String); }}},
        {"small-floor", {[] { FloorSelect(g_nKiB); }, [] { FloorSelect(g_nKiB); }}},
        {"rows-16MiB-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(16 * g_nMiB + g_nKiB);
              LibSelect(g_nKiB, s_buf);
          },
          [] { LibSelect(16 * g_nMiB, s_buf); }}},
        {"rows-16MiB-floor", {[] { FloorSelect(g_nKiB); }, [] { FloorSelect(16 * g_nMiB); }}},
        {"rows-1MiB-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(g_nMiB + g_nKiB);
              LibSelect(g_nKiB, s_buf);
          },
          [] { LibSelect(g_nMiB, s_buf); }}},
        {"rows-1MiB-floor", {[] { FloorSelect(g_nKiB); }, [] { FloorSelect(g_nMiB); }}},
        {"log-lib",
         {[] {
              InitClient();
              s_buf = HostBuffer(4 * g_nKiB);
              CVeskQLogApi::Load(g_opt.strLogLibrary);
              CVeskQLogApi::DoInitial(QStringLiteral("VeskSqlWebInterface"));
              LibSelect(g_nKiB, s_buf);
          },
          [] { LibSelect(g_nKiB, s_buf); }}},
        {"file-1MiB-lib",
         {[] {
              s_buf = HostBuffer(g_nMiB + 1);
              LibFile(g_nMiB, s_buf);
          },
          [] { LibFile(g_nMiB, s_buf); }}},
        {"file-1MiB-floor", {[] { FloorFile(g_nMiB); }, [] { FloorFile(g_nMiB); }}},
        {"file-64MiB-lib",
         {[] {
              s_buf = HostBuffer(64 * g_nMiB + 1);
              LibFile(64 * g_nMiB, s_buf);
          },
          [] { LibFile(64 * g_nMiB, s_buf); }}},
        {"file-64MiB-floor", {[] { FloorFile(64 * g_nMiB); }, [] { FloorFile(64 * g_nMiB); }}},
    };
    return s_cases;
}

int RunCountCase(const std::string& strCase, int nTimes)
{
    const auto it = CountCases().find(strCase);
    if (it == CountCases().end()) {
        std::fprintf(stderr, "no count case %s; there are:", strCase.c_str());
        for (const auto& c : CountCases())
            std::fprintf(stderr, " %s", c.first.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    try {
        it->second.first();
        for (int i = 0; i < nTimes; ++i)
            it->second.second();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", strCase.c_str(), e.what());
        return 1;
    }
    return 0;
}

// ---- Report ----------------------------------------------------------------------

struct stRow
{
    std::string strCase;
    double dLib = 0;   // seconds per unit of work
    double dFloor = 0; // seconds, or 0 when the row compares the library with itself
    double dRatio = 0;
    std::string strGoal; // "<= 1.10", ">= 0.50", or empty for a row that explains another
    std::string strMemory;
    std::string strError;
};

std::vector<stRow> g_rows;

std::string Time(double dSeconds)
{
    char sz[32];
    if (dSeconds <= 0)
        return "-";
    if (dSeconds < 1e-3)
        std::snprintf(sz, sizeof(sz), "%.1f µs", dSeconds * 1e6);
    else if (dSeconds < 1)
        std::snprintf(sz, sizeof(sz), "%.2f ms", dSeconds * 1e3);
    else
        std::snprintf(sz, sizeof(sz), "%.3f s", dSeconds);
    return sz;
}

std::string Fixed(double d, int nDigits)
{
    char sz[32];
    std::snprintf(sz, sizeof(sz), "%.*f", nDigits, d);
    return sz;
}

// "<= x", ">= x" or "a to b" held by the ratio.
bool Met(const stRow& row)
{
    if (row.strGoal.size() < 4)
        return true;
    const size_t nTo = row.strGoal.find(" to ");
    if (nTo != std::string::npos) {
        return row.dRatio >= std::atof(row.strGoal.c_str()) - 1e-9
            && row.dRatio <= std::atof(row.strGoal.c_str() + nTo + 4) + 1e-9;
    }
    const double dGoal = std::atof(row.strGoal.c_str() + 3);
    return row.strGoal.compare(0, 2, "<=") == 0 ? row.dRatio <= dGoal : row.dRatio >= dGoal;
}

void AddRow(const std::string& strCase, double dLib, double dFloor, double dRatio,
            const std::string& strGoal, const std::string& strMemory = std::string())
{
    stRow row;
    row.strCase = strCase;
    row.dLib = dLib;
    row.dFloor = dFloor;
    row.dRatio = dRatio;
    row.strGoal = strGoal;
    row.strMemory = strMemory;
    g_rows.push_back(row);
    std::fprintf(stderr, "  %-44s %s\n", strCase.c_str(), Fixed(dRatio, 2).c_str());
}

// "N MiB (x.xx× reply)" above baseline, or the reason there is none.
std::string Memory(long long nPeak, size_t nPayload)
{
    if (nPeak < 0)
        return "not measured";
    return Fixed(double(nPeak) / double(g_nMiB), 1) + " MiB (" + Fixed(double(nPeak) / double(nPayload), 2)
        + "× payload)";
}

void PrintTable()
{
    std::printf("| case | library | floor | ratio | goal | met | peak memory above baseline, threads |\n");
    std::printf("|---|---:|---:|---:|---|---|---|\n");
    for (const stRow& row : g_rows) {
        if (!row.strError.empty()) {
            std::printf("| %s | - | - | - | %s | failed: %s | |\n", row.strCase.c_str(), row.strGoal.c_str(),
                        row.strError.c_str());
            continue;
        }
        const bool bDetail = row.strGoal.empty();
        std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.strCase.c_str(), Time(row.dLib).c_str(),
                    Time(row.dFloor).c_str(), Fixed(row.dRatio, 2).c_str(), bDetail ? "-" : row.strGoal.c_str(),
                    bDetail ? "-" : Met(row) ? "yes" : "**no**", row.strMemory.c_str());
    }
}

// ---- The cases -------------------------------------------------------------------

// Small loops run in blocks, interleaved block by block, so that the load of
// a shared machine falls on both sides alike; figures are per 2000 calls.
const int g_nSmallOps = 2000;
const int g_nBlock = 200;
const int g_nBlocksPerRep = 4;

void CaseSmall()
{
    InitClient();
    std::vector<char> buf = HostBuffer(4 * g_nKiB);
    // The string-shaped reply tells the envelope's parse apart from the rest.
    const auto times = Race(g_opt.nReps * g_nBlocksPerRep, {
        Timed([&] { LibSelect(g_nKiB, buf); }, g_nBlock),
        Timed([&] { FloorSelect(g_nKiB); }, g_nBlock),
        Timed([&] { LibSelect(g_nKiB, buf, Shape::String); }, g_nBlock),
    });
    const double dScale = double(g_nSmallOps) / g_nBlock;
    AddRow("1 small operations: 2000 × DBDoInterface, 1 KiB reply of rows", times[0] * dScale, times[1] * dScale,
           times[0] / times[1], "<= 1.03");
    AddRow("1 detail: the same, 1 KiB reply as one string member", times[2] * dScale, times[1] * dScale,
           times[2] / times[1], "");
}

struct stSize
{
    const char* szName;
    size_t nBytes;
    int nCalls; // per repetition, so that each timing lasts long enough
};

void CaseScale()
{
    InitClient();
    static const stSize s_sizes[] = {
        {"1 KiB", g_nKiB, 200}, {"1 MiB", g_nMiB, 20}, {"16 MiB", 16 * g_nMiB, 2}, {"64 MiB", 64 * g_nMiB, 1}};
    std::map<size_t, double> libBySize;
    for (const stSize& size : s_sizes) {
        std::vector<char> buf = HostBuffer(size.nBytes + 1);
        const auto times = Race(g_opt.nReps, {
            Timed([&] { LibSelect(size.nBytes, buf); }, size.nCalls),
            Timed([&] { FloorSelect(size.nBytes, Shape::Rows, &buf); }, size.nCalls),
        });
        const double dLib = times[0] / size.nCalls;
        libBySize[size.nBytes] = dLib;
        std::string strMemory;
        if (size.nBytes == 64 * g_nMiB) {
            strMemory = "library " + Memory(MeasurePeak("select-64MiB-lib"), size.nBytes) + " (goal <= 1.15×); floor "
                + Memory(MeasurePeak("select-64MiB-floor"), size.nBytes);
        }
        AddRow(std::string("2 reply scaling: DBDoInterface ") + size.szName + " of rows", dLib,
               times[1] / size.nCalls, times[0] / times[1], "<= 1.25", strMemory);
    }
    const double d16 = libBySize[16 * g_nMiB];
    const double d64 = libBySize[64 * g_nMiB];
    AddRow("2 linear growth: library 64 MiB / 16 MiB", d64, d16, d64 / d16, "3.60 to 4.40");

    // Where the time goes: the same size as one string member (cheap to
    // parse), and a query whose reply is handed back unread.
    const size_t n64 = 64 * g_nMiB;
    std::vector<char> buf = HostBuffer(n64 + 1);
    const auto times = Race(g_opt.nReps, {
        Timed([&] { LibSelect(n64, buf, Shape::String); }),
        Timed([&] { FloorSelect(n64, Shape::String); }),
        Timed([&] { LibChannels(n64, buf); }),
        Timed([&] { FloorChannels(n64); }),
    });
    AddRow("2 detail: DBDoInterface 64 MiB, one string member", times[0], times[1], times[0] / times[1], "",
           "library " + Memory(MeasurePeak("select-string-64MiB-lib"), n64));
    AddRow("2 detail: DBGetChannelList 64 MiB (reply not parsed)", times[2], times[3], times[2] / times[3], "",
           "library " + Memory(MeasurePeak("channels-64MiB-lib"), n64));
}

void CaseHttpFile()
{
    static const stSize s_sizes[] = {{"1 MiB", g_nMiB, 20}, {"64 MiB", 64 * g_nMiB, 1}};
    for (const stSize& size : s_sizes) {
        std::vector<char> buf = HostBuffer(size.nBytes + 1);
        const auto times = Race(g_opt.nReps, {
            Timed([&] { LibFile(size.nBytes, buf); }, size.nCalls),
            Timed([&] { FloorFile(size.nBytes); }, size.nCalls),
        });
        std::string strMemory;
        if (size.nBytes == 64 * g_nMiB) {
            strMemory = "library " + Memory(MeasurePeak("file-64MiB-lib"), size.nBytes) + "; floor "
                + Memory(MeasurePeak("file-64MiB-floor"), size.nBytes);
        }
        AddRow(std::string("3 HTTP file: DoGetHttpFileContent ") + size.szName, times[0] / size.nCalls,
               times[1] / size.nCalls, times[0] / times[1], "<= 1.08", strMemory);
    }
}

void CaseFtp()
{
    const size_t nSize = 64 * g_nMiB;
    QTemporaryDir dir;
    const QString strFile = WritePatternFile(dir, nSize);
    const QByteArray baFile = strFile.toUtf8();
    const std::string strContent = vbench::PatternFile(nSize);
    const char* szUser = g_opt.strFtpUser.c_str();
    const char* szPassword = g_opt.strFtpPassword.c_str();
    const auto times = Race(g_opt.nReps, {
        Timed([&] {
            if (DoCurlUploadFtpFile(szUser, szPassword, baFile.constData(), FtpUrl("bench/lib_file.bin").c_str()) != 0)
                Fail("DoCurlUploadFtpFile failed");
        }),
        Timed([&] {
            if (DoCurlUploadFtpFileContent(szUser, szPassword, strContent.data(), int(strContent.size()),
                                           FtpUrl("bench/lib_content.bin").c_str())
                != 0)
                Fail("DoCurlUploadFtpFileContent failed");
        }),
        Timed([&] { FloorCurlUpload(strFile, FtpUrl("bench/cli.bin")); }),
    });
    CheckUploaded("bench/lib_file.bin", nSize);
    CheckUploaded("bench/lib_content.bin", nSize);
    CheckUploaded("bench/cli.bin", nSize);
    AddRow("4 FTP upload: DoCurlUploadFtpFile 64 MiB", times[0], times[2], times[0] / times[2], "<= 1.20",
           "library " + Memory(MeasurePeak("ftp-file-64MiB-lib"), nSize) + " (goal: well below the file)");
    AddRow("4 FTP upload: DoCurlUploadFtpFileContent 64 MiB", times[1], times[2], times[1] / times[2], "<= 1.20",
           "library " + Memory(MeasurePeak("ftp-content-64MiB-lib"), nSize) + " beside the host's block");
}

// The same text cut into lines of about 200 bytes at whole characters, one
// call per line, as a host converting names or titles would.
std::vector<std::string> PinyinLines(const std::string& strText)
{
    std::vector<std::string> lines;
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = std::min(nStart + 200, strText.size());
        while (nEnd < strText.size() && (static_cast<unsigned char>(strText[nEnd]) & 0xC0) == 0x80)
            ++nEnd;
        lines.push_back(strText.substr(nStart, nEnd - nStart));
        nStart = nEnd;
    }
    return lines;
}

void CasePinyin()
{
    const std::string strText = vbench::MixedText(8 * g_nMiB);
    std::vector<char> buf = HostBuffer(strText.size() + 1);
    const int nCalls = 3;
    const auto times = Race(g_opt.nReps, {
        Timed([&] {
            if (DoWord2Pyjc(strText.c_str(), buf.data(), int(buf.size())) != 0)
                Fail("DoWord2Pyjc failed");
        }, nCalls),
        Timed([&] { FloorPinyin(strText); }, nCalls),
    });
    // A throughput ratio: the floor's time over the library's.
    AddRow("5 pinyin: DoWord2Pyjc 8 MiB (throughput ratio)", times[0] / nCalls, times[1] / nCalls,
           times[1] / times[0], ">= 1.00");

    const std::vector<std::string> lines = PinyinLines(strText);
    char szLine[512];
    const auto lineTimes = Race(g_opt.nReps, {
        Timed([&] {
            for (const std::string& strLine : lines) {
                if (DoWord2Pyjc(strLine.c_str(), szLine, int(sizeof(szLine))) != 0)
                    Fail("DoWord2Pyjc failed on a line");
            }
        }),
        Timed([&] {
            for (const std::string& strLine : lines)
                FloorPinyin(strLine);
        }),
    });
    AddRow("5 pinyin: DoWord2Pyjc, the 8 MiB as 200-byte lines (throughput ratio)", lineTimes[0],
           lineTimes[1], lineTimes[1] / lineTimes[0], ">= 1.00");
}

void CaseLogBridge()
{
    InitClient();
    std::vector<char> buf = HostBuffer(4 * g_nKiB);
    const QString strLog = QCoreApplication::applicationDirPath() + QStringLiteral("/log/VeskSqlWebInterface.log");
    QFile::remove(strLog);
    const Contender block = Timed([&] { LibSelect(g_nKiB, buf); }, g_nBlock);
    const auto times = Race(g_opt.nReps * g_nBlocksPerRep, {
        [&] {
            // Binding is a one-off of a host's start, so it stays outside the timing.
            CVeskQLogApi::Load(g_opt.strLogLibrary);
            CVeskQLogApi::DoInitial(QStringLiteral("VeskSqlWebInterface"));
            const double d = block();
            CVeskQLogApi::UnLoad();
            return d;
        },
        block,
    });
    const qint64 nLogged = QFileInfo(strLog).size();
    QFile::remove(strLog);
    QDir().rmdir(QFileInfo(strLog).path());
    if (nLogged <= 0)
        Fail("nothing reached the log library " + g_opt.strLogLibrary.toStdString());
    const double dScale = double(g_nSmallOps) / g_nBlock;
    AddRow("6 log bridge: case 1's loop with VeskQLogd.so bound", times[0] * dScale, times[1] * dScale,
           times[0] / times[1], "<= 1.05");
}

// ---- What hosts meet ---------------------------------------------------------

// Per reply: wall time, CPU time of the whole process, threads started.
struct stLoad
{
    double dWall = 0;
    double dCpu = 0;
    double dThreads = 0;
};

using HostCall = std::function<void(int nHost, std::vector<char>& buf)>;

// nHosts host threads (the calling thread itself for one), each making
// nCalls calls with a buffer of its own. The host threads are the bench's,
// not the call's: they are not counted.
stLoad RunHosts(int nHosts, int nCalls, size_t nBuf, const HostCall& fnCall)
{
    std::vector<std::vector<char>> bufs;
    for (int h = 0; h < nHosts; ++h)
        bufs.push_back(HostBuffer(nBuf));
    std::atomic<bool> bFailed{false};
    const auto fnHost = [&](int h) {
        try {
            for (int i = 0; i < nCalls; ++i)
                fnCall(h, bufs[size_t(h)]);
        } catch (const std::exception&) {
            bFailed = true;
        }
    };
    const long nThreadsBefore = ThreadsStarted();
    const double dCpuBefore = ProcessCpuSeconds();
    const double dWall = Elapsed([&] {
        if (nHosts == 1) {
            fnHost(0);
            return;
        }
        std::vector<std::thread> hosts;
        for (int h = 0; h < nHosts; ++h)
            hosts.emplace_back(fnHost, h);
        for (std::thread& host : hosts)
            host.join();
    });
    if (bFailed)
        Fail("a host thread's call failed");
    const double dReplies = double(nHosts) * nCalls;
    stLoad load;
    load.dWall = dWall / dReplies;
    load.dCpu = (ProcessCpuSeconds() - dCpuBefore) / dReplies;
    load.dThreads = double(ThreadsStarted() - nThreadsBefore - (nHosts == 1 ? 0 : nHosts)) / dReplies;
    return load;
}

// Library and floor in turn, every other round in reverse order; the
// median of each figure.
std::pair<stLoad, stLoad> RaceHosts(int nHosts, int nCalls, size_t nBuf, const HostCall& fnLib,
                                    const HostCall& fnFloor)
{
    RunHosts(nHosts, 1, nBuf, fnLib);
    RunHosts(nHosts, 1, nBuf, fnFloor);
    std::vector<stLoad> loads[2];
    for (int r = 0; r < g_opt.nReps; ++r) {
        for (int k = 0; k < 2; ++k) {
            const int i = r % 2 ? 1 - k : k;
            loads[i].push_back(RunHosts(nHosts, nCalls, nBuf, i == 0 ? fnLib : fnFloor));
        }
    }
    const auto fnMedian = [](const std::vector<stLoad>& v) {
        std::vector<double> wall, cpu, threads;
        for (const stLoad& l : v) {
            wall.push_back(l.dWall);
            cpu.push_back(l.dCpu);
            threads.push_back(l.dThreads);
        }
        stLoad m;
        m.dWall = Median(wall);
        m.dCpu = Median(cpu);
        m.dThreads = Median(threads);
        return m;
    };
    return {fnMedian(loads[0]), fnMedian(loads[1])};
}

std::string ThreadsNote(const stLoad& lib, const stLoad& floor)
{
    return "threads started per call: library " + Fixed(lib.dThreads, 2) + ", floor " + Fixed(floor.dThreads, 2);
}

// Wall and CPU time per reply of one setting, as two rows.
void AddLoadRows(const std::string& strCase, const std::pair<stLoad, stLoad>& loads, const std::string& strWallGoal)
{
    const stLoad& lib = loads.first;
    const stLoad& floor = loads.second;
    AddRow(strCase + ", wall time per reply", lib.dWall, floor.dWall, lib.dWall / floor.dWall, strWallGoal,
           ThreadsNote(lib, floor));
    AddRow(strCase + ", CPU time per reply", lib.dCpu, floor.dCpu, lib.dCpu / floor.dCpu, "");
}

// Host threads side by side, each with a client of its own, on 1 MiB replies.
void CaseHosts()
{
    const std::string strService = ServiceId(Shape::Rows, g_nMiB);
    for (const int nHosts : {4, 16}) {
        std::vector<CHttpInterface*> clients;
        for (int h = 0; h < nHosts; ++h) {
            CHttpInterface* pClient = DBInitex(ServiceBase().c_str(), true);
            if (!pClient)
                Fail("DBInitex failed against " + ServiceBase());
            clients.push_back(pClient);
        }
        const auto loads = RaceHosts(
            nHosts, 10, g_nMiB + 1, [&](int h, std::vector<char>& buf) { LibOperation(strService, buf, clients[size_t(h)]); },
            [&](int, std::vector<char>& buf) { FloorOperation(strService, g_nMiB, buf); });
        for (CHttpInterface* pClient : clients)
            DoRelease(true, pClient);
        AddLoadRows("7 host threads: " + std::to_string(nHosts) + " × DBDoInterface 1 MiB of rows", loads,
                    nHosts == 16 ? "<= 1.60" : "");
    }
}

// One host thread behind a peer that sends at a link's speed.
void CasePaced()
{
    InitClient();
    const size_t nReply = 16 * g_nMiB;
    for (const int nMBps : {125, 1000}) {
        const std::string strService = PacedService(nMBps, nReply);
        const auto loads = RaceHosts(
            1, nMBps == 125 ? 2 : 4, nReply + 1, [&](int, std::vector<char>& buf) { LibOperation(strService, buf); },
            [&](int, std::vector<char>& buf) { FloorOperation(strService, nReply, buf); });
        AddLoadRows("8 paced peer: DBDoInterface 16 MiB of rows sent at " + std::to_string(nMBps) + " MB/s", loads,
                    nMBps == 125 ? "<= 1.02" : "");
    }
}

// The process held to one core, as under taskset or a cgroup of one CPU.
void CaseOneCore()
{
    const std::vector<int> cpus = AllowedCpus();
    if (!PinToOneCore())
        Fail("cannot pin the bench to one core here");
    try {
        InitClient();
        static const stSize s_sizes[] = {{"1 MiB", g_nMiB, 20}, {"16 MiB", 16 * g_nMiB, 2}};
        for (const stSize& size : s_sizes) {
            const std::string strService = ServiceId(Shape::Rows, size.nBytes);
            const auto loads = RaceHosts(
                1, size.nCalls, size.nBytes + 1, [&](int, std::vector<char>& buf) { LibOperation(strService, buf); },
                [&](int, std::vector<char>& buf) { FloorOperation(strService, size.nBytes, buf); });
            AddLoadRows(std::string("9 one core: DBDoInterface ") + size.szName + " of rows", loads,
                        size.nBytes == 16 * g_nMiB ? "<= 1.30" : "");
        }
    } catch (...) {
        Unpin(cpus);
        throw;
    }
    Unpin(cpus);
}

// Reply size against time, library and floor, for the picture: one
// "SWEEP <bytes> <library seconds> <floor seconds>" line per size.
void CaseSweep()
{
    InitClient();
    for (size_t nBytes = g_nKiB; nBytes <= 64 * g_nMiB; nBytes *= 4) {
        const int nCalls = int(std::min<size_t>(200, std::max<size_t>(1, 32 * g_nMiB / nBytes)));
        const std::string strService = ServiceId(Shape::Rows, nBytes);
        const auto loads = RaceHosts(
            1, nCalls, nBytes + 1, [&](int, std::vector<char>& buf) { LibOperation(strService, buf); },
            [&](int, std::vector<char>& buf) { FloorOperation(strService, nBytes, buf); });
        std::printf("SWEEP %zu %.9f %.9f\n", nBytes, loads.first.dWall, loads.second.dWall);
        std::fflush(stdout);
    }
}

bool ParseOptions(const QStringList& args, std::string* pMemoryCase)
{
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& strKey = args[i];
        const QString& strValue = args[i + 1];
        if (strKey == QLatin1String("--http"))
            g_opt.nHttpPort = strValue.toInt();
        else if (strKey == QLatin1String("--ftp"))
            g_opt.nFtpPort = strValue.toInt();
        else if (strKey == QLatin1String("--ftp-user"))
            g_opt.strFtpUser = strValue.toStdString();
        else if (strKey == QLatin1String("--ftp-password"))
            g_opt.strFtpPassword = strValue.toStdString();
        else if (strKey == QLatin1String("--ftp-root"))
            g_opt.strFtpRoot = strValue;
        else if (strKey == QLatin1String("--log-library"))
            g_opt.strLogLibrary = strValue;
        else if (strKey == QLatin1String("--reps"))
            g_opt.nReps = std::max(1, strValue.toInt());
        else if (strKey == QLatin1String("--only"))
            g_opt.strOnly = strValue;
        else if (strKey == QLatin1String("--memory-case"))
            *pMemoryCase = strValue.toStdString();
        else if (strKey == QLatin1String("--count-case"))
            g_opt.strCountCase = strValue.toStdString();
        else if (strKey == QLatin1String("--times"))
            g_opt.nTimes = std::max(0, strValue.toInt());
        else
            return false;
    }
    return g_opt.nHttpPort > 0 && (args.size() % 2) == 1;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string strMemoryCase;
    if (!ParseOptions(app.arguments(), &strMemoryCase)) {
        std::fprintf(stderr,
                     "usage: bench_client --http PORT [--ftp PORT --ftp-user U --ftp-password P --ftp-root DIR]\n"
                     "                    [--log-library PATH] [--reps N] [--only small|scale|httpfile|ftp|pinyin|log|hosts|paced|onecore|sweep]\n"
                     "       bench_client --http PORT [--log-library PATH] --count-case NAME [--times N]\n");
        return 2;
    }
    if (!strMemoryCase.empty())
        return RunMemoryChild(strMemoryCase);
    if (!g_opt.strCountCase.empty())
        return RunCountCase(g_opt.strCountCase, g_opt.nTimes);

    struct stCase
    {
        const char* szName;
        void (*fnRun)();
        bool bNeedsFtp;
    };
    static const stCase s_cases[] = {{"small", CaseSmall, false}, {"scale", CaseScale, false},
                                     {"httpfile", CaseHttpFile, false}, {"ftp", CaseFtp, true},
                                     {"pinyin", CasePinyin, false}, {"log", CaseLogBridge, false},
                                     {"hosts", CaseHosts, false}, {"paced", CasePaced, false},
                                     {"onecore", CaseOneCore, false}};
    // The sweep only feeds the picture (scripts/bench --plot): not part of a full run.
    if (g_opt.strOnly == QLatin1String("sweep")) {
        try {
            CaseSweep();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "sweep failed: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    for (const stCase& c : s_cases) {
        if (!g_opt.strOnly.isEmpty() && g_opt.strOnly != QLatin1String(c.szName))
            continue;
        std::fprintf(stderr, "case %s ...\n", c.szName);
        try {
            if (c.bNeedsFtp && g_opt.nFtpPort <= 0)
                Fail("no FTP server given (--ftp)");
            c.fnRun();
        } catch (const std::exception& e) {
            stRow row;
            row.strCase = c.szName;
            row.strError = e.what();
            g_rows.push_back(row);
            std::fprintf(stderr, "  failed: %s\n", e.what());
        }
    }
    PrintTable();
    // A missed goal is a finding, not a failure; a case that could not run is.
    for (const stRow& row : g_rows) {
        if (!row.strError.empty())
            return 1;
    }
    return 0;
}

#if defined(__linux__)
// Counts every thread the process starts, then starts it as asked.
extern "C" int pthread_create(pthread_t* pThread, const pthread_attr_t* pAttr, void* (*fnStart)(void*),
                              void* pArg) __THROWNL
{
    using RealCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const RealCreate s_fnReal = reinterpret_cast<RealCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    g_nThreadsStarted.fetch_add(1);
    return s_fnReal(pThread, pAttr, fnStart, pArg);
}
#endif
