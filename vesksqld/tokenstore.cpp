/*
 * Grants random login tokens and looks them up again by their SHA-256 hash. The map holds the
 * entries and the deque their order of issue; one mutex guards both. Issue first drops what is
 * stale or surplus, then adds the new key to both containers. Find changes nothing in the store
 * and goes on reporting an expired entry while it is still there.
 */
#include "tokenstore.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace {
const int g_nTokenBytes = 16; // 128 bits from the system's CSPRNG
}

CTokenStore::CTokenStore(double dLifetimeSeconds, size_t nMaxTokens)
    : m_lifetime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(dLifetimeSeconds))),
      m_nMaxTokens(nMaxTokens)
{
}

std::string CTokenStore::Key(const QString& strToken)
{
    return QCryptographicHash::hash(strToken.toUtf8(), QCryptographicHash::Sha256).toStdString();
}

// Expired tokens stay known for one more lifetime so that a client hears
// "expired" rather than "invalid"; after that they are forgotten.
void CTokenStore::DropStale(std::chrono::steady_clock::time_point now)
{
    // Runs under the lock that Issue holds. With a lifetime of 3600 s, a token issued at second 0
    // expires at 3600 and goes after 7200. The size test is strict to leave room for the token
    // about to be added.
    while (!m_order.empty()) {
        const auto it = m_tokens.find(m_order.front());
        if (it != m_tokens.end() && it->second.expiry + m_lifetime >= now && m_tokens.size() < m_nMaxTokens)
            break;
        if (it != m_tokens.end())
            m_tokens.erase(it);
        m_order.pop_front();
    }
}

QString CTokenStore::NewToken()
{
    quint32 words[g_nTokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray baRaw(reinterpret_cast<const char*>(words), sizeof(words));
    return QString::fromLatin1(baRaw.toHex());
}

bool CTokenStore::Issue(const QString& strServiceId, const QString& strClientType, QString& strToken,
                        QString& /*strWhy*/)
{
    strToken = NewToken();

    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    DropStale(now);
    std::string strKey = Key(strToken);
    m_tokens[strKey] = stEntry{stTokenInfo{strServiceId, strClientType}, now + m_lifetime};
    m_order.push_back(std::move(strKey));
    return true;
}

CTokenKeeper::Check CTokenStore::Find(const QString& strToken, stTokenInfo& info, QString& /*strWhy*/)
{
    const std::string strKey = Key(strToken);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_tokens.find(strKey);
    if (it == m_tokens.end())
        return Check::Unknown;
    // Filled in for an expired token too.
    info = it->second.info;
    return std::chrono::steady_clock::now() >= it->second.expiry ? Check::Expired : Check::Valid;
}
