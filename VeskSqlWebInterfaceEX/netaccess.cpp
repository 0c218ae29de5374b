#include "netaccess.h"

// Placeholder until the blocking request lands.
bool NetAccess::Access(stNAMReply&, NetAccessMode, const QString&, const QByteArray&, const QString&, int)
{
    return false;
}

bool NetAccess::Access(stNAMReply&, NetAccessMode, const QString&, const QJsonObject&, const QString&, int)
{
    return false;
}
