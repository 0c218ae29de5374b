#ifndef REPLYJUDGE_H
#define REPLYJUDGE_H

#include <QByteArray>
#include <QString>

class CEnvelopeReader;
class CErrorRecord;

// What the service client makes of a reply body once its transfer completed.
// Each copies its result into the caller's buffer and returns 0, or records
// the failure in record and returns its code, leaving the buffer untouched.

// A login: the envelope's "token", as Latin-1 with a zero byte, or its "code".
int JudgeLoginReply(const QByteArray& baReply, char* pBuf, int nBufLen, CErrorRecord& record);

// A database operation: the body itself, when its envelope's "code" is 0.
// strUrl and szData are logged before every failure. pReader, when given,
// has read the body while it arrived.
int JudgeOperationReply(const QString& strUrl, const char* szData, const QByteArray& baReply,
                        char* pBuf, int nBufLen, CErrorRecord& record,
                        CEnvelopeReader* pReader = nullptr);

#endif
