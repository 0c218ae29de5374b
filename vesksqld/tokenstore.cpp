#include "tokenstore.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

namespace {
const int g_nTokenBytes = 16; // 128 bits from the system's CSPRNG
}

CTokenStore::CTokenStore(double dLifetimeSeconds)
    : m_lifetime(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(dLifetimeSeconds)))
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
    for (auto it = m_tokens.begin(); it != m_tokens.end();) {
        if (it->second.expiry + m_lifetime < now)
            it = m_tokens.erase(it);
        else
            ++it;
    }
}

QString CTokenStore::Issue(const QString& strServiceId, const QString& strClientType)
{
    quint32 words[g_nTokenBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray baRaw(reinterpret_cast<const char*>(words), sizeof(words));
    const QString strToken = QString::fromLatin1(baRaw.toHex());

    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(m_mutex);
    DropStale(now);
    m_tokens[Key(strToken)] = stTokenInfo{strServiceId, strClientType, now + m_lifetime};
    return strToken;
}

CTokenStore::Check CTokenStore::Find(const QString& strToken, stTokenInfo& info) const
{
    const std::string strKey = Key(strToken);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_tokens.find(strKey);
    if (it == m_tokens.end())
        return Check::Unknown;
    info = it->second;
    return std::chrono::steady_clock::now() >= info.expiry ? Check::Expired : Check::Valid;
}
