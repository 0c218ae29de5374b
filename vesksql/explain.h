#ifndef EXPLAIN_H
#define EXPLAIN_H

// Short English explanations of the codes a user of the library can meet,
// to stand beside the library's own (Chinese) texts.

#include <QString>
#include <QStringList>

// The library's and the service's result codes; empty for a code that
// neither knows.
QString ExplainCode(int nCode);

// A failed transfer in the user's words, from libcurl's result: refused,
// name not found, timed out, not an HTTP service and the like.
QString ExplainCurl(int nCurlCode);

// Whether libcurl's result means that the peer was not reached or stopped
// answering (refused, not found, timed out, broken, not speaking HTTP),
// rather than that it refused.
bool IsUnreached(int nCurlCode);

// The libcurl result the library put in an error text or a log line
// ("…返回码7", "…curl返回码28"); -1 when there is none.
int CurlCodeIn(const QString& strText);
int CurlCodeIn(const QStringList& lstLines);

#endif
