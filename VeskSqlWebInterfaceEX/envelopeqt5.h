#ifndef ENVELOPEQT5_H
#define ENVELOPEQT5_H

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

// A reply body as QJsonDocument::fromJson of Qt 5.15 reads it, on Qt 5 and
// Qt 6 alike, as far as the envelope looks: the verdict, and the members
// "code", "message" and "token" of a top-level object. The envelope is Qt
// 5.15's whichever Qt the library is built with; Qt 6 reads a backslash
// before a byte above 0x7F, and picks among equal keys, otherwise.
QJsonDocument EnvelopeDocumentAsQt5(const QByteArray& baBody, QJsonParseError* pError);

// Qt 5.15's reading with whichever Qt is built against: Qt 5's own, or on
// Qt 6 the one above.
inline QJsonDocument JsonDocumentAsQt5(const QByteArray& baBody, QJsonParseError* pError)
{
#if QT_VERSION_MAJOR >= 6
    return EnvelopeDocumentAsQt5(baBody, pError);
#else
    return QJsonDocument::fromJson(baBody, pError);
#endif
}

#endif
