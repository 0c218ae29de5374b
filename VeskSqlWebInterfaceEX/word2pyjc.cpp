#include "word2pyjc.h"

#include "callerbuffer.h"
#include "utf8scan.h"
#include "veskqlogapi.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

// First pinyin letter of each code point from U+4E00 on; the generator under
// tools/pinyin writes it from the Unicode Han database.
const char g_szChineseFirstPY[] =
#include "word2pyjc_table.inc"
    ;

const ushort g_nFirstIdeograph = 0x4E00;

} // namespace

const QString CWord2Pyjc::strChineseFirstPY =
    QString::fromLatin1(g_szChineseFirstPY, int(sizeof(g_szChineseFirstPY) - 1));

// Converts a UTF-8 text to its pinyin initials in the caller's buffer: 0 when
// copied, 1 otherwise. No zero byte is written after the result.
int CWord2Pyjc::Word2Pyjc(const char* szText, char* pBuf, int nBufLen)
{
    if (!szText || !pBuf) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("汉字拼音简称：文本内容为空!"));
        return 1;
    }
    if (nBufLen <= 8) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("汉字拼音简称：内存地址太小!"));
        return 1;
    }

    const size_t nLen = std::strlen(szText);
    // The log lines show the text as Qt decodes it, so they take the Qt road;
    // they are built only when somebody logs. One pass of arg, so that a
    // "%1" inside the text is not filled again.
    if (CVeskQLogApi::IsLogging()) {
        const QString strText = QString::fromUtf8(szText);
        CVeskQLogApi::DoWriteLog(LOG_TRACE, strText);
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                                 QStringLiteral("汉字拼音简称：%1，%2").arg(strText, ToChineseSpell(strText)));
    }

    // Each input byte gives at most three output bytes (U+FFFD), so a buffer
    // above three times the text takes the result directly; otherwise it is
    // made aside and copied only when it fits.
    const uchar* pIn = reinterpret_cast<const uchar*>(szText);
    if (nLen < static_cast<size_t>(nBufLen) / 3) {
        SpellUtf8(pIn, pIn + nLen, pBuf);
        return 0;
    }
    char aSmall[1024];
    std::unique_ptr<char[]> pLarge;
    char* pOut = aSmall;
    if (nLen > sizeof(aSmall) / 3) {
        pLarge.reset(new (std::nothrow) char[nLen * 3]);
        pOut = pLarge.get();
    }
    const size_t nResult = pOut ? static_cast<size_t>(SpellUtf8(pIn, pIn + nLen, pOut) - pOut) : 0;
    if (!pOut || nResult >= static_cast<size_t>(nBufLen)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("汉字拼音简称：缓存太小!"));
        return 1;
    }
    std::memcpy(pBuf, pOut, nResult);
    return 0;
}

// The UTF-8 of ToChineseSpell(QString::fromUtf8(text)) in one pass, without
// the text in between: a leading byte order mark is dropped, every byte that
// does not start a well-formed sequence becomes U+FFFD (and the bytes after
// it are read afresh), and each ideograph of the table becomes its letter.
char* CWord2Pyjc::SpellUtf8(const uchar* p, const uchar* pEnd, char* pOut)
{
    static const uchar s_bom[3] = {0xEF, 0xBB, 0xBF};
    static const char s_szReplacement[3] = {'\xEF', '\xBF', '\xBD'};
    const size_t nTableLen = sizeof(g_szChineseFirstPY) - 1;
    if (pEnd - p >= 3 && std::memcmp(p, s_bom, 3) == 0)
        p += 3;
    while (p < pEnd) {
        const uchar* pRun = SkipAscii(p, pEnd);
        std::memcpy(pOut, p, static_cast<size_t>(pRun - p));
        pOut += pRun - p;
        p = pRun;
        // Chinese text is mostly ideographs, one after the other.
        while (p < pEnd && *p >= 0x80) {
            const int nSeq = Utf8Length(p, pEnd);
            if (nSeq == 0) {
                std::memcpy(pOut, s_szReplacement, 3);
                pOut += 3;
                ++p;
                continue;
            }
            if (nSeq == 3) {
                const size_t d = size_t(Utf8Decode(p, 3)) - g_nFirstIdeograph;
                if (d < nTableLen) {
                    *pOut++ = g_szChineseFirstPY[d];
                    p += 3;
                    continue;
                }
            }
            std::memcpy(pOut, p, static_cast<size_t>(nSeq));
            pOut += nSeq;
            p += nSeq;
        }
    }
    return pOut;
}

// Replaces each ideograph the table covers by its letter, unit by unit;
// everything else, surrogate halves included, keeps its place.
QString CWord2Pyjc::ToChineseSpell(QString strText)
{
    if (strText.isEmpty())
        return strText;

    const QChar* pTable = strChineseFirstPY.constData();
    const uint nTableLen = uint(strChineseFirstPY.size());
    const int nLen = strText.size();
    QString strResult(nLen, Qt::Uninitialized);
    const QChar* pIn = strText.constData();
    QChar* pOut = strResult.data();
    for (int i = 0; i < nLen; ++i) {
        // Unsigned, so units below U+4E00 wrap past the table's end. Outside
        // the table the mask turns the lookup into one of index 0 and keeps
        // the unit, so the loop needs no branch that mixed text mispredicts.
        const ushort u = pIn[i].unicode();
        const uint d = uint(u) - g_nFirstIdeograph;
        const ushort nMask = ushort(0u - uint(d < nTableLen));
        const ushort cLetter = pTable[d & nMask].unicode();
        pOut[i] = QChar(ushort((cLetter & nMask) | (u & ~nMask)));
    }
    return strResult;
}
