#ifndef LOGTEXT_H
#define LOGTEXT_H

#include <QRegularExpression>
#include <QString>

// The URL as it may appear in the log: the password of its user information,
// if any, becomes "***"; everything else stays as the caller wrote it.
inline QString MaskedUrl(const QString& strUrl)
{
    const int nScheme = strUrl.indexOf(QLatin1String("://"));
    if (nScheme < 0)
        return strUrl;
    const int nAuthority = nScheme + 3;
    int nEnd = strUrl.size();
    for (int i = nAuthority; i < strUrl.size(); ++i) {
        const QChar c = strUrl.at(i);
        if (c == QLatin1Char('/') || c == QLatin1Char('?') || c == QLatin1Char('#')) {
            nEnd = i;
            break;
        }
    }
    // The last "@" ends the user information, so a password may hold "@".
    const int nAt = strUrl.lastIndexOf(QLatin1Char('@'), nEnd - 1);
    if (nAt < nAuthority)
        return strUrl;
    const int nColon = strUrl.indexOf(QLatin1Char(':'), nAuthority);
    if (nColon < 0 || nColon > nAt || nColon + 1 == nAt)
        return strUrl;
    QString strMasked = strUrl;
    strMasked.replace(nColon + 1, nAt - nColon - 1, QStringLiteral("***"));
    return strMasked;
}

// A text fit for one log line: each run of CR and LF, with the blanks around
// it, becomes one blank (Qt's error texts break the line after a colon).
inline QString OneLine(QString strText)
{
    const QRegularExpression breaks(QStringLiteral("[ \\t]*[\\r\\n]+[ \\t]*"));
    return strText.replace(breaks, QStringLiteral(" "));
}

#endif
