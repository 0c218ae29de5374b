#ifndef VESKSQLD_TOKENKEEPER_H
#define VESKSQLD_TOKENKEEPER_H

// Where a service keeps the tokens it grants at login: in the process
// (CTokenStore), or in its database where every node of a cluster must see
// them (the PostgreSQL backend). Each service's keeper is chosen once, when
// the service starts; a keeper holds a hash of each token only.

#include <QString>

struct stTokenInfo
{
    QString strServiceId;
    QString strClientType;
};

class CTokenKeeper
{
public:
    // Unavailable: the keeper cannot be reached; the reason is for the log.
    enum class Check { Valid, Unknown, Expired, Unavailable };

    virtual ~CTokenKeeper() = default;

    // A new token of the service, or false and the reason for the log.
    virtual bool Issue(const QString& strServiceId, const QString& strClientType, QString& strToken,
                       QString& strWhy) = 0;
    // Expired tokens are still known for a while, so that a client hears so.
    virtual Check Find(const QString& strToken, stTokenInfo& info, QString& strWhy) = 0;
};

#endif
