#ifndef SERVICETRANSPORT_H
#define SERVICETRANSPORT_H

#include <QByteArray>
#include <QString>

class CEnvelopeReader;
class CErrorRecord;

// The two roads a service request can take: libcurl, the one a client uses,
// or the blocking Qt request (NetAccess).
enum class ServiceRoad { Curl, NetAccess };

// What a request does at the service: a read may go on a connection its
// client keeps, a write never does (curl road; the Qt road keeps its own way).
enum class RequestKind { Read, Write };

// The seam between the service client and its transport: one GET or POST by
// the chosen road, whose failures go into the given error record. 0 means the
// transfer completed and baReply holds the body; on the curl road any status
// counts, on the Qt road a status other than 200 is returned as the result.
// On failure baReply keeps what it held. Reads reuse the connections of
// pClient, the client they serve; without one every request is sent on a
// fresh connection.
class CServiceTransport
{
public:
    CServiceTransport(ServiceRoad eRoad, CErrorRecord& record, const void* pClient = nullptr);

    // A GET is a read.
    int Get(const QString& strUrl, const QString& strToken, QByteArray& baReply, int nTimeOut);
    // pReader, when given, reads the reply's envelope while it arrives (curl road).
    int Post(const QByteArray& baBody, const QString& strUrl, const QString& strToken,
             QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader = nullptr,
             RequestKind eKind = RequestKind::Write);

private:
    int NetAccessRequest(bool bPost, const QByteArray& baBody, const QString& strUrl,
                         const QString& strToken, QByteArray& baReply, int nTimeOut);

    ServiceRoad m_eRoad;
    CErrorRecord& m_record;
    const void* m_pClient;
};

#endif
