#include "ftpwatch.h"

#include "fileaccess.h"
#include "hostca.h"
#include "logtext.h"
#include "veskqlogapi.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

QString MissingFileLine(const QString& strPath)
{
    return QStringLiteral("文件上传Ftp失败，本地文件不存在：%1").arg(strPath);
}

QString UnreadableFileLine(const QString& strPath)
{
    return QStringLiteral("文件上传Ftp失败，本地文件无法读取：%1").arg(strPath);
}

QString RefusedUrl(const QString& strUrl)
{
    QString strShown = MaskedUrl(strUrl);
    return strShown.replace(QLatin1Char('\r'), QLatin1String("%0D")).replace(QLatin1Char('\n'), QLatin1String("%0A"));
}

size_t read_data_content(char* pDest, size_t nSize, size_t nCount, void* pUser)
{
    CBuffer* pBuffer = static_cast<CBuffer*>(pUser);
    const size_t nWant = nSize * nCount;
    size_t nGive = 0;
    if (pBuffer->remaining > nWant)
        nGive = nWant;
    else if (pBuffer->remaining > 0)
        nGive = pBuffer->remaining;
    if (nGive > 0) {
        std::memcpy(pDest, pBuffer->data + pBuffer->offset, nGive);
        pBuffer->remaining -= nGive;
        pBuffer->offset += static_cast<int>(nGive);
    }
    return nGive;
}

namespace {

// The reply to QUIT, which the closing of the connection sends.
const long g_nFtpClosing = 221;

// After the last byte of an upload the server may still be reading it: the
// kernels on the way (the server's receive buffer above all) hold what the
// client has handed over, and a server that reads slowly (a rate limit)
// answers only once it has read the last of it, while nothing moves that the
// client can see. Its final reply is waited for as long as reading what the
// kernels may hold takes at g_nFtpSlowestRead bytes a second, on top of the
// inactivity limit; they hold no more than the upload, and no more than
// g_nFtpMostHeld. A server that stays silent after the last byte ends the
// call after that time, at most 30 s + 1024 s.
const curl_off_t g_nFtpSlowestRead = 8 * 1024;
const curl_off_t g_nFtpMostHeld = 8 * 1024 * 1024;

// Once the server has answered after the last byte it has read it all.
qint64 SilenceAllowedMs(const stCurlWatch& watch, curl_off_t nUpTotal)
{
    qint64 nMs = g_nFtpLimitSeconds * 1000;
    if (watch.bAllSent && !watch.bAnswered)
        nMs += qMin(nUpTotal, g_nFtpMostHeld) * 1000 / g_nFtpSlowestRead;
    return nMs;
}

int WatchProgress(void* pUser, curl_off_t, curl_off_t nDownNow, curl_off_t nUpTotal, curl_off_t nUpNow)
{
    stCurlWatch* pWatch = static_cast<stCurlWatch*>(pUser);
    pWatch->bAllSent = pWatch->bAllSent || (nUpTotal > 0 && nUpNow >= nUpTotal);
    if (nDownNow + nUpNow != pWatch->nMoved) {
        pWatch->nMoved = nDownNow + nUpNow;
        pWatch->idle.restart();
        return 0;
    }
    pWatch->bIdle = pWatch->idle.hasExpired(SilenceAllowedMs(*pWatch, nUpTotal));
    return pWatch->bIdle ? 1 : 0;
}

// Unsent bytes a socket may hold. Unbounded, the kernel takes megabytes of an
// upload at once, which then leave unseen: the watch would take a slow but
// moving tail for silence.
int LimitUnsentBytes(void*, curl_socket_t nSocket, curlsocktype)
{
#ifdef TCP_NOTSENT_LOWAT
    const int nBytes = 64 * 1024;
    setsockopt(nSocket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &nBytes, sizeof(nBytes));
#else
    (void)nSocket;
#endif
    return CURL_SOCKOPT_OK;
}

// Longer than any wait the watch allows.
const long g_nFtpNoReplyLimit = 24 * 60 * 60;

} // namespace

long ReplyCode(const char* pLine, size_t nLength)
{
    if (nLength < 4 || pLine[3] != ' ')
        return 0;
    for (int i = 0; i < 3; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(pLine[i])))
            return 0;
    }
    return std::strtol(QByteArray(pLine, 3).constData(), nullptr, 10);
}

size_t WatchReplyLine(char* pLine, size_t nSize, size_t nCount, void* pUser)
{
    stCurlWatch* pWatch = static_cast<stCurlWatch*>(pUser);
    const size_t nLength = nSize * nCount;
    pWatch->idle.restart();
    const long nCode = ReplyCode(pLine, nLength);
    if (nCode == 0 || nCode == g_nFtpClosing)
        return nLength;
    pWatch->nReplyCode = nCode;
    pWatch->bAnswered = pWatch->bAllSent;
    ++pWatch->nReplies;
    pWatch->baLastReply = QByteArray(pLine, static_cast<int>(qMin<size_t>(nLength, 1024)));
    if (nCode >= 400)
        pWatch->baRefusal = QByteArray(pLine, static_cast<int>(qMin<size_t>(nLength, 1024)));
    return nLength;
}

CURLcode PerformWatched(CURL* pCurl, stCurlWatch& watch, curl_write_callback fnReplyLine)
{
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, g_nFtpLimitSeconds);
    curl_easy_setopt(pCurl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFOFUNCTION, WatchProgress);
    curl_easy_setopt(pCurl, CURLOPT_XFERINFODATA, &watch);
    curl_easy_setopt(pCurl, CURLOPT_HEADERFUNCTION, fnReplyLine);
    curl_easy_setopt(pCurl, CURLOPT_HEADERDATA, &watch);
    curl_easy_setopt(pCurl, CURLOPT_SOCKOPTFUNCTION, LimitUnsentBytes);
    // libcurl's own wait for a reply (one minute for the final one) would
    // cut a slow server short: the watch above is the limit of every wait.
    curl_easy_setopt(pCurl, CURLOPT_SERVER_RESPONSE_TIMEOUT, g_nFtpNoReplyLimit);
    UseHostCa(pCurl);
    // The connection closes (QUIT) inside the transfer, under the watch;
    // kept for the handle's clean-up, it would wait minutes for the reply.
    curl_easy_setopt(pCurl, CURLOPT_FORBID_REUSE, 1L);
    watch.idle.start();
    const CURLcode res = curl_easy_perform(pCurl);
    if (watch.bIdle)
        return CURLE_OPERATION_TIMEDOUT;
    if (res == CURLE_OPERATION_TIMEDOUT && watch.nReplies == 1 && watch.nReplyCode == g_nFtpUnavailable)
        return CURLE_WEIRD_SERVER_REPLY;
    return res;
}

void LogLastReply(const stCurlWatch& watch)
{
    if (!watch.baLastReply.isEmpty())
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("Ftp服务器最后答复：%1")
                                                .arg(OneLine(QString::fromUtf8(watch.baLastReply).trimmed())));
}
