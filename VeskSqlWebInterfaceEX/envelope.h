#ifndef ENVELOPE_H
#define ENVELOPE_H

#include "vesksqlwebinterface_global.h"

#include <QByteArray>
#include <QString>

// The reply envelope of the service: a JSON object with "code", "message"
// and, for a login, "token". A member counts as present whatever its value;
// "code" counts only as a whole JSON number, "message" and "token" only as
// strings.
struct stEnvelope
{
    int nParse = 0; // 0, or -101 not JSON, -103 not an object
    bool bHasCode = false;
    bool bHasToken = false;
    int nCode = 0;
    QString strMessage;
    QString strToken;
};

// Reads a reply body as the envelope.
VESK_API stEnvelope ReadEnvelope(const QByteArray& baBody);

#endif
