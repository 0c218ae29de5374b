#ifndef OUTPUT_H
#define OUTPUT_H

// Replies with rows in the forms a pipe or a person wants.

#include <QByteArray>
#include <QString>

enum class OutputFormat { Json, Jsonl, Csv, Table };

bool ParseOutputFormat(const QString& strName, OutputFormat& eFormat);

// The row sets of a reply: its own "columns"/"rows", or those of each entry
// of its "results" (batches and procedures). False when the reply holds no
// rows at all; it is then printed as JSON whatever the format.
bool RenderRows(const QByteArray& baReply, OutputFormat eFormat, QByteArray& baOut);

// True when the service left rows out ("truncated": true, at the top or in
// one of the "results").
bool IsTruncated(const QByteArray& baReply);

// The offset of the first byte that is not part of well-formed UTF-8
// (overlong forms and surrogates count as not), -1 when all are.
int InvalidUtf8At(const QByteArray& baText);

// The columns a text takes on a terminal: two for wide (East Asian)
// characters, none for combining marks.
int DisplayWidth(const QString& strText);

#endif
