#ifndef TEXTCHECKS_H
#define TEXTCHECKS_H

#include <QString>

// A text with CR or LF, which in a header, an FTP login or an FTP command
// would start lines of its own.
inline bool HasLineBreak(const QString& strText)
{
    return strText.contains(QLatin1Char('\r')) || strText.contains(QLatin1Char('\n'));
}

// The value of one hexadecimal digit, or -1.
inline int HexValue(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

#endif
