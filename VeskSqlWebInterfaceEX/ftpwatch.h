#ifndef FTPWATCH_H
#define FTPWATCH_H

// What both FTP roads share: the inactivity watch of a curl transfer, the
// reading of reply lines, the memory upload's reader and the log lines.

#include "curlhandle.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstddef>

// The connection limit of every FTP operation, and its inactivity limit: a
// transfer on which no reply line and no data byte has moved for this long
// is abandoned, however long it has been running.
const long g_nFtpLimitSeconds = 30;

// The inactivity watch of one curl transfer. libcurl's low-speed rule counts
// data bytes only, so a server that stops answering a command would hold the
// call for minutes; here every reply line counts as movement too.
struct stCurlWatch
{
    QElapsedTimer idle;
    curl_off_t nMoved = 0;
    bool bIdle = false;
    long nReplyCode = 0;  // of the last complete reply, 0 before any
    int nReplies = 0;     // complete replies so far, the greeting first
    QByteArray baLastReply; // the last complete reply line
    bool bAllSent = false;  // an upload's last byte has been handed over
    bool bAnswered = false; // and a reply has come since
    QByteArray baRefusal; // the last reply that refused something (4xx, 5xx)
};

// libcurl takes any 421 for a time-out; as the greeting it is a server that
// will not serve now (too many users, say), a refusal like any other
// greeting but 220, which libcurl reports as a weird server reply.
const long g_nFtpUnavailable = 421;

// The code of a complete reply line "NNN text", or 0 for any other line:
// a complete reply ends with such a line; lines "NNN-" go before it.
long ReplyCode(const char* pLine, size_t nLength);

// Notes one reply line in the watch given as pUser.
size_t WatchReplyLine(char* pLine, size_t nSize, size_t nCount, void* pUser);

// Runs one transfer under the connection limit and the inactivity watch; an
// abandoned transfer counts as timed out. fnReplyLine sees every reply line
// and must let WatchReplyLine see it too.
CURLcode PerformWatched(CURL* pCurl, stCurlWatch& watch, curl_write_callback fnReplyLine = WatchReplyLine);

// The level-2 line after a failure's own: the server's last reply, which
// says why in the server's words ("530 Non-anonymous sessions must use
// encryption."). Nothing when the server said nothing.
void LogLastReply(const stCurlWatch& watch);

// The log lines of a local file that cannot go up.
QString MissingFileLine(const QString& strPath);
QString UnreadableFileLine(const QString& strPath);
// A URL with line breaks, fit for one log line.
QString RefusedUrl(const QString& strUrl);

// curl's read callback over a CBuffer.
size_t read_data_content(char* pDest, size_t nSize, size_t nCount, void* pUser);

#endif
