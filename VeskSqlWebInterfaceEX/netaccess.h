#ifndef NETACCESS_H
#define NETACCESS_H

#include "vesksqlwebinterface_global.h"

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <QVariant>

// The method of one blocking request. A fixed underlying type keeps any int
// a caller passes a valid value, so an unknown one can be refused.
enum NetAccessMode : int
{
    NAM_HEAD = 0,
    NAM_GET = 1,
    NAM_POST = 2,
    NAM_PUT = 3,
};

// Outcome of one blocking request.
struct VESK_API stNAMReply
{
    int nError = QNetworkReply::UnknownServerError;
    QString strError;
    int nStatusCode = -1;
    QByteArray baData;
    QVariant varContentLength;
    // The body of a 200 reply reached the caller's limit and the rest was
    // left unread: baData holds at least the limit's bytes.
    bool bBodyCut = false;
    // The certificate checks that failed, in Qt's words, "; "-separated;
    // empty when none did.
    QString strCertificateErrors;

    bool IsOK() const { return nError == 0 && nStatusCode == 200; }
};

// A caller's buffer that a whole body may go into directly. The body of a
// reply that finished with status 200 and no error, strictly shorter than
// nBufLen bytes, is copied there once, straight from Qt's buffer, instead of
// into baData; nPlaced then gives its length. Any other body leaves the
// buffer untouched and goes to baData as usual.
struct stBodyRoom
{
    char* pBuf = nullptr;
    int nBufLen = 0;
    qint64 nPlaced = -1;
};

// One HTTP exchange through Qt, waited for in a nested event loop.
class VESK_API NetAccess
{
public:
    static bool Access(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                       const QByteArray& baBody, const QString& strToken, int nTimeOut);
    static bool Access(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                       const QJsonObject& jsonBody, const QString& strToken, int nTimeOut);
    // Access with a byte body and a bound: with nMaxBody 0 or more, a 200
    // reply is abandoned once nMaxBody body bytes have arrived (bBodyCut), and
    // other replies keep no more than that; pRoom (with a bound only) may take
    // a body that fits, as above. nMaxBody -1 and no room is Access itself.
    static bool AccessBounded(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                              const QByteArray& baBody, const QString& strToken, int nTimeOut,
                              qint64 nMaxBody, stBodyRoom* pRoom);
};

#endif
