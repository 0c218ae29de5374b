#include "fileaccess.h"

#include "curlhandle.h"
#include "ftpwatch.h"
#include "logtext.h"
#include "textchecks.h"
#include "veskqlogapi.h"

#include <QByteArray>
#include <QFileInfo>
#include <QTextCodec>

#include <cstdio>
#include <memory>

// ---- FTP upload and delete through libcurl ---------------------------------------

namespace {

struct FileCloser
{
    void operator()(FILE* pFile) const { std::fclose(pFile); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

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

} // namespace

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
