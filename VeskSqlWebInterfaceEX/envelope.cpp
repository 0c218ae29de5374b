#include "envelope.h"

#include "envelopeqt5.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QtAlgorithms>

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

// ---- The fast reader -----------------------------------------------------------
//
// It follows QJsonDocument::fromJson (Qt 5) rule for rule: the same four blank
// bytes, a leading UTF-8 byte order mark, an object or an array at the top,
// at most 1024 open containers, any byte below 0x80 inside a string (control
// bytes and NUL included), strictly valid UTF-8 for the rest, any ASCII byte
// after a backslash standing for itself. Numbers are taken by Qt's own
// number reading wherever their text is out of the ordinary, so their
// verdicts and values are Qt's. What it cannot follow with certainty it
// reports as unsure, and the caller asks a whole QJsonDocument instead.

const int g_nMaxDepth = 1024;

enum class eVerdict { Accepted, Refused, Unsure };

// The top-level member a value belongs to.
enum class eMember { Other, Code, Message, Token };

// Bytes that end the plain run of a string: the quote, the backslash and
// everything that is not ASCII.
struct stStringStops
{
    bool abStop[256] = {};
    constexpr stStringStops()
    {
        abStop[static_cast<unsigned char>('"')] = true;
        abStop[static_cast<unsigned char>('\\')] = true;
        for (int i = 0x80; i < 256; ++i)
            abStop[i] = true;
    }
};
constexpr stStringStops g_stringStops;

// Marks the bytes of an eight-byte word that are a quote, a backslash or not
// ASCII (the high bit of each such byte), so that plain runs of a string are
// passed over a word at a time. The lowest mark is exact; marks above it may
// be spurious.
inline quint64 StringStops(quint64 nWord)
{
    const quint64 nOnes = 0x0101010101010101ull;
    const quint64 nHigh = 0x8080808080808080ull;
    const quint64 nQuote = nWord ^ (nOnes * '"');
    const quint64 nBackslash = nWord ^ (nOnes * '\\');
    return (((nQuote - nOnes) & ~nQuote) | ((nBackslash - nOnes) & ~nBackslash) | nWord) & nHigh;
}

inline bool IsSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(uchar c)
{
    return c >= '0' && c <= '9';
}

inline int HexValue(uchar c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at p (not ASCII), 0 when it is
// not one: no overlong forms, no surrogates, nothing above U+10FFFF.
inline int Utf8Length(const uchar* p, const uchar* pEnd)
{
    const uchar c = p[0];
    int nLen;
    uchar cLow = 0x80;
    uchar cHigh = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        nLen = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        nLen = 3;
        if (c == 0xE0)
            cLow = 0xA0;
        else if (c == 0xED)
            cHigh = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        nLen = 4;
        if (c == 0xF0)
            cLow = 0x90;
        else if (c == 0xF4)
            cHigh = 0x8F;
    } else {
        return 0;
    }
    if (pEnd - p < nLen || p[1] < cLow || p[1] > cHigh)
        return 0;
    for (int i = 2; i < nLen; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    }
    return nLen;
}

// The code point of a sequence that Utf8Length accepted.
inline uint Utf8Decode(const uchar* p, int nLen)
{
    uint uc = p[0] & (0x7F >> nLen);
    for (int i = 1; i < nLen; ++i)
        uc = (uc << 6) | (p[i] & 0x3F);
    return uc;
}

// What Qt makes of a number's text: a whole text as a 64-bit integer when it
// fits, otherwise as a double, which must be finite and must not underflow.
double QtNumber(const uchar* p, const uchar* pEnd, bool bInteger, bool& bOk)
{
    const QByteArray baText =
        QByteArray::fromRawData(reinterpret_cast<const char*>(p), static_cast<int>(pEnd - p));
    if (bInteger) {
        const qlonglong nValue = baText.toLongLong(&bOk);
        if (bOk)
            return static_cast<double>(nValue);
    }
    return baText.toDouble(&bOk);
}

// The decoded text of a string that ScanString accepted. Without escapes Qt
// keeps the bytes and decodes them with QString::fromUtf8 (which drops a
// leading byte order mark); with escapes it builds UTF-16 itself and keeps
// every character.
QString DecodeString(const uchar* p, const uchar* pEnd, bool bEscaped)
{
    if (!bEscaped)
        return QString::fromUtf8(reinterpret_cast<const char*>(p), static_cast<int>(pEnd - p));
    QString strText;
    strText.reserve(static_cast<int>(pEnd - p));
    while (p < pEnd) {
        const uchar c = *p;
        if (c == '\\') {
            const uchar cEscaped = p[1];
            p += 2;
            switch (cEscaped) {
            case 'b': strText += QChar(0x08); break;
            case 'f': strText += QChar(0x0C); break;
            case 'n': strText += QChar(0x0A); break;
            case 'r': strText += QChar(0x0D); break;
            case 't': strText += QChar(0x09); break;
            case 'u': {
                ushort nUnit = 0;
                for (int i = 0; i < 4; ++i)
                    nUnit = static_cast<ushort>((nUnit << 4) | HexValue(p[i]));
                strText += QChar(nUnit);
                p += 4;
                break;
            }
            default: // the quote, the backslash, the slash and any other ASCII byte
                strText += QChar(static_cast<ushort>(cEscaped));
                break;
            }
        } else if (c < 0x80) {
            strText += QChar(static_cast<ushort>(c));
            ++p;
        } else {
            const int nLen = Utf8Length(p, pEnd);
            const uint uc = Utf8Decode(p, nLen);
            if (QChar::requiresSurrogates(uc)) {
                strText += QChar(QChar::highSurrogate(uc));
                strText += QChar(QChar::lowSurrogate(uc));
            } else {
                strText += QChar(static_cast<ushort>(uc));
            }
            p += nLen;
        }
    }
    return strText;
}

class CEnvelopeScanner
{
public:
    explicit CEnvelopeScanner(const QByteArray& baBody)
        : m_p(reinterpret_cast<const uchar*>(baBody.constData())), m_pEnd(m_p + baBody.size())
    {
    }

    eVerdict Run(stEnvelope& env);

private:
    void SkipSpace()
    {
        const uchar* p = m_p;
        while (p < m_pEnd && IsSpace(*p))
            ++p;
        m_p = p;
    }
    eVerdict ScanString(const uchar*& pStart, const uchar*& pStop, bool& bEscaped);
    eVerdict ScanScalar(eMember member, stEnvelope& env);
    eVerdict ScanNumber(eMember member, stEnvelope& env);
    bool ScanLiteral(const char* szLiteral, int nLen);
    static eVerdict IdentifyKey(const uchar* p, const uchar* pEnd, bool bEscaped, eMember& member);
    static void SetMember(eMember member, stEnvelope& env, const QString& strText = QString());

    const uchar* m_p;
    const uchar* m_pEnd;
};

// A member holding anything but a number: present, code 0, its text empty
// unless it is a string.
void CEnvelopeScanner::SetMember(eMember member, stEnvelope& env, const QString& strText)
{
    switch (member) {
    case eMember::Code:
        env.bHasCode = true;
        env.nCode = 0;
        break;
    case eMember::Message:
        env.strMessage = strText;
        break;
    case eMember::Token:
        env.bHasToken = true;
        env.strToken = strText;
        break;
    case eMember::Other:
        break;
    }
}

// From just after the opening quote to just after the closing one.
eVerdict CEnvelopeScanner::ScanString(const uchar*& pStart, const uchar*& pStop, bool& bEscaped)
{
    // A local cursor: stores through a member would alias every byte read.
    const uchar* p = m_p;
    pStart = p;
    bEscaped = false;
    for (;;) {
        while (m_pEnd - p >= 8) {
            quint64 nWord;
            std::memcpy(&nWord, p, sizeof nWord);
            const quint64 nStops = StringStops(nWord);
            if (nStops) {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
                p += qCountTrailingZeroBits(nStops) / 8;
#endif
                break;
            }
            p += 8;
        }
        while (p < m_pEnd && !g_stringStops.abStop[*p])
            ++p;
        if (p == m_pEnd)
            return eVerdict::Refused;
        const uchar c = *p;
        if (c == '"') {
            pStop = p++;
            m_p = p;
            return eVerdict::Accepted;
        }
        if (c == '\\') {
            bEscaped = true;
            if (m_pEnd - p < 2)
                return eVerdict::Refused;
            const uchar cEscaped = p[1];
            if (cEscaped == 'u') {
                if (m_pEnd - p < 6)
                    return eVerdict::Refused;
                for (int i = 2; i < 6; ++i) {
                    if (HexValue(p[i]) < 0)
                        return eVerdict::Refused;
                }
                p += 6;
            } else if (cEscaped >= 0x80) {
                // Qt turns such a byte into a pair of odd code units.
                return eVerdict::Unsure;
            } else {
                p += 2;
            }
            continue;
        }
        const int nLen = Utf8Length(p, m_pEnd);
        if (nLen == 0)
            return eVerdict::Refused;
        p += nLen;
    }
}

// Which of the three members a top-level key names. Qt finds a key by binary
// search over keys it sorted, comparing UTF-8, UTF-16 and Latin-1 forms; that
// order is the same for all of them only below U+D800, so any other key is
// left to Qt.
eVerdict CEnvelopeScanner::IdentifyKey(const uchar* p, const uchar* pEnd, bool bEscaped,
                                       eMember& member)
{
    static const struct
    {
        const char* szName;
        eMember member;
    } s_names[] = {{"code", eMember::Code}, {"message", eMember::Message}, {"token", eMember::Token}};

    member = eMember::Other;
    if (bEscaped) {
        const QString strKey = DecodeString(p, pEnd, true);
        for (const QChar ch : strKey) {
            if (ch.unicode() >= 0xD800)
                return eVerdict::Unsure;
        }
        for (const auto& name : s_names) {
            if (strKey == QLatin1String(name.szName))
                member = name.member;
        }
        return eVerdict::Accepted;
    }
    bool bAscii = true;
    for (const uchar* q = p; q < pEnd; ++q) {
        if (*q >= 0xEE) // a lead byte of U+E000 and above
            return eVerdict::Unsure;
        if (*q >= 0x80)
            bAscii = false;
    }
    if (!bAscii)
        return eVerdict::Accepted;
    const size_t nLen = static_cast<size_t>(pEnd - p);
    for (const auto& name : s_names) {
        if (nLen == std::strlen(name.szName) && std::memcmp(p, name.szName, nLen) == 0)
            member = name.member;
    }
    return eVerdict::Accepted;
}

bool CEnvelopeScanner::ScanLiteral(const char* szLiteral, int nLen)
{
    if (m_pEnd - m_p < nLen || std::memcmp(m_p, szLiteral, static_cast<size_t>(nLen)) != 0)
        return false;
    m_p += nLen;
    return true;
}

// A string, a literal or a number at m_p.
eVerdict CEnvelopeScanner::ScanScalar(eMember member, stEnvelope& env)
{
    switch (*m_p) {
    case '"': {
        ++m_p;
        const uchar* pStart = nullptr;
        const uchar* pStop = nullptr;
        bool bEscaped = false;
        const eVerdict verdict = ScanString(pStart, pStop, bEscaped);
        if (verdict != eVerdict::Accepted)
            return verdict;
        if (member == eMember::Message || member == eMember::Token)
            SetMember(member, env, DecodeString(pStart, pStop, bEscaped));
        else
            SetMember(member, env);
        return eVerdict::Accepted;
    }
    case 't':
        if (!ScanLiteral("true", 4))
            return eVerdict::Refused;
        SetMember(member, env);
        return eVerdict::Accepted;
    case 'f':
        if (!ScanLiteral("false", 5))
            return eVerdict::Refused;
        SetMember(member, env);
        return eVerdict::Accepted;
    case 'n':
        if (!ScanLiteral("null", 4))
            return eVerdict::Refused;
        SetMember(member, env);
        return eVerdict::Accepted;
    case ',':
    case '}':
    case ']':
        return eVerdict::Refused;
    default:
        return ScanNumber(member, env);
    }
}

// Qt takes the longest run of the form -?(0|[1-9][0-9]*)?(.[0-9]*)?([eE][+-]?[0-9]*)?
// as the number's text and hands it to QByteArray. The plain forms whose
// value is safely inside the range of a double are judged here; every other
// text goes to the same QByteArray reading.
eVerdict CEnvelopeScanner::ScanNumber(eMember member, stEnvelope& env)
{
    const uchar* p = m_p;
    const uchar* pStart = p;
    if (p < m_pEnd && *p == '-')
        ++p;
    const uchar* pInt = p;
    if (p < m_pEnd && *p == '0') {
        ++p;
    } else {
        while (p < m_pEnd && IsDigit(*p))
            ++p;
    }
    const qint64 nInt = p - pInt;
    // Most numbers are short integers: nothing more to judge.
    if (nInt > 0 && nInt <= 18 && member == eMember::Other
        && (p == m_pEnd || (*p != '.' && *p != 'e' && *p != 'E'))) {
        m_p = p;
        return eVerdict::Accepted;
    }
    bool bDot = false;
    const uchar* pFrac = p;
    qint64 nFrac = 0;
    if (p < m_pEnd && *p == '.') {
        bDot = true;
        pFrac = ++p;
        while (p < m_pEnd && IsDigit(*p))
            ++p;
        nFrac = p - pFrac;
    }
    bool bExp = false;
    bool bExpNegative = false;
    const uchar* pExp = p;
    if (p < m_pEnd && (*p == 'e' || *p == 'E')) {
        bExp = true;
        ++p;
        if (p < m_pEnd && (*p == '-' || *p == '+'))
            bExpNegative = *p++ == '-';
        pExp = p;
        while (p < m_pEnd && IsDigit(*p))
            ++p;
    }
    const qint64 nExp = bExp ? p - pExp : 0;
    const bool bInteger = !bDot && !bExp;
    if (bInteger && nInt == 0)
        return eVerdict::Refused;

    bool bPlain;
    if (bInteger) {
        bPlain = nInt <= 18; // always a 64-bit integer
    } else if (nInt == 0 || (bDot && nFrac == 0) || (bExp && nExp == 0)) {
        bPlain = false;
    } else {
        // The decimal exponent of the leading digit decides overflow and underflow.
        const uchar* pDigits = pExp;
        while (pDigits < p && *pDigits == '0')
            ++pDigits;
        qint64 nExpValue = 0;
        bPlain = p - pDigits <= 6;
        for (; bPlain && pDigits < p; ++pDigits)
            nExpValue = nExpValue * 10 + (*pDigits - '0');
        if (bExpNegative)
            nExpValue = -nExpValue;
        if (bPlain && *pInt != '0') {
            const qint64 nLead = nInt - 1 + nExpValue;
            bPlain = nLead >= -300 && nLead <= 300;
        } else if (bPlain) {
            const uchar* pNonZero = pFrac;
            while (pNonZero < pFrac + nFrac && *pNonZero == '0')
                ++pNonZero;
            if (pNonZero < pFrac + nFrac) { // else the value is zero
                const qint64 nLead = -(pNonZero - pFrac + 1) + nExpValue;
                bPlain = nLead >= -300 && nLead <= 300;
            }
        }
    }
    if (!bPlain) {
        bool bOk = false;
        QtNumber(pStart, p, bInteger, bOk);
        if (!bOk)
            return eVerdict::Refused;
    }
    if (member == eMember::Code) {
        bool bOk = false;
        const double dValue = QtNumber(pStart, p, bInteger, bOk);
        env.bHasCode = true;
        env.nCode = EnvelopeCode(dValue);
    } else {
        SetMember(member, env);
    }
    m_p = p;
    return eVerdict::Accepted;
}

eVerdict CEnvelopeScanner::Run(stEnvelope& env)
{
    static const uchar s_bom[3] = {0xEF, 0xBB, 0xBF};
    if (m_pEnd - m_p > 3 && std::memcmp(m_p, s_bom, 3) == 0)
        m_p += 3;
    SkipSpace();
    if (m_p == m_pEnd || (*m_p != '{' && *m_p != '['))
        return eVerdict::Refused;
    const bool bTopObject = *m_p == '{';

    enum class eState { Value, Key, AfterValue };
    bool abObject[g_nMaxDepth]; // per open container: an object, else an array
    int nDepth = 0;
    eState state = eState::Value;
    eMember member = eMember::Other;
    unsigned nSeen = 0; // the members met so far, one bit each
    for (;;) {
        switch (state) {
        case eState::Value: {
            if (m_p == m_pEnd)
                return eVerdict::Refused;
            const uchar c = *m_p;
            if (c == '{' || c == '[') {
                SetMember(member, env);
                member = eMember::Other;
                if (nDepth == g_nMaxDepth)
                    return eVerdict::Refused;
                const bool bObject = c == '{';
                abObject[nDepth++] = bObject;
                ++m_p;
                SkipSpace();
                if (m_p < m_pEnd && *m_p == (bObject ? '}' : ']')) {
                    ++m_p;
                    --nDepth;
                    state = eState::AfterValue;
                } else {
                    state = bObject ? eState::Key : eState::Value;
                }
                break;
            }
            const eVerdict verdict = ScanScalar(member, env);
            if (verdict != eVerdict::Accepted)
                return verdict;
            member = eMember::Other;
            state = eState::AfterValue;
            break;
        }
        case eState::Key: {
            if (m_p == m_pEnd || *m_p != '"')
                return eVerdict::Refused;
            ++m_p;
            const uchar* pStart = nullptr;
            const uchar* pStop = nullptr;
            bool bEscaped = false;
            eVerdict verdict = ScanString(pStart, pStop, bEscaped);
            if (verdict != eVerdict::Accepted)
                return verdict;
            if (nDepth == 1 && bTopObject) {
                verdict = IdentifyKey(pStart, pStop, bEscaped, member);
                if (verdict != eVerdict::Accepted)
                    return verdict;
                // Which of several equal keys Qt keeps depends on how its sort
                // moved them, so a repeated member is left to Qt.
                const unsigned nBit = 1u << static_cast<unsigned>(member);
                if (member != eMember::Other && (nSeen & nBit))
                    return eVerdict::Unsure;
                nSeen |= nBit;
            }
            SkipSpace();
            if (m_p == m_pEnd || *m_p != ':')
                return eVerdict::Refused;
            ++m_p;
            SkipSpace();
            state = eState::Value;
            break;
        }
        case eState::AfterValue: {
            SkipSpace();
            if (nDepth == 0) {
                if (m_p != m_pEnd)
                    return eVerdict::Refused;
                if (!bTopObject)
                    env.nParse = -103;
                return eVerdict::Accepted;
            }
            if (m_p == m_pEnd)
                return eVerdict::Refused;
            const uchar c = *m_p++;
            const bool bObject = abObject[nDepth - 1];
            if (c == ',') {
                SkipSpace();
                state = bObject ? eState::Key : eState::Value;
            } else if (c == (bObject ? '}' : ']')) {
                --nDepth;
            } else {
                return eVerdict::Refused;
            }
            break;
        }
        }
    }
}

} // namespace

bool ScanEnvelope(const QByteArray& baBody, stEnvelope& env)
{
    env = stEnvelope();
    CEnvelopeScanner scanner(baBody);
    const eVerdict verdict = scanner.Run(env);
    if (verdict == eVerdict::Unsure)
        return false;
    if (verdict == eVerdict::Refused) {
        env = stEnvelope();
        env.nParse = -101;
    }
    return true;
}

stEnvelope ReadEnvelope(const QByteArray& baBody)
{
    stEnvelope env;
    if (ScanEnvelope(baBody, env))
        return env;
    return ReadEnvelopeQt(baBody);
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
#if QT_VERSION_MAJOR >= 6
    // Qt 6 reads some bodies otherwise; the envelope stays Qt 5.15's.
    const QJsonDocument doc = EnvelopeDocumentAsQt5(baBody, &parseError);
#else
    const QJsonDocument doc = QJsonDocument::fromJson(baBody, &parseError);
#endif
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
