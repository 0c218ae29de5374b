#include "fileaccess.h"

#include "callerbuffer.h"
#include "curlhandle.h"
#include "hostca.h"
#include "lasterror.h"
#include "logtext.h"
#include "netaccess.h"
#include "textchecks.h"
#include "veskqlogapi.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextCodec>
#include <QTimer>
#include <QUrl>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- HTTP file size and content ----------------------------------------------

namespace {

// Both queries start alike: the entry line, then the scheme test, which also
// turns away an empty address before it can reach the request.
bool EnterHttpQuery(const QString& strUrl)
{
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件大小: 地址为") + MaskedUrl(strUrl));
    if (strUrl.startsWith(QLatin1String("http"), Qt::CaseInsensitive))
        return true;
    return LastError::Fail(QStringLiteral("获取网络文件大小，http地址非法!"), -2, false);
}

// After the line of a reply that is not OK: why a TLS handshake failed,
// which the error code alone does not say.
void LogTlsReason(const stNAMReply& reply)
{
    if (!reply.strCertificateErrors.isEmpty())
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("证书未被接受：%1").arg(OneLine(reply.strCertificateErrors)));
    else if (reply.nError == QNetworkReply::SslHandshakeFailedError)
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("TLS握手失败：%1").arg(OneLine(reply.strError)));
}

// Above this no file is real, and a host that reads the size into a double
// (2^53 - 1, the largest whole number it holds exactly) would misread it.
const qint64 g_nMaxFileSize = (Q_INT64_C(1) << 53) - 1;

} // namespace

// The size a server states for a file (HEAD, Content-Length), or 0.
qint64 FileAccess::GetHttpFileSize(QString strUrl, int nTimeOut)
{
    if (!EnterHttpQuery(strUrl))
        return 0;
    stNAMReply reply;
    if (!NetAccess::Access(reply, NAM_HEAD, strUrl, QJsonObject(), QString(), nTimeOut))
        return LastError::Fail(QStringLiteral("获取网络文件大小失败，连接超时!"), -5, qint64(0));
    if (!reply.IsOK()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取网络文件大小失败，错误码：%1，StatusCode: %2")
                                                .arg(reply.nError)
                                                .arg(reply.nStatusCode));
        LogTlsReason(reply);
        return 0;
    }
    const qint64 nSize = reply.varContentLength.toLongLong();
    if (nSize < 0 || nSize > g_nMaxFileSize) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取网络文件大小失败，文件大小非法：%1").arg(nSize));
        return 0;
    }
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件大小成功，%1").arg(nSize));
    return nSize;
}

// Copies a whole file (GET) into the caller's buffer, without a zero byte,
// when it is strictly shorter than the buffer; returns its length or 0. The
// reply is read no further than the buffer can take, so an endless body or a
// compressed one that inflates without end costs no more than the buffer.
qint64 FileAccess::GetHttpFileContent(QString strUrl, char* pBuf, int nBufLen, int nTimeOut)
{
    if (!EnterHttpQuery(strUrl))
        return 0;
    if (!pBuf || nBufLen < g_nMinBufLen)
        return LastError::Fail(QStringLiteral("获取网络文件，内存地址小于16!"), -3, qint64(0));
    stNAMReply reply;
    // A body that fits goes into the buffer straight from Qt's, in one copy.
    stBodyRoom room;
    room.pBuf = pBuf;
    room.nBufLen = nBufLen;
    if (!NetAccess::AccessBounded(reply, NAM_GET, strUrl, QByteArray(), QString(), nTimeOut, nBufLen, &room))
        return LastError::Fail(QStringLiteral("获取网络文件失败，连接超时!"), -5, qint64(0));
    if (!reply.IsOK()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取网络文件失败，错误码：%1，StatusCode: %2")
                                                .arg(reply.nError)
                                                .arg(reply.nStatusCode));
        LogTlsReason(reply);
        return 0;
    }
    if (room.nPlaced < 0 && !CopyToCaller(reply.baData, pBuf, nBufLen))
        return LastError::Fail(QStringLiteral("获取网络文件失败，缓存太小!"), -3, qint64(0));
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件成功"));
    return room.nPlaced >= 0 ? room.nPlaced : reply.baData.size();
}

// ---- FTP upload and delete -----------------------------------------------------

namespace {

// The connection limit of every FTP operation, and its inactivity limit: a
// transfer on which no reply line and no data byte has moved for this long
// is abandoned, however long it has been running.
const long g_nFtpLimitSeconds = 30;

struct FileCloser
{
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

QString MissingFileLine(const QString& strPath)
{
    return QStringLiteral("文件上传Ftp失败，本地文件不存在：%1").arg(strPath);
}

QString UnreadableFileLine(const QString& strPath)
{
    return QStringLiteral("文件上传Ftp失败，本地文件无法读取：%1").arg(strPath);
}

// A URL with line breaks, fit for one log line.
QString RefusedUrl(const QString& strUrl)
{
    QString strShown = MaskedUrl(strUrl);
    return strShown.replace(QLatin1Char('\r'), QLatin1String("%0D")).replace(QLatin1Char('\n'), QLatin1String("%0A"));
}

// Qt's "gbk" codec, or null where Qt has none.
QTextCodec* GbkCodec()
{
    return QTextCodec::codecForName("gbk");
}

// A character that GBK cannot encode would reach libcurl as "?", which starts
// a query there: the path would end early, on another file. Without the codec
// the URL is empty anyway and the transfer fails on its own.
bool SurvivesGbk(const QString& strText)
{
    QTextCodec* pCodec = GbkCodec();
    return !pCodec || pCodec->toUnicode(pCodec->fromUnicode(strText)) == strText;
}

// Percent-decoding as libcurl applies it to path segments: "%" and two hex
// digits give a byte, anything else stays as it is.
QByteArray PercentDecoded(const QByteArray& baText)
{
    QByteArray baOut;
    baOut.reserve(baText.size());
    for (int i = 0; i < baText.size(); ++i) {
        const char c = baText.at(i);
        if (c == '%' && i + 2 < baText.size()) {
            const int nHigh = HexValue(static_cast<unsigned char>(baText.at(i + 1)));
            const int nLow = HexValue(static_cast<unsigned char>(baText.at(i + 2)));
            if (nHigh >= 0 && nLow >= 0) {
                baOut.append(static_cast<char>(nHigh * 16 + nLow));
                i += 2;
                continue;
            }
        }
        baOut.append(c);
    }
    return baOut;
}

bool HasControlByte(const QByteArray& baText)
{
    for (char c : baText) {
        if (static_cast<unsigned char>(c) < 0x20)
            return true;
    }
    return false;
}

size_t read_data(char* pDest, size_t nSize, size_t nCount, void* pStream)
{
    return std::fread(pDest, nSize, nCount, static_cast<FILE*>(pStream));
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

// The inactivity watch of one curl transfer. libcurl's low-speed rule counts
// data bytes only, so a server that stops answering a command would hold the
// call for minutes; here every reply line counts as movement too.
struct stCurlWatch
{
    QElapsedTimer idle;
    curl_off_t nMoved = 0;
    bool bIdle = false;
    long nReplyCode = 0;  // of the last complete reply, 0 before any
    int nReplies = 0;     // complete replies so far, the greeting first
    QByteArray baLastReply; // the last complete reply line
    bool bAllSent = false;  // an upload's last byte has been handed over
    bool bAnswered = false; // and a reply has come since
    QByteArray baRefusal; // the last reply that refused something (4xx, 5xx)
};

// libcurl takes any 421 for a time-out; as the greeting it is a server that
// will not serve now (too many users, say), a refusal like any other
// greeting but 220, which libcurl reports as a weird server reply.
const long g_nFtpUnavailable = 421;

// The reply to QUIT, which the closing of the connection sends.
const long g_nFtpClosing = 221;

// The code of a complete reply line "NNN text", or 0 for any other line:
// a complete reply ends with such a line; lines "NNN-" go before it.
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

// Runs one transfer under the connection limit and the inactivity watch; an
// abandoned transfer counts as timed out. fnReplyLine sees every reply line
// and must let WatchReplyLine see it too.
CURLcode PerformWatched(CURL* pCurl, stCurlWatch& watch, curl_write_callback fnReplyLine = WatchReplyLine)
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

// The level-2 line after a failure's own: the server's last reply, which
// says why in the server's words ("530 Non-anonymous sessions must use
// encryption."). Nothing when the server said nothing.
void LogLastReply(const stCurlWatch& watch)
{
    if (!watch.baLastReply.isEmpty())
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("Ftp服务器最后答复：%1")
                                                .arg(OneLine(QString::fromUtf8(watch.baLastReply).trimmed())));
}

// What the common opening of a curl operation yields: the texts and a handle.
struct stCurlFtp
{
    QString strUser;
    QString strPassword;
    QString strUrl;
    CurlEasy curl;
};

// Common opening of the curl operations. libcurl sends the login verbatim
// in USER and PASS, so a line break in it would start commands of its own.
bool OpenCurlFtp(const char* szUser, const char* szPassword, const char* szFtpUrl, stCurlFtp& ftp)
{
    if (!szUser || !szPassword || !szFtpUrl)
        return false;
    ftp.strUser = QString::fromUtf8(szUser);
    ftp.strPassword = QString::fromUtf8(szPassword);
    ftp.strUrl = QString::fromUtf8(szFtpUrl);
    if (HasLineBreak(ftp.strUser) || HasLineBreak(ftp.strPassword)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("Ftp用户名或密码含有回车或换行!"));
        return false;
    }
    if (!SurvivesGbk(ftp.strUrl)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR,
                                 QStringLiteral("Ftp地址含有GBK无法表示的字符: %1").arg(RefusedUrl(ftp.strUrl)));
        return false;
    }
    ftp.curl.reset(curl_easy_init());
    if (!ftp.curl) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取curl句柄失败!"));
        return false;
    }
    return true;
}

// Options every curl FTP operation shares: target and login. libcurl keeps
// its own copies of all three texts.
void SetCommonOptions(CURL* pCurl, const QString& strUrl, const QString& strUser,
                      const QString& strPassword)
{
    curl_easy_setopt(pCurl, CURLOPT_URL, FileAccess::ToSpecialEncoding(strUrl).toLatin1().constData());
    // Only a complete pair counts; otherwise the URL's own login, or
    // anonymous. Apart, so that a ":" in the user name stays in it.
    if (!strUser.isEmpty() && !strPassword.isEmpty()) {
        curl_easy_setopt(pCurl, CURLOPT_USERNAME, strUser.toLatin1().constData());
        curl_easy_setopt(pCurl, CURLOPT_PASSWORD, strPassword.toLatin1().constData());
    }
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
}

// Options both curl uploads share, after the target and the login.
void SetUploadOptions(CURL* pCurl, curl_read_callback fnRead, void* pReadData, long nSize)
{
    curl_easy_setopt(pCurl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(pCurl, CURLOPT_READFUNCTION, fnRead);
    curl_easy_setopt(pCurl, CURLOPT_READDATA, pReadData);
    curl_easy_setopt(pCurl, CURLOPT_INFILESIZE, nSize);
    curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(pCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
}

// Logs the outcome of one curl operation and gives its result.
int ReportCurl(CURLcode res, const stCurlWatch& watch, const QString& strUrl, const QString& strOk,
               const QString& strFailed, const QString& strFailedCodes)
{
    if (res == CURLE_OK) {
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, strOk + MaskedUrl(strUrl));
        return 0;
    }
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, strFailed + MaskedUrl(strUrl));
    CVeskQLogApi::DoWriteLog(LOG_ERROR, strFailedCodes.arg(QString::number(watch.nReplyCode),
                                                           QString::number(static_cast<int>(res))));
    LogLastReply(watch);
    return 1;
}

// How one Qt upload ended, in Qt's terms: QNetworkReply's error code and text.
struct stPutOutcome
{
    int nError = QNetworkReply::NoError;
    QString strText;
    stCurlWatch watch; // the FTP road's replies
};

// Qt's own code and wording for the failures a host meets on the FTP road;
// "%host", "%url" and "%reply" are filled in.
struct stQtFtpFailure
{
    CURLcode res;
    QNetworkReply::NetworkError nError;
    const char* szText;
};

const stQtFtpFailure g_qtFtpFailures[] = {
    {CURLE_COULDNT_RESOLVE_HOST, QNetworkReply::HostNotFoundError, "Connecting to host failed:\nHost %host not found"},
    {CURLE_COULDNT_CONNECT, QNetworkReply::ConnectionRefusedError,
     "Connecting to host failed:\nConnection refused to host %host"},
    {CURLE_LOGIN_DENIED, QNetworkReply::AuthenticationRequiredError, "Logging in to %host failed: authentication required"},
    {CURLE_UPLOAD_FAILED, QNetworkReply::ContentAccessDenied, "Error while uploading %url: Uploading file failed:\n%reply"},
    {CURLE_REMOTE_ACCESS_DENIED, QNetworkReply::ContentAccessDenied,
     "Error while uploading %url: Uploading file failed:\n%reply"},
    {CURLE_REMOTE_DISK_FULL, QNetworkReply::ContentAccessDenied, "Error while uploading %url: Uploading file failed:\n%reply"},
    {CURLE_OPERATION_TIMEDOUT, QNetworkReply::OperationCanceledError, "Operation canceled"},
    {CURLE_RECV_ERROR, QNetworkReply::RemoteHostClosedError, "Connection closed"},
    {CURLE_SEND_ERROR, QNetworkReply::RemoteHostClosedError, "Connection closed"},
    {CURLE_GOT_NOTHING, QNetworkReply::RemoteHostClosedError, "Connection closed"},
    {CURLE_PARTIAL_FILE, QNetworkReply::RemoteHostClosedError, "Connection closed"},
};

// The text of a refusing reply without its code and line end.
QString ReplyText(const QByteArray& baReply)
{
    return QString::fromUtf8(baReply.mid(4)).trimmed();
}

// The watch of one Qt-road upload: what Qt's FTP would have seen of it.
struct stQtPutWatch : stCurlWatch
{
    bool bWithoutPassword = false; // a user name and no password in the URL
    bool bPasswordAsked = false;   // 331 to USER: Qt, without one, stops there
    bool bDataOpened = false;      // 125 or 150: the data transfer began
    bool bFinalSeen = false;       // the reply that ends it arrived
    QByteArray baFinalReply;       // that reply, when it refused: Qt reports it
    curl_socket_t nControl = CURL_SOCKET_BAD;
};

// The replies to STOR that open its data transfer.
const long g_nFtpDataOpening = 150;
const long g_nFtpDataAlreadyOpen = 125;
// The reply to USER that asks for a password.
const long g_nFtpNeedPassword = 331;

size_t WatchQtReplyLine(char* pLine, size_t nSize, size_t nCount, void* pUser)
{
    // PerformWatched hands the watch over as its base.
    stQtPutWatch* pWatch = static_cast<stQtPutWatch*>(static_cast<stCurlWatch*>(pUser));
    const size_t nLength = WatchReplyLine(pLine, nSize, nCount, pUser);
    const long nCode = ReplyCode(pLine, nLength);
    if (nCode == g_nFtpNeedPassword && pWatch->bWithoutPassword) {
        pWatch->bPasswordAsked = true;
        return 0; // ends the transfer before an empty PASS goes out
    }
    if (nCode == g_nFtpDataOpening || nCode == g_nFtpDataAlreadyOpen) {
        pWatch->bDataOpened = true;
    } else if (nCode != 0 && pWatch->bDataOpened && !pWatch->bFinalSeen) {
        pWatch->bFinalSeen = true;
        if (nCode >= 400)
            pWatch->baFinalReply = QByteArray(pLine, static_cast<int>(qMin<size_t>(nLength, 1024)));
    }
    return nLength;
}

// The control connection is the socket opened before the first reply.
curl_socket_t OpenNotedSocket(void* pUser, curlsocktype, curl_sockaddr* pAddress)
{
    stQtPutWatch* pWatch = static_cast<stQtPutWatch*>(pUser);
    const curl_socket_t nSocket = socket(pAddress->family, pAddress->socktype, pAddress->protocol);
    if (pWatch->nReplyCode == 0)
        pWatch->nControl = nSocket;
    return nSocket;
}

// How long a server has, after the data went wrong, for its final reply;
// it sends that reply right after it drops the data connection.
const int g_nFinalReplyMs = 5000;

// When the data transfer breaks off, libcurl closes the control connection
// without reading the server's final reply to STOR, which Qt reports: read
// it here, from the socket about to close.
void ReadFinalReply(curl_socket_t nSocket, stQtPutWatch& watch)
{
    QByteArray baPending;
    QElapsedTimer waited;
    waited.start();
    while (!waited.hasExpired(g_nFinalReplyMs) && baPending.size() < 4096) {
        pollfd pfd{nSocket, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(g_nFinalReplyMs - waited.elapsed())) <= 0)
            return;
        char buf[1024];
        const ssize_t n = recv(nSocket, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        baPending.append(buf, static_cast<int>(n));
        int nLineEnd = 0;
        while ((nLineEnd = baPending.indexOf('\n')) >= 0) {
            const QByteArray baLine = baPending.left(nLineEnd + 1);
            baPending.remove(0, nLineEnd + 1);
            const long nCode = ReplyCode(baLine.constData(), static_cast<size_t>(baLine.size()));
            if (nCode >= 400)
                watch.baFinalReply = baLine;
            if (nCode != 0)
                return;
        }
    }
}

int CloseNotedSocket(void* pUser, curl_socket_t nSocket)
{
    stQtPutWatch* pWatch = static_cast<stQtPutWatch*>(pUser);
    if (nSocket == pWatch->nControl && pWatch->bDataOpened && !pWatch->bFinalSeen) {
        pWatch->bFinalSeen = true;
        ReadFinalReply(nSocket, *pWatch);
    }
    return close(nSocket);
}

// A URL as Qt's FTP names it in its texts: an empty path is the root.
QString ShownUrl(const QUrl& url)
{
    QUrl shown = url;
    if (shown.path().isEmpty())
        shown.setPath(QStringLiteral("/"));
    return MaskedUrl(shown.toString());
}

stPutOutcome QtFtpOutcome(CURLcode res, const QUrl& url, const stQtPutWatch& watch)
{
    stPutOutcome outcome;
    if (res == CURLE_OK)
        return outcome;
    CURLcode eSeen = res;
    QByteArray baReply = watch.baRefusal;
    if (watch.bPasswordAsked) {
        eSeen = CURLE_LOGIN_DENIED;
    } else if (!watch.baFinalReply.isEmpty()) {
        // However libcurl ended, the server refused the upload after its data.
        eSeen = CURLE_UPLOAD_FAILED;
        baReply = watch.baFinalReply;
    } else if ((res == CURLE_OPERATION_TIMEDOUT || res == CURLE_WEIRD_SERVER_REPLY) && !watch.bIdle
               && watch.nReplyCode == g_nFtpUnavailable) {
        // A 421, with which the server closes at once: a refused greeting
        // to the curl road, a closed connection to Qt.
        eSeen = CURLE_GOT_NOTHING;
    }
    for (const stQtFtpFailure& failure : g_qtFtpFailures) {
        if (failure.res != eSeen)
            continue;
        outcome.nError = failure.nError;
        outcome.strText = QString::fromUtf8(failure.szText)
                              .replace(QLatin1String("%host"), url.host())
                              .replace(QLatin1String("%url"), ShownUrl(url))
                              .replace(QLatin1String("%reply"), ReplyText(baReply));
        return outcome;
    }
    outcome.nError = QNetworkReply::UnknownNetworkError;
    outcome.strText = QString::fromUtf8(curl_easy_strerror(res));
    return outcome;
}

// Qt's FTP port, which it also takes where the URL's port is out of range.
const int g_nFtpPort = 21;

// The Qt uploads' FTP road, carried by libcurl: Qt 5's FTP keeps whatever a
// server sends on the control connection, without a bound, and Qt 6 has no
// FTP at all. The login is the URL's own; the path goes as UTF-8, whole, from
// the server's root ("STOR /dir/name"), always in binary (TYPE I), and no
// folder is created, as with Qt.
stPutOutcome PutFtpThroughCurl(const QUrl& url, const QByteArray& baData)
{
    stPutOutcome outcome;
    if (url.host().isEmpty())
        return QtFtpOutcome(CURLE_COULDNT_RESOLVE_HOST, url, stQtPutWatch());
    const QString strPath = url.path(QUrl::FullyEncoded);
    if (strPath.isEmpty() || strPath.endsWith(QLatin1Char('/'))) {
        outcome.nError = QNetworkReply::ContentOperationNotPermittedError;
        outcome.strText = QStringLiteral("Cannot open %1: is a directory").arg(ShownUrl(url));
        return outcome;
    }
    CurlEasy curl(curl_easy_init());
    if (!curl) {
        outcome.nError = QNetworkReply::UnknownNetworkError;
        outcome.strText = QString::fromUtf8(curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        return outcome;
    }
    // The server part is built anew, so that a URL whose port Qt drops (out
    // of range) still names its host. "%2F" makes the path absolute: libcurl
    // then sends it as one name. ";" is escaped, so that a ";type=a" at its
    // end stays in the name instead of switching libcurl to ASCII.
    QUrl server;
    server.setScheme(QStringLiteral("ftp"));
    server.setUserName(url.userName(QUrl::FullyDecoded), QUrl::DecodedMode);
    server.setPassword(url.password(QUrl::FullyDecoded), QUrl::DecodedMode);
    server.setHost(url.host());
    server.setPort(url.port(g_nFtpPort));
    const QByteArray baTarget =
        server.toEncoded() + "/%2F" + strPath.mid(1).toLatin1().replace(";", "%3B");
    CBuffer buffer;
    buffer.data = baData.constData();
    buffer.length = baData.size();
    buffer.remaining = static_cast<size_t>(baData.size());

    stQtPutWatch watch;
    curl_easy_setopt(curl.get(), CURLOPT_URL, baTarget.constData());
    // Without a login in the URL, Qt's FTP logs in as it does.
    if (url.userName().isEmpty()) {
        curl_easy_setopt(curl.get(), CURLOPT_USERNAME, "anonymous");
        curl_easy_setopt(curl.get(), CURLOPT_PASSWORD, "anonymous@");
    } else {
        watch.bWithoutPassword = url.password().isEmpty();
    }
    // Qt's manager takes no proxy from the environment; neither does this road.
    curl_easy_setopt(curl.get(), CURLOPT_PROXY, "");
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_data_content);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &buffer);
    curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(baData.size()));
    curl_easy_setopt(curl.get(), CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardWriteData);
    curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETFUNCTION, OpenNotedSocket);
    curl_easy_setopt(curl.get(), CURLOPT_OPENSOCKETDATA, &watch);
    curl_easy_setopt(curl.get(), CURLOPT_CLOSESOCKETFUNCTION, CloseNotedSocket);
    curl_easy_setopt(curl.get(), CURLOPT_CLOSESOCKETDATA, &watch);
    const CURLcode res = PerformWatched(curl.get(), watch, WatchQtReplyLine);
    curl.reset(); // the last socket closes here, through CloseNotedSocket
    outcome = QtFtpOutcome(res, url, watch);
    outcome.watch = watch;
    return outcome;
}

// Qt's error texts quote the URL with its password, and break lines.
QString MaskedErrorText(const QNetworkReply& reply)
{
    QString strText = OneLine(reply.errorString());
    const QUrl url = reply.url();
    if (url.password().isEmpty())
        return strText;
    for (const QString& strForm : {url.toString(), url.toString(QUrl::FullyEncoded)})
        strText.replace(strForm, MaskedUrl(strForm));
    return strText;
}

// Every other scheme (http, https) goes through Qt's manager, under the same
// inactivity limit. The reply's body is not used: it is dropped as it comes,
// so that an endless one cannot pile up.
stPutOutcome PutThroughManager(const QUrl& url, const QByteArray& baData)
{
    QNetworkAccessManager manager;
    // Qt 6 follows redirects unless told not to; Qt 5 does not.
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request(url);
    UseHostCa(request);
    QNetworkReply* pReply = manager.put(request, baData);
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    idle.setInterval(static_cast<int>(g_nFtpLimitSeconds * 1000));
    QObject::connect(pReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // abort() emits finished() inside the call, which ends the loop.
    QObject::connect(&idle, &QTimer::timeout, pReply, &QNetworkReply::abort);
    QObject::connect(pReply, &QNetworkReply::uploadProgress, &idle, [&idle] { idle.start(); });
    QObject::connect(pReply, &QNetworkReply::readyRead, &idle, [&idle, pReply] {
        pReply->readAll();
        idle.start();
    });
    idle.start();
    // All events, user input too: the host's interface stays alive through an
    // upload, whose wait has no overall limit, unlike the blocking request's.
    if (!pReply->isFinished())
        loop.exec(QEventLoop::AllEvents);

    stPutOutcome outcome;
    outcome.nError = pReply->error();
    if (outcome.nError != QNetworkReply::NoError)
        outcome.strText = MaskedErrorText(*pReply);
    return outcome;
}

// Puts baData to the URL, the Qt uploads' way; logs the failure with the
// given path (may be null) after the URL.
int PutFtp(const QString& strUrl, const QByteArray& baData, const QString& strLocalFile)
{
    // The FTP road sends the decoded login and path verbatim: a line break
    // in them would start commands of its own.
    const QUrl url(strUrl, QUrl::TolerantMode);
    if (HasLineBreak(url.userName(QUrl::FullyDecoded)) || HasLineBreak(url.password(QUrl::FullyDecoded)) ||
        HasLineBreak(url.path(QUrl::FullyDecoded))) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR,
                                 QStringLiteral("文件上传Ftp失败，地址含有回车或换行：%1").arg(RefusedUrl(strUrl)));
        return 1;
    }
    const bool bFtp = url.scheme().compare(QLatin1String("ftp"), Qt::CaseInsensitive) == 0;
    const stPutOutcome outcome = bFtp ? PutFtpThroughCurl(url, baData) : PutThroughManager(url, baData);
    if (outcome.nError == QNetworkReply::NoError)
        return 0;
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, MaskedUrl(strUrl));
    if (!strLocalFile.isNull())
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, strLocalFile);
    CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("文件上传Ftp失败(%1)：%2")
                                            .arg(QString::number(outcome.nError), OneLine(outcome.strText)));
    LogLastReply(outcome.watch);
    return 1;
}

} // namespace

// Uploads the whole local file to szFtpUrl through Qt; the login is the URL's.
int FileAccess::UploadFtpFile(const char* szLocalFile, const char* szFtpUrl)
{
    if (!szFtpUrl || !szLocalFile)
        return 1;
    const QString strLocalFile = QString::fromUtf8(szLocalFile);
    const QString strUrl = QString::fromUtf8(szFtpUrl);
    if (strLocalFile.isEmpty() || strUrl.isEmpty())
        return 1;

    QFile file(strLocalFile);
    if (!file.exists()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, MissingFileLine(strLocalFile));
        return 1;
    }
    // An unreadable file would otherwise go up as an empty one.
    if (QFileInfo(strLocalFile).isDir() || !file.open(QIODevice::ReadOnly)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, UnreadableFileLine(strLocalFile));
        return 1;
    }
    const QByteArray baData = file.readAll();
    file.close();
    return PutFtp(strUrl, baData, strLocalFile);
}

// Uploads nDataLen bytes from pData to szFtpUrl through Qt.
int FileAccess::UploadFtpFileContent(const char* pData, int nDataLen, const char* szFtpUrl)
{
    if (!szFtpUrl)
        return 1;
    const QString strUrl = QString::fromUtf8(szFtpUrl);
    if (!pData || nDataLen <= 0 || strUrl.isEmpty())
        return 1;
    return PutFtp(strUrl, QByteArray(pData, nDataLen), QString());
}

// Uploads a local file through libcurl, creating missing remote directories.
int FileAccess::CurlUploadFtpFile(const char* szUser, const char* szPassword,
                                  const char* szLocalFile, const char* szFtpUrl)
{
    stCurlFtp ftp;
    if (!OpenCurlFtp(szUser, szPassword, szFtpUrl, ftp))
        return 1;
    const QString& strUrl = ftp.strUrl;
    CurlEasy& curl = ftp.curl;

    // Read-only: a missing file must not be created here, nor sent up empty.
    const QString strLocalFile = QString::fromUtf8(szLocalFile);
    if (strLocalFile.isEmpty())
        return 1;
    const QFileInfo info(strLocalFile);
    if (!info.exists()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, MissingFileLine(strLocalFile));
        return 1;
    }
    FilePtr file(info.isDir() ? nullptr : std::fopen(strLocalFile.toLocal8Bit().constData(), "rb"));
    if (!file) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, UnreadableFileLine(strLocalFile));
        return 1;
    }
    std::fseek(file.get(), 0, SEEK_END);
    const long nSize = std::ftell(file.get());
    std::rewind(file.get());
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("获取文件大小: %1").arg(nSize));

    SetCommonOptions(curl.get(), strUrl, ftp.strUser, ftp.strPassword);
    SetUploadOptions(curl.get(), read_data, file.get(), nSize);
    stCurlWatch watch;
    const CURLcode res = PerformWatched(curl.get(), watch);
    file.reset();
    curl.reset();

    return ReportCurl(res, watch, strUrl, QStringLiteral("上传成功: "),
                      QStringLiteral("上传失败: "),
                      QStringLiteral("上传失败 ftp返回码%1 curl返回码%2"));
}

// Uploads nDataLen bytes from pData through libcurl, read in place.
int FileAccess::CurlUploadFtpFileContent(const char* szUser, const char* szPassword,
                                         const char* pData, int nDataLen, const char* szFtpUrl)
{
    if (nDataLen < 0 || (!pData && nDataLen > 0))
        return 1;
    stCurlFtp ftp;
    if (!OpenCurlFtp(szUser, szPassword, szFtpUrl, ftp))
        return 1;
    const QString& strUrl = ftp.strUrl;
    CurlEasy& curl = ftp.curl;

    CBuffer buffer;
    buffer.data = pData;
    buffer.length = nDataLen;
    buffer.offset = 0;
    buffer.remaining = static_cast<size_t>(nDataLen);
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("获取文件大小: %1").arg(nDataLen));

    SetCommonOptions(curl.get(), strUrl, ftp.strUser, ftp.strPassword);
    SetUploadOptions(curl.get(), read_data_content, &buffer, nDataLen);
    stCurlWatch watch;
    const CURLcode res = PerformWatched(curl.get(), watch);
    curl.reset();

    return ReportCurl(res, watch, strUrl, QStringLiteral("上传内存成功: "),
                      QStringLiteral("上传内存失败: "),
                      QStringLiteral("上传内存失败 ftp返回码%1 curl返回码%2"));
}

// Deletes the file that szFtpUrl names, with a DELE in its directory.
int FileAccess::CurlDeleteFtpFile(const char* szUser, const char* szPassword, const char* szFtpUrl)
{
    stCurlFtp ftp;
    if (!OpenCurlFtp(szUser, szPassword, szFtpUrl, ftp))
        return 1;
    const QString& strUrl = ftp.strUrl;
    CurlEasy& curl = ftp.curl;

    // The first character is never taken as the separator.
    QString strDirUrl;
    QString strFileName;
    const int nSlash = strUrl.lastIndexOf(QLatin1Char('/'));
    if (nSlash >= 1) {
        strDirUrl = strUrl.left(nSlash + 1);
        strFileName = strUrl.mid(nSlash + 1);
    }
    // libcurl decodes the segments of an upload's path, so "a%20b.txt" was
    // stored as "a b.txt"; the DELE names the file the same way.
    const QByteArray baName = PercentDecoded(ToSpecialEncoding(strFileName).toLatin1());
    // The name goes into a command line of its own: a line break in it
    // would start further commands.
    if (baName.contains('\r') || baName.contains('\n')) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR,
                                 QStringLiteral("删除失败，文件名含有回车或换行: %1").arg(RefusedUrl(strUrl)));
        return 1;
    }
    CVeskQLogApi::DoWriteLog(LOG_TRACE, MaskedUrl(strDirUrl));
    CVeskQLogApi::DoWriteLog(LOG_TRACE, strFileName);

    const QString strOk = QStringLiteral("删除成功: ");
    const QString strFailed = QStringLiteral("删除失败: ");
    const QString strFailedCodes = QStringLiteral("删除失败 ftp返回码%1 curl返回码%2");
    // Other control bytes libcurl refuses in any path, as a malformed URL.
    if (HasControlByte(baName))
        return ReportCurl(CURLE_URL_MALFORMAT, stCurlWatch(), strUrl, strOk, strFailed, strFailedCodes);
    // Without the command the empty transfer alone would pass for a deletion.
    CurlList commands;
    if (!CurlListAppend(commands, QByteArray("DELE " + baName).constData()))
        return ReportCurl(CURLE_OUT_OF_MEMORY, stCurlWatch(), strUrl, strOk, strFailed, strFailedCodes);
    SetCommonOptions(curl.get(), strDirUrl, ftp.strUser, ftp.strPassword);
    curl_easy_setopt(curl.get(), CURLOPT_POSTQUOTE, commands.get());
    // No listing on the way: a server may allow deleting and refuse listing.
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardWriteData);
    stCurlWatch watch;
    const CURLcode res = PerformWatched(curl.get(), watch);
    curl.reset();
    commands.reset();

    return ReportCurl(res, watch, strUrl, strOk, strFailed, strFailedCodes);
}

// Each character of the result is one GBK byte; toLatin1() gives the bytes back.
QString FileAccess::ToSpecialEncoding(const QString& strText)
{
    QTextCodec* pCodec = GbkCodec();
    if (!pCodec)
        return QString();
    return QString::fromLatin1(pCodec->fromUnicode(strText));
}

QString FileAccess::FromSpecialEncoding(const QString& strText)
{
    QTextCodec* pCodec = GbkCodec();
    if (!pCodec)
        return QString();
    return pCodec->toUnicode(strText.toLatin1());
}
