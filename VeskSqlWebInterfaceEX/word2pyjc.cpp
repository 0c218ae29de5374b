#include "word2pyjc.h"

#include "callerbuffer.h"
#include "veskqlogapi.h"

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

    const QString strText = QString::fromUtf8(szText);
    CVeskQLogApi::DoWriteLog(LOG_TRACE, strText);
    const QString strResult = ToChineseSpell(strText);
    // One pass, so that a "%1" inside the text is not filled again. The line
    // is as long as text and result together: not built when nobody logs.
    if (CVeskQLogApi::IsLogging())
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("汉字拼音简称：%1，%2").arg(strText, strResult));

    if (!CopyToCaller(strResult.toUtf8(), pBuf, nBufLen)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("汉字拼音简称：缓存太小!"));
        return 1;
    }
    return 0;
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
