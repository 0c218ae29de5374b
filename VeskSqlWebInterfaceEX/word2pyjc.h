#ifndef WORD2PYJC_H
#define WORD2PYJC_H

#include "vesksqlwebinterface_global.h"

#include <QString>

// Pinyin initials of Chinese text, one letter per ideograph.
class VESK_API CWord2Pyjc
{
public:
    static int Word2Pyjc(const char* szText, char* pBuf, int nBufLen);
    static QString ToChineseSpell(QString strText);

    static const QString strChineseFirstPY;

private:
    // Writes the initials of the UTF-8 bytes [p, pEnd) to pOut, which has
    // room for three bytes per input byte; returns the end of what it wrote.
    static char* SpellUtf8(const uchar* p, const uchar* pEnd, char* pOut);
};

#endif
