#include "envelope.h"

#include "envelopeqt5.h"
#include "utf8scan.h"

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

// More: the bytes so far do not decide; the scan goes on when more arrive.
enum class eVerdict { Accepted, Refused, Unsure, More };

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

// Scans a body that may still be arriving. Run goes on from the last point
// where every decision so far was made on bytes that were there, and stops
// again where the bytes run out; only with bFinal is the end of the bytes the
// end of the body. A body read in pieces gets exactly the verdict and
// members of the same body read at once.
class CEnvelopeScanner
{
public:
    eVerdict Run(const uchar* pBase, size_t nSize, bool bFinal);
    size_t Resumed() const { return m_mark.nPos; }

    stEnvelope m_env;

private:
    enum class eState { Begin, Value, Key, AfterValue, Done };
    // Everything a step changes besides the envelope, whose members a
    // repeated step sets again to the same values.
    struct stMark
    {
        size_t nPos = 0;
        eState state = eState::Begin;
        eMember member = eMember::Other;
        int nDepth = 0;
        unsigned nSeen = 0; // the top-level members met so far, one bit each
    };

    Q_ALWAYS_INLINE eVerdict Step(stMark& cur);
    // The verdict at the end of the bytes: a body still arriving waits.
    eVerdict AtEnd() const { return m_bFinal ? eVerdict::Refused : eVerdict::More; }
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

    const uchar* m_p = nullptr;
    const uchar* m_pEnd = nullptr;
    bool m_bFinal = true;
    bool m_bTopObject = false;
    stMark m_mark; // where the scan stopped
    bool m_abObject[g_nMaxDepth]; // per open container: an object, else an array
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
            return AtEnd();
        const uchar c = *p;
        if (c == '"') {
            pStop = p++;
            m_p = p;
            return eVerdict::Accepted;
        }
        if (c == '\\') {
            bEscaped = true;
            if (m_pEnd - p < 2)
                return AtEnd();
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
        // Text that is not ASCII comes in runs: take the run before the next word.
        do {
            const int nLen = Utf8Length(p, m_pEnd);
            if (nLen == 0)
                return m_pEnd - p < 4 ? AtEnd() : eVerdict::Refused;
            p += nLen;
        } while (p < m_pEnd && *p >= 0x80);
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
    if (p == m_pEnd && !m_bFinal) // more digits may follow
        return eVerdict::More;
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
    if (p == m_pEnd && !m_bFinal)
        return eVerdict::More;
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

eVerdict CEnvelopeScanner::Run(const uchar* pBase, size_t nSize, bool bFinal)
{
    m_p = pBase + m_mark.nPos;
    m_pEnd = pBase + nSize;
    m_bFinal = bFinal;
    // The state lives in locals while the steps run, so that it stays in
    // registers; the mark is written back once, where the scan stops.
    stMark cur = m_mark;
    for (;;) {
        const stMark before = cur;
        const uchar* pBefore = m_p;
        const eVerdict verdict = Step(cur);
        if (verdict == eVerdict::Accepted && cur.state != eState::Done)
            continue;
        if (verdict == eVerdict::More || (!bFinal && verdict == eVerdict::Refused)) {
            m_mark = before; // the step is taken again from there
            m_mark.nPos = static_cast<size_t>(pBefore - pBase);
            return eVerdict::More;
        }
        m_mark = cur;
        m_mark.nPos = static_cast<size_t>(m_p - pBase);
        return verdict;
    }
}

// One step of the reader, from one state to the next.
Q_ALWAYS_INLINE eVerdict CEnvelopeScanner::Step(stMark& cur)
{
    static const uchar s_bom[3] = {0xEF, 0xBB, 0xBF};
    stEnvelope& env = m_env;
    switch (cur.state) {
    case eState::Begin: {
        // Qt drops a byte order mark only when something follows it.
        if (m_pEnd - m_p <= 3 && !m_bFinal)
            return eVerdict::More;
        if (m_pEnd - m_p > 3 && std::memcmp(m_p, s_bom, 3) == 0)
            m_p += 3;
        SkipSpace();
        if (m_p == m_pEnd)
            return AtEnd();
        if (*m_p != '{' && *m_p != '[')
            return eVerdict::Refused;
        m_bTopObject = *m_p == '{';
        cur.state = eState::Value;
        return eVerdict::Accepted;
    }
    case eState::Value: {
        // Blanks before a value or key may have been cut by the end of a piece.
        SkipSpace();
        if (m_p == m_pEnd)
            return AtEnd();
        const uchar c = *m_p;
        if (c == '{' || c == '[') {
            SetMember(cur.member, env);
            cur.member = eMember::Other;
            if (cur.nDepth == g_nMaxDepth)
                return eVerdict::Refused;
            const bool bObject = c == '{';
            m_abObject[cur.nDepth++] = bObject;
            ++m_p;
            SkipSpace();
            if (m_p == m_pEnd)
                return AtEnd(); // empty or not: the next byte decides
            if (*m_p == (bObject ? '}' : ']')) {
                ++m_p;
                --cur.nDepth;
                cur.state = eState::AfterValue;
            } else {
                cur.state = bObject ? eState::Key : eState::Value;
            }
            return eVerdict::Accepted;
        }
        const eVerdict verdict = ScanScalar(cur.member, env);
        if (verdict != eVerdict::Accepted)
            return verdict;
        cur.member = eMember::Other;
        cur.state = eState::AfterValue;
        return eVerdict::Accepted;
    }
    case eState::Key: {
        SkipSpace();
        if (m_p == m_pEnd)
            return AtEnd();
        if (*m_p != '"')
            return eVerdict::Refused;
        ++m_p;
        const uchar* pStart = nullptr;
        const uchar* pStop = nullptr;
        bool bEscaped = false;
        eVerdict verdict = ScanString(pStart, pStop, bEscaped);
        if (verdict != eVerdict::Accepted)
            return verdict;
        if (cur.nDepth == 1 && m_bTopObject) {
            verdict = IdentifyKey(pStart, pStop, bEscaped, cur.member);
            if (verdict != eVerdict::Accepted)
                return verdict;
            // Which of several equal keys Qt keeps depends on how its sort
            // moved them, so a repeated member is left to Qt.
            const unsigned nBit = 1u << static_cast<unsigned>(cur.member);
            if (cur.member != eMember::Other && (cur.nSeen & nBit))
                return eVerdict::Unsure;
            cur.nSeen |= nBit;
        }
        SkipSpace();
        if (m_p == m_pEnd)
            return AtEnd();
        if (*m_p != ':')
            return eVerdict::Refused;
        ++m_p;
        SkipSpace();
        cur.state = eState::Value;
        return eVerdict::Accepted;
    }
    case eState::AfterValue: {
        SkipSpace();
        if (cur.nDepth == 0) {
            if (m_p != m_pEnd)
                return eVerdict::Refused;
            if (!m_bFinal)
                return eVerdict::More; // bytes after the value would refuse it
            if (!m_bTopObject)
                env.nParse = -103;
            cur.state = eState::Done;
            return eVerdict::Accepted;
        }
        if (m_p == m_pEnd)
            return AtEnd();
        const uchar c = *m_p++;
        const bool bObject = m_abObject[cur.nDepth - 1];
        if (c == ',') {
            SkipSpace();
            cur.state = bObject ? eState::Key : eState::Value;
        } else if (c == (bObject ? '}' : ']')) {
            --cur.nDepth;
        } else {
            return eVerdict::Refused;
        }
        return eVerdict::Accepted;
    }
    case eState::Done:
        return eVerdict::Accepted;
    }
    return eVerdict::Refused;
}

} // namespace

struct CEnvelopeReader::stScan
{
    CEnvelopeScanner scanner;
    eVerdict verdict = eVerdict::More;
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
    if (scan.verdict != eVerdict::More || nSize - nFrom < 2 * (scan.nTried - nFrom))
        return;
    scan.verdict = scan.scanner.Run(reinterpret_cast<const uchar*>(pBody), nSize, false);
    scan.nTried = nSize;
}

bool CEnvelopeReader::Decide(const QByteArray& baBody, stEnvelope& env)
{
    stScan& scan = *m_pScan;
    if (scan.verdict == eVerdict::More || scan.verdict == eVerdict::Accepted) {
        scan.verdict = scan.scanner.Run(reinterpret_cast<const uchar*>(baBody.constData()),
                                        static_cast<size_t>(baBody.size()), true);
    }
    if (scan.verdict == eVerdict::Unsure)
        return false;
    env = stEnvelope();
    if (scan.verdict == eVerdict::Refused)
        env.nParse = -101;
    else
        env = scan.scanner.m_env;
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
