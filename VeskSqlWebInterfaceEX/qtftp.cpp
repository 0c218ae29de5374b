#include "fileaccess.h"

#include "curlhandle.h"
#include "ftpwatch.h"
#include "hostca.h"
#include "logtext.h"
#include "textchecks.h"
#include "veskqlogapi.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// ---- FTP uploads the Qt way, carried by libcurl ----------------------------------

namespace {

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
