#include "envelope.h"

#include "envelopeqt5.h"
#include "jsonscan.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#  define VESK_LEAK_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VESK_LEAK_SANITIZER 1
#  endif
#endif
#ifndef VESK_LEAK_SANITIZER
#  define VESK_LEAK_SANITIZER 0
#endif
#if VESK_LEAK_SANITIZER
#  include <sanitizer/lsan_interface.h>
#endif

namespace {

// "code" counts only as a whole JSON number that fits an int; anything else is 0.
int EnvelopeCode(double dCode)
{
    if (dCode != std::trunc(dCode) || dCode < std::numeric_limits<int>::min()
        || dCode > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(dCode);
}

int EnvelopeCode(const QJsonValue& value)
{
    return value.isDouble() ? EnvelopeCode(value.toDouble()) : 0;
}

// The envelope's members as the scanner hands over a top-level object's
// members. What Qt's object would pick otherwise than the text's order
// says is left to Qt.
class CEnvelopeSink final : public CJsonMemberSink
{
public:
    eJsonVerdict OnKey(const uchar* pStart, const uchar* pEnd, bool bEscaped) override;
    eJsonVerdict OnValue(const stJsonValue& value) override;

    stEnvelope m_env;

private:
    // The top-level member a value belongs to.
    enum class eMember { Other, Code, Message, Token };

    static eJsonVerdict IdentifyKey(const uchar* p, const uchar* pEnd, bool bEscaped, eMember& member);

    eMember m_member = eMember::Other; // the member whose key came last
    unsigned m_nSeen = 0;              // the members met so far, one bit each
};

// Which of the three members a top-level key names. Qt finds a key by binary
// search over keys it sorted, comparing UTF-8, UTF-16 and Latin-1 forms; that
// order is the same for all of them only below U+D800, so any other key is
// left to Qt.
eJsonVerdict CEnvelopeSink::IdentifyKey(const uchar* p, const uchar* pEnd, bool bEscaped, eMember& member)
{
    static const struct
    {
        const char* szName;
        eMember member;
    } s_names[] = {{"code", eMember::Code}, {"message", eMember::Message}, {"token", eMember::Token}};

    member = eMember::Other;
    if (bEscaped) {
        const QString strKey = JsonStringText(p, pEnd, true);
        for (const QChar ch : strKey) {
            if (ch.unicode() >= 0xD800)
                return eJsonVerdict::Unsure;
        }
        for (const auto& name : s_names) {
            if (strKey == QLatin1String(name.szName))
                member = name.member;
        }
        return eJsonVerdict::Accepted;
    }
    bool bAscii = true;
    for (const uchar* q = p; q < pEnd; ++q) {
        if (*q >= 0xEE) // a lead byte of U+E000 and above
            return eJsonVerdict::Unsure;
        if (*q >= 0x80)
            bAscii = false;
    }
    if (!bAscii)
        return eJsonVerdict::Accepted;
    const size_t nLen = static_cast<size_t>(pEnd - p);
    for (const auto& name : s_names) {
        if (nLen == std::strlen(name.szName) && std::memcmp(p, name.szName, nLen) == 0)
            member = name.member;
    }
    return eJsonVerdict::Accepted;
}

eJsonVerdict CEnvelopeSink::OnKey(const uchar* pStart, const uchar* pEnd, bool bEscaped)
{
    const eJsonVerdict verdict = IdentifyKey(pStart, pEnd, bEscaped, m_member);
    if (verdict != eJsonVerdict::Accepted)
        return verdict;
    // Which of several equal keys Qt keeps depends on how its sort moved
    // them, so a repeated member is left to Qt.
    const unsigned nBit = 1u << static_cast<unsigned>(m_member);
    if (m_member != eMember::Other && (m_nSeen & nBit))
        return eJsonVerdict::Unsure;
    m_nSeen |= nBit;
    return eJsonVerdict::Accepted;
}

// A member counts as present whatever its value; "code" holds a number's
// value, "message" and "token" a string's text, anything else 0 or empty.
eJsonVerdict CEnvelopeSink::OnValue(const stJsonValue& value)
{
    switch (m_member) {
    case eMember::Code:
        m_env.bHasCode = true;
        m_env.nCode = value.kind == eJsonKind::Number ? EnvelopeCode(JsonNumberValue(value)) : 0;
        break;
    case eMember::Message:
        m_env.strMessage = value.kind == eJsonKind::String
            ? JsonStringText(value.pStart, value.pEnd, value.bEscaped) : QString();
        break;
    case eMember::Token:
        m_env.bHasToken = true;
        m_env.strToken = value.kind == eJsonKind::String
            ? JsonStringText(value.pStart, value.pEnd, value.bEscaped) : QString();
        break;
    case eMember::Other:
        break;
    }
    m_member = eMember::Other;
    return eJsonVerdict::Accepted;
}

} // namespace

struct CEnvelopeReader::stScan
{
    CEnvelopeSink sink;
    CJsonScanner scanner{&sink};
    eJsonVerdict verdict = eJsonVerdict::More;
    size_t nTried = 0; // bytes there at the last scan that had to wait
};

CEnvelopeReader::CEnvelopeReader() : m_pScan(new stScan) {}

CEnvelopeReader::~CEnvelopeReader() = default;

// A token cut by the end of a piece is scanned again from its start when the
// next piece has come. A long one waits until the bytes after its start have
// doubled, so that no token is scanned more than about twice over.
void CEnvelopeReader::Feed(const char* pBody, size_t nSize)
{
    stScan& scan = *m_pScan;
    const size_t nFrom = scan.scanner.Resumed();
    if (scan.verdict != eJsonVerdict::More || nSize - nFrom < 2 * (scan.nTried - nFrom))
        return;
    scan.verdict = scan.scanner.Run(reinterpret_cast<const uchar*>(pBody), nSize, false);
    scan.nTried = nSize;
}

bool CEnvelopeReader::Decide(const QByteArray& baBody, stEnvelope& env)
{
    stScan& scan = *m_pScan;
    if (scan.verdict == eJsonVerdict::More || scan.verdict == eJsonVerdict::Accepted) {
        scan.verdict = scan.scanner.Run(reinterpret_cast<const uchar*>(baBody.constData()),
                                        static_cast<size_t>(baBody.size()), true);
    }
    if (scan.verdict == eJsonVerdict::Unsure)
        return false;
    env = stEnvelope();
    if (scan.verdict == eJsonVerdict::Refused)
        env.nParse = -101;
    else if (!scan.scanner.TopIsObject())
        env.nParse = -103;
    else
        env = scan.sink.m_env;
    return true;
}

stEnvelope CEnvelopeReader::Finish(const QByteArray& baBody)
{
    stEnvelope env;
    if (Decide(baBody, env))
        return env;
    return ReadEnvelopeQt(baBody);
}

bool ScanEnvelope(const QByteArray& baBody, stEnvelope& env)
{
    CEnvelopeReader reader;
    return reader.Decide(baBody, env);
}

stEnvelope ReadEnvelope(const QByteArray& baBody)
{
    return CEnvelopeReader().Finish(baBody);
}

stEnvelope ReadEnvelopeQt(const QByteArray& baBody)
{
#if VESK_LEAK_SANITIZER
    // Qt 5.15's JSON classes leak the container of a repeated key they drop.
    // That is Qt's, and only this fallback meets such input: keep it out of
    // leak reports, so that the library's own leaks still show.
    __lsan::ScopedDisabler qtJsonLeaksAreQts;
#endif
    stEnvelope env;
    QJsonParseError parseError;
    // Qt 6 reads some bodies otherwise; the envelope stays Qt 5.15's.
    const QJsonDocument doc = JsonDocumentAsQt5(baBody, &parseError);
    if (parseError.error != QJsonParseError::NoError || doc.isNull()) {
        env.nParse = -101;
        return env;
    }
    if (!doc.isObject()) {
        env.nParse = -103;
        return env;
    }
    const QJsonObject obj = doc.object();
    env.bHasCode = obj.contains(QLatin1String("code"));
    env.bHasToken = obj.contains(QLatin1String("token"));
    env.nCode = EnvelopeCode(obj.value(QLatin1String("code")));
    env.strMessage = obj.value(QLatin1String("message")).toString();
    env.strToken = obj.value(QLatin1String("token")).toString();
    return env;
}
