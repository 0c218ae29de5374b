#include "fileaccess.h"

#include "callerbuffer.h"
#include "curlhandle.h"
#include "lasterror.h"
#include "logtext.h"
#include "netaccess.h"
#include "veskqlogapi.h"

#include <QByteArray>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextCodec>
#include <QUrl>

#include <cstdio>
#include <cstring>
#include <memory>

// ---- HTTP file size and content ----------------------------------------------

namespace {

const int g_nStatusOk = 200;
const int g_nMinBufLen = 16;

qint64 RecordFailure(const QString& strText, int nCode)
{
    LastError::SetErrorInfo(strText, nCode, QString(), g_nStatusOk);
    return 0;
}

// Both queries start alike: the entry line, then the scheme test, which also
// turns away an empty address before it can reach the request.
bool EnterHttpQuery(const QString& strUrl)
{
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件大小: 地址为") + MaskedUrl(strUrl));
    if (strUrl.startsWith(QLatin1String("http"), Qt::CaseInsensitive))
        return true;
    RecordFailure(QStringLiteral("获取网络文件大小，http地址非法!"), -2);
    return false;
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
        return RecordFailure(QStringLiteral("获取网络文件大小失败，连接超时!"), -5);
    if (!reply.IsOK()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取网络文件大小失败，错误码：%1，StatusCode: %2")
                                                .arg(reply.nError)
                                                .arg(reply.nStatusCode));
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
        return RecordFailure(QStringLiteral("获取网络文件，内存地址小于16!"), -3);
    stNAMReply reply;
    if (!NetAccess::Access(reply, NAM_GET, strUrl, QJsonObject(), QString(), nTimeOut, nBufLen))
        return RecordFailure(QStringLiteral("获取网络文件失败，连接超时!"), -5);
    if (!reply.IsOK()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取网络文件失败，错误码：%1，StatusCode: %2")
                                                .arg(reply.nError)
                                                .arg(reply.nStatusCode));
        return 0;
    }
    if (!CopyToCaller(reply.baData, pBuf, nBufLen))
        return RecordFailure(QStringLiteral("获取网络文件失败，缓存太小!"), -3);
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件成功"));
    return reply.baData.size();
}

// ---- FTP upload and delete -----------------------------------------------------

namespace {

const long g_nFtpTimeOutSeconds = 30;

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

bool HasLineBreak(const QString& strText)
{
    return strText.contains(QLatin1Char('\r')) || strText.contains(QLatin1Char('\n'));
}

// A URL with line breaks, fit for one log line.
QString RefusedUrl(const QString& strUrl)
{
    QString strShown = MaskedUrl(strUrl);
    return strShown.replace(QLatin1Char('\r'), QLatin1String("%0D")).replace(QLatin1Char('\n'), QLatin1String("%0A"));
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
    ftp.curl.reset(curl_easy_init());
    if (!ftp.curl) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("获取curl句柄失败!"));
        return false;
    }
    return true;
}

// Options every curl FTP operation shares: target and login. libcurl keeps
// its own copies of both texts.
void SetCommonOptions(CURL* pCurl, const QString& strUrl, const QString& strUser,
                      const QString& strPassword)
{
    curl_easy_setopt(pCurl, CURLOPT_URL, FileAccess::ToSpecialEncoding(strUrl).toLatin1().constData());
    // Only a complete pair counts; otherwise the URL's own login, or anonymous.
    if (!strUser.isEmpty() && !strPassword.isEmpty()) {
        const QString strUserPwd = strUser + QLatin1Char(':') + strPassword;
        curl_easy_setopt(pCurl, CURLOPT_USERPWD, strUserPwd.toLatin1().constData());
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
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, g_nFtpTimeOutSeconds);
    curl_easy_setopt(pCurl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(pCurl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR));
}

long ResponseCode(CURL* pCurl)
{
    long nCode = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nCode);
    return nCode;
}

// Logs the outcome of one curl operation and gives its result.
int ReportCurl(CURLcode res, long nFtpCode, const QString& strUrl, const QString& strOk,
               const QString& strFailed, const QString& strFailedCodes)
{
    if (res == CURLE_OK) {
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, strOk + MaskedUrl(strUrl));
        return 0;
    }
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, strFailed + MaskedUrl(strUrl));
    CVeskQLogApi::DoWriteLog(LOG_ERROR, strFailedCodes.arg(QString::number(nFtpCode),
                                                           QString::number(static_cast<int>(res))));
    return 1;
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

// Puts baData to the URL through Qt and waits for the reply; logs the failure
// with the given path (may be empty) after the URL.
int PutFtp(const QString& strUrl, const QByteArray& baData, const QString& strLocalFile)
{
    // Qt's FTP sends the decoded login and path verbatim: a line break in
    // them would start commands of its own.
    const QUrl url(strUrl, QUrl::TolerantMode);
    if (HasLineBreak(url.userName(QUrl::FullyDecoded)) || HasLineBreak(url.password(QUrl::FullyDecoded)) ||
        HasLineBreak(url.path(QUrl::FullyDecoded))) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR,
                                 QStringLiteral("文件上传Ftp失败，地址含有回车或换行：%1").arg(RefusedUrl(strUrl)));
        return 1;
    }
    QNetworkAccessManager manager;
    QNetworkReply* pReply = manager.put(QNetworkRequest(url), baData);
    QEventLoop loop;
    QObject::connect(pReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!pReply->isFinished())
        loop.exec(QEventLoop::AllEvents);

    if (pReply->error() == QNetworkReply::NoError)
        return 0;
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, MaskedUrl(strUrl));
    if (!strLocalFile.isNull())
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, strLocalFile);
    CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("文件上传Ftp失败(%1)：%2")
                                            .arg(QString::number(static_cast<int>(pReply->error())),
                                                 MaskedErrorText(*pReply)));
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
    const CURLcode res = curl_easy_perform(curl.get());
    const long nFtpCode = ResponseCode(curl.get());
    file.reset();
    curl.reset();

    return ReportCurl(res, nFtpCode, strUrl, QStringLiteral("上传成功: "),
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
    const CURLcode res = curl_easy_perform(curl.get());
    const long nFtpCode = ResponseCode(curl.get());
    curl.reset();

    return ReportCurl(res, nFtpCode, strUrl, QStringLiteral("上传内存成功: "),
                      QStringLiteral("上传内存失败: "),
                      QStringLiteral("上传内存失败 ftp返回码%1 curl返回码%2"));
}

// Deletes the file that szFtpUrl names: lists its directory, then sends DELE.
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
    // The name goes into a command line of its own: a line break in it
    // would start further commands.
    if (HasLineBreak(strFileName)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR,
                                 QStringLiteral("删除失败，文件名含有回车或换行: %1").arg(RefusedUrl(strUrl)));
        return 1;
    }
    CVeskQLogApi::DoWriteLog(LOG_TRACE, MaskedUrl(strDirUrl));
    CVeskQLogApi::DoWriteLog(LOG_TRACE, strFileName);

    const QString strOk = QStringLiteral("删除成功: ");
    const QString strFailed = QStringLiteral("删除失败: ");
    const QString strFailedCodes = QStringLiteral("删除失败 ftp返回码%1 curl返回码%2");
    // Without the command the listing alone would pass for a deletion.
    CurlList commands;
    const QByteArray baCommand = ToSpecialEncoding(QStringLiteral("DELE ") + strFileName).toLatin1();
    if (!CurlListAppend(commands, baCommand.constData()))
        return ReportCurl(CURLE_OUT_OF_MEMORY, 0, strUrl, strOk, strFailed, strFailedCodes);
    SetCommonOptions(curl.get(), strDirUrl, ftp.strUser, ftp.strPassword);
    curl_easy_setopt(curl.get(), CURLOPT_POSTQUOTE, commands.get());
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, g_nFtpTimeOutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    // The listing is only the road to the DELE; keep it off the host's stdout.
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardWriteData);
    const CURLcode res = curl_easy_perform(curl.get());
    const long nFtpCode = ResponseCode(curl.get());
    curl.reset();
    commands.reset();

    return ReportCurl(res, nFtpCode, strUrl, strOk, strFailed, strFailedCodes);
}

// Each character of the result is one GBK byte; toLatin1() gives the bytes back.
QString FileAccess::ToSpecialEncoding(const QString& strText)
{
    QTextCodec* pCodec = QTextCodec::codecForName("gbk");
    if (!pCodec)
        return QString();
    return QString::fromLatin1(pCodec->fromUnicode(strText));
}

QString FileAccess::FromSpecialEncoding(const QString& strText)
{
    QTextCodec* pCodec = QTextCodec::codecForName("gbk");
    if (!pCodec)
        return QString();
    return pCodec->toUnicode(strText.toLatin1());
}
