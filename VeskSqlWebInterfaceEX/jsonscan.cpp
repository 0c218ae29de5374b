#include "jsonscan.h"

#include "textchecks.h"
#include "utf8scan.h"

#include <QtAlgorithms>
#include <QtEndian>

#include <cstring>

#if !defined(VESK_SCAN_PORTABLE) && (defined(__SSE2__) || defined(_M_X64))
#  define VESK_SCAN_SSE2 1
#  include <emmintrin.h>
#else
#  define VESK_SCAN_SSE2 0
#endif

// SSSE3 is asked of the processor at run time: the build's baseline is SSE2.
#if VESK_SCAN_SSE2 && (defined(__GNUC__) || defined(__clang__))
#  define VESK_SCAN_SSSE3 1
#  include <tmmintrin.h>
#else
#  define VESK_SCAN_SSSE3 0
#endif

namespace {

inline bool IsSpace(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool IsDigit(uchar c)
{
    return c >= '0' && c <= '9';
}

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

#if VESK_SCAN_SSE2

// The first quote, backslash or byte above 0x7F from p on, or pEnd.
inline const uchar* StringStop(const uchar* p, const uchar* pEnd)
{
    const __m128i vQuote = _mm_set1_epi8('"');
    const __m128i vBackslash = _mm_set1_epi8('\\');
    while (pEnd - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A byte above 0x7F carries its own high bit into the mask.
        const __m128i vStops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, vQuote), _mm_cmpeq_epi8(v, vBackslash)), v);
        const unsigned nStops = static_cast<unsigned>(_mm_movemask_epi8(vStops));
        if (nStops)
            return p + qCountTrailingZeroBits(nStops);
        p += 16;
    }
    while (p < pEnd && !g_stringStops.abStop[*p])
        ++p;
    return p;
}

// The first byte from p on that is not a blank, or pEnd.
inline const uchar* SpaceRunEnd(const uchar* p, const uchar* pEnd)
{
    const __m128i vSpace = _mm_set1_epi8(' ');
    const __m128i vTab = _mm_set1_epi8('\t');
    const __m128i vLf = _mm_set1_epi8('\n');
    const __m128i vCr = _mm_set1_epi8('\r');
    while (pEnd - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i vBlank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, vSpace), _mm_cmpeq_epi8(v, vTab)),
                                            _mm_or_si128(_mm_cmpeq_epi8(v, vLf), _mm_cmpeq_epi8(v, vCr)));
        const unsigned nOthers = ~static_cast<unsigned>(_mm_movemask_epi8(vBlank)) & 0xFFFFu;
        if (nOthers)
            return p + qCountTrailingZeroBits(nOthers);
        p += 16;
    }
    while (p < pEnd && IsSpace(*p))
        ++p;
    return p;
}

#if VESK_SCAN_SSSE3

// The rules of strict UTF-8 for a pair of bytes, as bits: each names one
// way a pair can be wrong, and three tables (the first byte's high nibble,
// its low nibble, the second byte's high nibble) each give the ways that
// nibble allows. A pair is wrong where all three share a bit. A third or
// fourth byte of a sequence is checked apart, from the lead two or three
// bytes back.
enum : unsigned char {
    g_cTooShort = 1 << 0,   // a lead, then no continuation
    g_cTooLong = 1 << 1,    // ASCII, then a continuation
    g_cOverlong3 = 1 << 2,  // E0 80..9F
    g_cTooLarge = 1 << 3,   // F4 90..BF, F5..FF 90..BF
    g_cSurrogate = 1 << 4,  // ED A0..BF
    g_cOverlong2 = 1 << 5,  // C0, C1
    g_cTooLarge1000 = 1 << 6, // F5..FF 80..8F
    g_cOverlong4 = 1 << 6,  // F0 80..8F
    g_cTwoConts = 1 << 7,   // a continuation after a continuation (fine only inside a sequence)
    g_cCarry = g_cTooShort | g_cTooLong | g_cTwoConts,
};

// From a lead byte p (not ASCII) on, 16 bytes at a time while no quote or
// backslash comes and the text is strict UTF-8: where the scalar reading
// goes on, at the start of a sequence. The bytes before it are valid text.
// Returns p itself when the first block does not pass.
__attribute__((target("ssse3"))) const uchar* Utf8Blocks(const uchar* p, const uchar* pEnd)
{
    const uchar* const pEntry = p;
    const __m128i vQuote = _mm_set1_epi8('"');
    const __m128i vBackslash = _mm_set1_epi8('\\');
    const __m128i vNibble = _mm_set1_epi8(0x0F);
    const __m128i vFirstHigh = _mm_setr_epi8(
        g_cTooLong, g_cTooLong, g_cTooLong, g_cTooLong, g_cTooLong, g_cTooLong, g_cTooLong, g_cTooLong,
        char(g_cTwoConts), char(g_cTwoConts), char(g_cTwoConts), char(g_cTwoConts),
        g_cTooShort | g_cOverlong2, g_cTooShort, g_cTooShort | g_cOverlong3 | g_cSurrogate,
        g_cTooShort | g_cTooLarge | g_cTooLarge1000 | g_cOverlong4);
    const char cLarge = char(g_cCarry | g_cTooLarge | g_cTooLarge1000);
    const __m128i vFirstLow = _mm_setr_epi8(
        char(g_cCarry | g_cOverlong3 | g_cOverlong2 | g_cOverlong4), char(g_cCarry | g_cOverlong2), char(g_cCarry),
        char(g_cCarry), char(g_cCarry | g_cTooLarge), cLarge, cLarge, cLarge, cLarge, cLarge, cLarge, cLarge, cLarge,
        char(g_cCarry | g_cTooLarge | g_cTooLarge1000 | g_cSurrogate), cLarge, cLarge);
    const char cCont8 = char(g_cTooLong | g_cOverlong2 | g_cTwoConts | g_cOverlong3 | g_cTooLarge1000 | g_cOverlong4);
    const char cCont9 = char(g_cTooLong | g_cOverlong2 | g_cTwoConts | g_cOverlong3 | g_cTooLarge);
    const char cContAB = char(g_cTooLong | g_cOverlong2 | g_cTwoConts | g_cSurrogate | g_cTooLarge);
    const __m128i vSecondHigh = _mm_setr_epi8(
        g_cTooShort, g_cTooShort, g_cTooShort, g_cTooShort, g_cTooShort, g_cTooShort, g_cTooShort, g_cTooShort,
        cCont8, cCont9, cContAB, cContAB, g_cTooShort, g_cTooShort, g_cTooShort, g_cTooShort);
    const __m128i vThirdFrom = _mm_set1_epi8(char(0xE0 - 0x80));
    const __m128i vFourthFrom = _mm_set1_epi8(char(0xF0 - 0x80));
    const __m128i vHigh = _mm_set1_epi8(char(0x80));
    __m128i vPrev = _mm_setzero_si128(); // what precedes p is whole: as if ASCII
    while (pEnd - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, vQuote), _mm_cmpeq_epi8(v, vBackslash))))
            break;
        const __m128i vPrev1 = _mm_alignr_epi8(v, vPrev, 15);
        const __m128i vSpecial = _mm_and_si128(
            _mm_and_si128(_mm_shuffle_epi8(vFirstHigh, _mm_and_si128(_mm_srli_epi16(vPrev1, 4), vNibble)),
                          _mm_shuffle_epi8(vFirstLow, _mm_and_si128(vPrev1, vNibble))),
            _mm_shuffle_epi8(vSecondHigh, _mm_and_si128(_mm_srli_epi16(v, 4), vNibble)));
        const __m128i vThird = _mm_subs_epu8(_mm_alignr_epi8(v, vPrev, 14), vThirdFrom);
        const __m128i vFourth = _mm_subs_epu8(_mm_alignr_epi8(v, vPrev, 13), vFourthFrom);
        const __m128i vMustContinue = _mm_and_si128(_mm_or_si128(vThird, vFourth), vHigh);
        const __m128i vError = _mm_xor_si128(vMustContinue, vSpecial);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(vError, _mm_setzero_si128())) != 0xFFFF)
            break;
        vPrev = v;
        p += 16;
    }
    // The last sequence before p may go on past it, unchecked: the scalar
    // reading takes it again from its lead.
    const uchar* q = p;
    for (int i = 0; i < 3 && q > pEntry; ++i) {
        --q;
        if ((*q & 0xC0) != 0x80) {
            if (*q >= 0xC0)
                p = q;
            break;
        }
    }
    return p;
}

bool HasSsse3()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3");
}
const bool g_bSsse3 = HasSsse3();

// Whether the 16 bytes at p hold no quote and no backslash.
inline bool NoStringEnd16(const uchar* p)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))))
        == 0;
}

// Where a long run of text from the lead byte p on stops being strict
// UTF-8 without a quote or a backslash, or p where that is not worth asking.
inline const uchar* LongUtf8Run(const uchar* p, const uchar* pEnd)
{
    if (!g_bSsse3 || pEnd - p < 32 || !NoStringEnd16(p))
        return p;
    return Utf8Blocks(p, pEnd);
}

#endif

#else

// Marks the bytes of an eight-byte word that are a quote, a backslash or not
// ASCII (the high bit of each such byte). The lowest mark is exact; marks
// above it may be spurious.
inline quint64 StringStops(quint64 nWord)
{
    const quint64 nOnes = 0x0101010101010101ull;
    const quint64 nHigh = 0x8080808080808080ull;
    const quint64 nQuote = nWord ^ (nOnes * '"');
    const quint64 nBackslash = nWord ^ (nOnes * '\\');
    return (((nQuote - nOnes) & ~nQuote) | ((nBackslash - nOnes) & ~nBackslash) | nWord) & nHigh;
}

inline const uchar* StringStop(const uchar* p, const uchar* pEnd)
{
    while (pEnd - p >= 8) {
        quint64 nWord;
        std::memcpy(&nWord, p, sizeof nWord);
        const quint64 nStops = StringStops(nWord);
        if (nStops) {
#  if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
            p += qCountTrailingZeroBits(nStops) / 8;
#  endif
            break;
        }
        p += 8;
    }
    while (p < pEnd && !g_stringStops.abStop[*p])
        ++p;
    return p;
}

inline const uchar* SpaceRunEnd(const uchar* p, const uchar* pEnd)
{
    while (p < pEnd && IsSpace(*p))
        ++p;
    return p;
}

#endif

// The length of the UTF-8 sequence at p (not ASCII), as Utf8Length gives
// it. Most text that is not ASCII is two-byte letters or three-byte
// ideographs away from the few lead bytes with narrower second bytes: those
// are judged from one word of four bytes, without a branch per byte.
Q_ALWAYS_INLINE int Utf8RunStep(const uchar* p, const uchar* pEnd)
{
    if (pEnd - p >= 4) {
        quint32 nWord;
        std::memcpy(&nWord, p, sizeof nWord);
        nWord = qFromLittleEndian(nWord);
        const uchar c = p[0];
        if ((nWord & 0xC0C0F0u) == 0x8080E0u && c != 0xE0 && c != 0xED)
            return 3;
        if ((nWord & 0xC0E0u) == 0x80C0u && c >= 0xC2)
            return 2;
    }
    return Utf8Length(p, pEnd);
}

// Most tokens follow each other without a blank between them.
inline const uchar* SkipSpace(const uchar* p, const uchar* pEnd)
{
    if (p < pEnd && *p > ' ')
        return p;
    return SpaceRunEnd(p, pEnd);
}

// From just after a string's opening quote to its closing quote (pCursor
// then points at it).
Q_ALWAYS_INLINE eJsonVerdict ScanString(const uchar*& pCursor, const uchar* pEnd, bool& bEscaped)
{
    const uchar* p = pCursor;
    bEscaped = false;
    for (;;) {
        p = StringStop(p, pEnd);
        if (p == pEnd)
            return eJsonVerdict::More;
        const uchar c = *p;
        if (c == '"') {
            pCursor = p;
            return eJsonVerdict::Accepted;
        }
        if (c == '\\') {
            bEscaped = true;
            if (pEnd - p < 2)
                return eJsonVerdict::More;
            const uchar cEscaped = p[1];
            if (cEscaped == 'u') {
                if (pEnd - p < 6)
                    return eJsonVerdict::More;
                for (int i = 2; i < 6; ++i) {
                    if (HexValue(p[i]) < 0)
                        return eJsonVerdict::Refused;
                }
                p += 6;
            } else if (cEscaped >= 0x80) {
                // Qt 5.15 turns such a byte into a pair of odd code units.
                return eJsonVerdict::Unsure;
            } else {
                p += 2;
            }
            continue;
        }
#if VESK_SCAN_SSSE3
        const uchar* pRunEnd = LongUtf8Run(p, pEnd);
        if (pRunEnd != p) {
            p = pRunEnd;
            continue;
        }
#endif
        // Text that is not ASCII comes in runs: take the run before the next block.
        do {
            const int nLen = Utf8RunStep(p, pEnd);
            if (nLen == 0)
                return pEnd - p < 4 ? eJsonVerdict::More : eJsonVerdict::Refused;
            p += nLen;
        } while (p < pEnd && *p >= 0x80);
    }
}

// A number's text and how it is judged: its form alone, or Qt's reading of it.
enum class eNumberForm { Plain, AskQt, Refused };

struct stNumberText
{
    const uchar* pEnd;
    bool bInteger;
    eNumberForm form;
};

// Qt takes the longest run of the form -?(0|[1-9][0-9]*)?(.[0-9]*)?([eE][+-]?[0-9]*)?
// as a number's text and hands it to QByteArray. The forms whose value is
// safely inside the range of a double are plain; every other text is left
// to the same QByteArray reading. False when the bytes end before the text
// does and more may follow.
bool ReadNumberText(const uchar* p, const uchar* pEnd, bool bFinal, stNumberText& text)
{
    if (p < pEnd && *p == '-')
        ++p;
    const uchar* pInt = p;
    if (p < pEnd && *p == '0') {
        ++p;
    } else {
        while (p < pEnd && IsDigit(*p))
            ++p;
    }
    const qint64 nInt = p - pInt;
    if (p == pEnd && !bFinal)
        return false;
    // Most numbers are short integers or decimal fractions: nothing more to judge.
    if (nInt > 0 && nInt <= 18 && (p == pEnd || (*p != '.' && *p != 'e' && *p != 'E'))) {
        text = {p, true, eNumberForm::Plain};
        return true;
    }
    if (nInt > 0 && nInt <= 300 && *pInt != '0' && p < pEnd && *p == '.') {
        const uchar* q = p + 1;
        while (q < pEnd && IsDigit(*q))
            ++q;
        if (q > p + 1 && q < pEnd && *q != 'e' && *q != 'E') {
            text = {q, false, eNumberForm::Plain};
            return true;
        }
    }
    bool bDot = false;
    const uchar* pFrac = p;
    qint64 nFrac = 0;
    if (p < pEnd && *p == '.') {
        bDot = true;
        pFrac = ++p;
        while (p < pEnd && IsDigit(*p))
            ++p;
        nFrac = p - pFrac;
    }
    bool bExp = false;
    bool bExpNegative = false;
    const uchar* pExp = p;
    if (p < pEnd && (*p == 'e' || *p == 'E')) {
        bExp = true;
        ++p;
        if (p < pEnd && (*p == '-' || *p == '+'))
            bExpNegative = *p++ == '-';
        pExp = p;
        while (p < pEnd && IsDigit(*p))
            ++p;
    }
    if (p == pEnd && !bFinal)
        return false;
    const qint64 nExp = bExp ? p - pExp : 0;
    const bool bInteger = !bDot && !bExp;
    text.pEnd = p;
    text.bInteger = bInteger;
    if (bInteger && nInt == 0) {
        text.form = eNumberForm::Refused;
        return true;
    }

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
    text.form = bPlain ? eNumberForm::Plain : eNumberForm::AskQt;
    return true;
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

// The length of the literal (true, false or null) whose first byte is at p,
// 0 when there is none, -1 when the bytes end before it could.
inline int LiteralAt(const uchar* p, const uchar* pEnd)
{
    static const struct
    {
        uchar cFirst;
        char szText[6];
        int nLen;
    } s_literals[] = {{'t', "true", 4}, {'f', "false", 5}, {'n', "null", 4}};
    for (const auto& literal : s_literals) {
        if (literal.cFirst != *p)
            continue;
        if (pEnd - p < literal.nLen)
            return -1;
        // Four bytes at once; the fifth of "false" on its own.
        quint32 nWord;
        quint32 nText;
        std::memcpy(&nWord, p, 4);
        std::memcpy(&nText, literal.szText, 4);
        return nWord == nText && (literal.nLen == 4 || p[4] == 'e') ? literal.nLen : 0;
    }
    return 0;
}

// How a value begins, by its first byte: what is neither of the others is
// read as a number, whose reading refuses it where it is none.
enum class eValueStart : unsigned char { Number, String, Open, Stop, Literal };

struct stValueStarts
{
    eValueStart aeStart[256] = {};
    constexpr stValueStarts()
    {
        aeStart[static_cast<unsigned char>('"')] = eValueStart::String;
        aeStart[static_cast<unsigned char>('{')] = eValueStart::Open;
        aeStart[static_cast<unsigned char>('[')] = eValueStart::Open;
        aeStart[static_cast<unsigned char>(',')] = eValueStart::Stop;
        aeStart[static_cast<unsigned char>('}')] = eValueStart::Stop;
        aeStart[static_cast<unsigned char>(']')] = eValueStart::Stop;
        aeStart[static_cast<unsigned char>('t')] = eValueStart::Literal;
        aeStart[static_cast<unsigned char>('f')] = eValueStart::Literal;
        aeStart[static_cast<unsigned char>('n')] = eValueStart::Literal;
    }
};
constexpr stValueStarts g_valueStarts;

} // namespace

// Where the scan stands between two tokens. It lives in locals while Run
// runs, so that it stays in registers.
struct CJsonScanner::stCursor
{
    const uchar* p;
    const uchar* pEnd;
    bool bFinal;
    eState state;
    int nDepth;
    bool bInObject; // the innermost open container is an object
    bool bTopSink;  // the top level is an object and its members go to the sink

    // A key or a value of the top-level object.
    bool AtMember() const { return nDepth == 1 && bTopSink; }
};

// Each token is read from a state where the scan may stop: when the bytes
// run out inside one, the next Run reads it again from its start, so the
// state and the depth change only once a token is complete, and the sink
// hears each member once.
eJsonVerdict CJsonScanner::Run(const uchar* pBase, size_t nSize, bool bFinal)
{
    if (m_state == eState::Done)
        return eJsonVerdict::Accepted;
    static const uchar s_bom[3] = {0xEF, 0xBB, 0xBF};
    stCursor cur{pBase + m_nPos, pBase + nSize, bFinal, m_state, m_nDepth, false, false};
    if (cur.state == eState::Begin) {
        // Qt drops a byte order mark only when something follows it; until
        // the top-level container opens, the scan starts again from the first byte.
        const uchar*& p = cur.p;
        if (cur.pEnd - p <= 3 && !bFinal)
            return eJsonVerdict::More;
        if (cur.pEnd - p > 3 && std::memcmp(p, s_bom, 3) == 0)
            p += 3;
        p = SkipSpace(p, cur.pEnd);
        if (p == cur.pEnd || (*p != '{' && *p != '['))
            return bFinal ? eJsonVerdict::Refused : eJsonVerdict::More;
        m_bTopObject = *p == '{';
        cur.state = eState::Value;
    }
    cur.bTopSink = m_bTopObject && m_pSink;
    cur.bInObject = cur.nDepth > 0 && m_abObject[cur.nDepth - 1];
    const uchar* pToken = cur.p; // where the token being read began
    eJsonVerdict verdict = eJsonVerdict::Accepted;
    while (verdict == eJsonVerdict::Accepted) {
        cur.p = SkipSpace(cur.p, cur.pEnd);
        pToken = cur.p;
        if (cur.p == cur.pEnd) {
            verdict = eJsonVerdict::More; // Refused for a final body, below
            if (cur.state == eState::After && cur.nDepth == 0 && bFinal) {
                cur.state = eState::Done;
                verdict = eJsonVerdict::Accepted;
            }
            break;
        }
        // Conditions, not a switch: the states come in patterns that the
        // processor learns, where one indirect jump would keep missing.
        const eState state = cur.state;
        if (state == eState::Value || state == eState::ArrayFirst) {
            verdict = ReadValue(cur);
        } else if (state == eState::Key || state == eState::ObjectFirst) {
            verdict = ReadKey(cur);
        } else if (state == eState::After) {
            verdict = ReadAfter(cur);
        } else if (state == eState::Colon && *cur.p == ':') {
            ++cur.p;
            cur.state = eState::Value;
        } else {
            verdict = eJsonVerdict::Refused;
        }
    }

    if (verdict == eJsonVerdict::More && bFinal)
        verdict = eJsonVerdict::Refused;
    m_state = cur.state;
    m_nDepth = cur.nDepth;
    // A body still arriving is refused only at its end: what looks wrong may be a cut token.
    if (!bFinal && (verdict == eJsonVerdict::More || verdict == eJsonVerdict::Refused)) {
        m_nPos = static_cast<size_t>(pToken - pBase);
        return eJsonVerdict::More;
    }
    m_nPos = static_cast<size_t>(cur.p - pBase);
    return verdict;
}

// A key and, when it follows at once, its colon; or the close of an empty object.
Q_ALWAYS_INLINE eJsonVerdict CJsonScanner::ReadKey(stCursor& cur)
{
    const uchar* p = cur.p;
    if (*p == '}' && cur.state == eState::ObjectFirst) {
        cur.p = p + 1;
        Close(cur);
        return eJsonVerdict::Accepted;
    }
    if (*p != '"')
        return eJsonVerdict::Refused;
    const uchar* pStart = ++p;
    bool bEscaped = false;
    eJsonVerdict verdict = ScanString(p, cur.pEnd, bEscaped);
    if (verdict != eJsonVerdict::Accepted)
        return verdict;
    if (cur.AtMember()) {
        verdict = m_pSink->OnKey(pStart, p, bEscaped);
        if (verdict != eJsonVerdict::Accepted)
            return verdict;
    }
    ++p;
    if (p < cur.pEnd && *p == ':') {
        cur.p = p + 1;
        cur.state = eState::Value;
    } else {
        cur.p = p;
        cur.state = eState::Colon;
    }
    return eJsonVerdict::Accepted;
}

// A comma or a close after a value.
Q_ALWAYS_INLINE eJsonVerdict CJsonScanner::ReadAfter(stCursor& cur)
{
    const uchar c = *cur.p;
    if (cur.nDepth == 0) // bytes after the top-level value
        return eJsonVerdict::Refused;
    if (c == ',') {
        ++cur.p;
        cur.state = cur.bInObject ? eState::Key : eState::Value;
        return eJsonVerdict::Accepted;
    }
    if (c != (cur.bInObject ? '}' : ']'))
        return eJsonVerdict::Refused;
    ++cur.p;
    Close(cur);
    return eJsonVerdict::Accepted;
}

Q_ALWAYS_INLINE void CJsonScanner::Close(stCursor& cur)
{
    --cur.nDepth;
    cur.bInObject = cur.nDepth > 0 && m_abObject[cur.nDepth - 1];
    cur.state = eState::After;
}

// A value and, when it follows at once, its comma; or the close of an empty array.
Q_ALWAYS_INLINE eJsonVerdict CJsonScanner::ReadValue(stCursor& cur)
{
    const uchar* p = cur.p;
    const uchar c = *p;
    // What the sink hears of a member, in locals: a value whose address is
    // handed on would be built in memory for every value.
    eJsonKind kind = eJsonKind::Literal;
    const uchar* pStart = p;
    bool bEscaped = false;
    bool bInteger = false;
    bool bHasValue = false;
    double dValue = 0;
    // Conditions, most frequent first, for the same reason as in Run.
    const eValueStart start = g_valueStarts.aeStart[c];
    if (start == eValueStart::String) {
        kind = eJsonKind::String;
        pStart = ++p;
        const eJsonVerdict verdict = ScanString(p, cur.pEnd, bEscaped);
        if (verdict != eJsonVerdict::Accepted)
            return verdict;
        // p at the closing quote
    } else if (start == eValueStart::Number) {
        stNumberText text;
        if (!ReadNumberText(p, cur.pEnd, cur.bFinal, text))
            return eJsonVerdict::More;
        if (text.form == eNumberForm::Refused)
            return eJsonVerdict::Refused;
        if (text.form == eNumberForm::AskQt) {
            bool bOk = false;
            dValue = QtNumber(p, text.pEnd, text.bInteger, bOk);
            if (!bOk)
                return eJsonVerdict::Refused;
            bHasValue = true;
        }
        kind = eJsonKind::Number;
        bInteger = text.bInteger;
        p = text.pEnd;
    } else if (start == eValueStart::Literal) {
        const int nLiteral = LiteralAt(p, cur.pEnd);
        if (nLiteral <= 0)
            return nLiteral < 0 ? eJsonVerdict::More : eJsonVerdict::Refused;
        p += nLiteral;
    } else if (start == eValueStart::Open) {
        const bool bObject = c == '{';
        if (cur.AtMember()) {
            stJsonValue value;
            value.kind = bObject ? eJsonKind::Object : eJsonKind::Array;
            const eJsonVerdict verdict = m_pSink->OnValue(value);
            if (verdict != eJsonVerdict::Accepted)
                return verdict;
        }
        if (cur.nDepth == sm_nMaxDepth)
            return eJsonVerdict::Refused;
        m_abObject[cur.nDepth++] = bObject;
        cur.bInObject = bObject;
        cur.p = p + 1;
        cur.state = bObject ? eState::ObjectFirst : eState::ArrayFirst;
        return eJsonVerdict::Accepted;
    } else { // a comma or a close where a value belongs
        if (c != ']' || cur.state != eState::ArrayFirst)
            return eJsonVerdict::Refused;
        cur.p = p + 1;
        Close(cur);
        return eJsonVerdict::Accepted;
    }
    if (cur.AtMember()) {
        stJsonValue value;
        value.kind = kind;
        value.pStart = pStart;
        value.pEnd = p;
        value.bEscaped = bEscaped;
        value.bInteger = bInteger;
        value.bHasValue = bHasValue;
        value.dValue = dValue;
        const eJsonVerdict verdict = m_pSink->OnValue(value);
        if (verdict != eJsonVerdict::Accepted)
            return verdict;
    }
    if (kind == eJsonKind::String)
        ++p;
    if (p < cur.pEnd && *p == ',') {
        cur.p = p + 1;
        cur.state = cur.bInObject ? eState::Key : eState::Value;
    } else {
        cur.p = p;
        cur.state = eState::After;
    }
    return eJsonVerdict::Accepted;
}

eJsonVerdict ScanJson(const QByteArray& baBody)
{
    CJsonScanner scanner;
    return scanner.Run(reinterpret_cast<const uchar*>(baBody.constData()), static_cast<size_t>(baBody.size()),
                       true);
}

QString JsonStringText(const uchar* p, const uchar* pEnd, bool bEscaped)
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

double JsonNumberValue(const stJsonValue& value)
{
    if (value.bHasValue)
        return value.dValue;
    bool bOk = false;
    return QtNumber(value.pStart, value.pEnd, value.bInteger, bOk);
}
