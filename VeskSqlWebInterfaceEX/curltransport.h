#ifndef CURLTRANSPORT_H
#define CURLTRANSPORT_H

#include "vesksqlwebinterface_global.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

class CEnvelopeReader;
class CErrorRecord;

// Receive buffer of one curl request: the body up to its first zero byte,
// grown geometrically (reserved once when the peer states a large length),
// and how many bytes arrived in all. pReader reads the body piece by piece
// on the caller's thread, in libcurl's write callback, while it arrives.
struct VESK_API MemoryStruct
{
    MemoryStruct();
    ~MemoryStruct();
    MemoryStruct(const MemoryStruct&) = delete;
    MemoryStruct& operator=(const MemoryStruct&) = delete;

    QByteArray baBody;
    size_t size;  // every byte received, the zero byte and what follows included
    bool bEnded;  // a zero byte has ended the body
    CEnvelopeReader* pReader; // reads the body as it arrives, or null
    void* pCurl;  // the transfer's handle, for the stated length
};

// One request of the service client through libcurl: a GET, or a POST of
// *pBody, under the client's time-out in milliseconds. Any completed
// transfer is a success (0), whatever its HTTP status, and hands the body
// back up to its first zero byte; a failure (1) is recorded in record and
// leaves baReply as it was. pReader, when given, reads the body as it arrives.
// A read names its client in pReadOf and goes on a connection the client
// keeps (connectioncache.h); a write (null) goes on a fresh one, closed after.
int CurlRequest(const QByteArray* pBody, const QString& strUrl, const QString& strToken,
                QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader, CErrorRecord& record,
                const void* pReadOf = nullptr);

// The address probe: a GET of strProbe under fixed 30-second limits, whose
// reply is dropped unread, on a connection pClient keeps (a fresh one without
// a client). 0 when the transfer completed, else 1 (logged, and recorded
// when no handle could be made).
int CurlProbe(const QString& strProbe, CErrorRecord& record, const void* pClient = nullptr);

#endif
