#ifndef UTF8SCAN_H
#define UTF8SCAN_H

// Strict UTF-8, as Qt 5.15 decodes it: what a sequence is, and where plain
// ASCII runs end.

#include <QtAlgorithms>
#include <QtGlobal>

#include <cstring>

// Length of the well-formed UTF-8 sequence at p (not ASCII), 0 when it is
// not one: no overlong forms, no surrogates, nothing above U+10FFFF, no
// sequence cut short by pEnd.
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

// The ASCII bytes from p on, up to the first other byte or pEnd, a word at a time.
inline const uchar* SkipAscii(const uchar* p, const uchar* pEnd)
{
    while (pEnd - p >= 8) {
        quint64 nWord;
        std::memcpy(&nWord, p, sizeof nWord);
        const quint64 nHigh = nWord & 0x8080808080808080ull;
        if (nHigh) {
#if Q_BYTE_ORDER == Q_LITTLE_ENDIAN
            return p + qCountTrailingZeroBits(nHigh) / 8;
#else
            break;
#endif
        }
        p += 8;
    }
    while (p < pEnd && *p < 0x80)
        ++p;
    return p;
}

#endif
