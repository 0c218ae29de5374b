#include "fileaccess.h"

#include "callerbuffer.h"
#include "lasterror.h"
#include "logtext.h"
#include "netaccess.h"
#include "veskqlogapi.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>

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
