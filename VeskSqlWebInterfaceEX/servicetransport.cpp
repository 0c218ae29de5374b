#include "servicetransport.h"

#include "curltransport.h"
#include "errorrecord.h"
#include "logtext.h"
#include "netaccess.h"
#include "textchecks.h"

#include <QJsonObject>

CServiceTransport::CServiceTransport(ServiceRoad eRoad, CErrorRecord& record, const void* pClient)
    : m_eRoad(eRoad), m_record(record), m_pClient(pClient)
{
}

int CServiceTransport::Get(const QString& strUrl, const QString& strToken, QByteArray& baReply,
                           int nTimeOut)
{
    if (m_eRoad == ServiceRoad::Curl)
        return CurlRequest(nullptr, strUrl, strToken, baReply, nTimeOut, nullptr, m_record, m_pClient);
    return NetAccessRequest(false, QByteArray(), strUrl, strToken, baReply, nTimeOut);
}

int CServiceTransport::Post(const QByteArray& baBody, const QString& strUrl,
                            const QString& strToken, QByteArray& baReply, int nTimeOut,
                            CEnvelopeReader* pReader, RequestKind eKind)
{
    if (m_eRoad == ServiceRoad::Curl)
        return CurlRequest(&baBody, strUrl, strToken, baReply, nTimeOut, pReader, m_record,
                           eKind == RequestKind::Read ? m_pClient : nullptr);
    return NetAccessRequest(true, baBody, strUrl, strToken, baReply, nTimeOut);
}

// The Qt road. Its failures go into the client's record; NetAccess also
// writes the process-wide one on its own.
int CServiceTransport::NetAccessRequest(bool bPost, const QByteArray& baBody, const QString& strUrl,
                                        const QString& strToken, QByteArray& baReply, int nTimeOut)
{
    if (HasLineBreak(strToken))
        return m_record.Fail(QStringLiteral("传入token含有回车或换行!"), -2);
    stNAMReply reply;
    const bool bDone = bPost ? NetAccess::Access(reply, NAM_POST, strUrl, baBody, strToken, nTimeOut)
                             : NetAccess::Access(reply, NAM_GET, strUrl, QJsonObject(), strToken, nTimeOut);
    if (!bDone)
        return m_record.Fail(QStringLiteral("连接超时!"), -5);
    // Without an HTTP status no exchange took place (refused, unreachable):
    // that is a failed transfer, as on the curl road, not a success.
    if (!reply.IsOK() && reply.nStatusCode == 0) {
        m_record.SetShort((bPost ? QStringLiteral("post NetAccess：%1，错误码%2")
                                 : QStringLiteral("get NetAccess：%1，错误码%2"))
                              .arg(MaskedUrl(strUrl), QString::number(reply.nError)));
        return 1;
    }
    baReply = reply.baData;
    return reply.IsOK() ? 0 : reply.nStatusCode;
}
