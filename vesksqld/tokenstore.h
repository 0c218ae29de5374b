#ifndef VESKSQLD_TOKENSTORE_H
#define VESKSQLD_TOKENSTORE_H

// Tokens granted at login, kept in the process. Only a hash of each token is
// kept, so a memory dump or a debug print of the store gives no usable token away.

#include "tokenkeeper.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

class CTokenStore : public CTokenKeeper
{
public:
    // At most nMaxTokens are kept; beyond that the oldest ones are forgotten.
    CTokenStore(double dLifetimeSeconds, size_t nMaxTokens);

    // A new token: 128 bits from the system's CSPRNG, as hexadecimal text.
    static QString NewToken();
    bool Issue(const QString& strServiceId, const QString& strClientType, QString& strToken,
               QString& strWhy) override;
    Check Find(const QString& strToken, stTokenInfo& info, QString& strWhy) override;
    // Tokens kept now, the expired ones that are still answered 1015 included.
    size_t Count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tokens.size();
    }

private:
    struct stEntry
    {
        stTokenInfo info;
        std::chrono::steady_clock::time_point expiry;
    };

    static std::string Key(const QString& strToken);
    void DropStale(std::chrono::steady_clock::time_point now);

    std::chrono::steady_clock::duration m_lifetime;
    size_t m_nMaxTokens;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, stEntry> m_tokens;
    // Keys in the order they were issued, which is also the order they expire
    // in: stale and surplus tokens go from the front, without a scan.
    std::deque<std::string> m_order;
};

#endif
