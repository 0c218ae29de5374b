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
};

#endif
