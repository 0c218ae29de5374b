#include "fileaccess.h"

#include "callerbuffer.h"
#include "lasterror.h"
#include "netaccess.h"
#include "veskqlogapi.h"

#include <QJsonObject>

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
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件大小: 地址为") + strUrl);
    if (strUrl.startsWith(QLatin1String("http"), Qt::CaseInsensitive))
        return true;
    RecordFailure(QStringLiteral("获取网络文件大小，http地址非法!"), -2);
    return false;
}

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
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("获取网络文件大小成功，%1").arg(nSize));
    return nSize;
}

// Copies a whole file (GET) into the caller's buffer, without a zero byte,
// when it is strictly shorter than the buffer; returns its length or 0.
qint64 FileAccess::GetHttpFileContent(QString strUrl, char* pBuf, int nBufLen, int nTimeOut)
{
    if (!EnterHttpQuery(strUrl))
        return 0;
    if (!pBuf || nBufLen < g_nMinBufLen)
        return RecordFailure(QStringLiteral("获取网络文件，内存地址小于16!"), -3);
    stNAMReply reply;
    if (!NetAccess::Access(reply, NAM_GET, strUrl, QJsonObject(), QString(), nTimeOut))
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
