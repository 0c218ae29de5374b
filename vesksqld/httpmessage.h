#ifndef VESKSQLD_HTTPMESSAGE_H
#define VESKSQLD_HTTPMESSAGE_H

// One HTTP request as the connection layer has read it whole, and the reply a
// route makes of it. Nothing here touches a socket.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct stHttpRequest
{
    std::string strMethod;
    std::string strTarget;         // as sent
    std::string strVersion;        // "HTTP/1." and a digit
    // Header lines in the order sent, values trimmed; those the layer handles
    // itself (framing, encodings, ranges, Expect) and empty ones are left out.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string strBody;           // chunked framing removed
    std::string strClientIp;
    size_t nRequestLineBytes = 0;  // CRLF included
    size_t nLongestHeaderLine = 0; // likewise
    // For the request log: when its first byte came, and its bytes as sent.
    std::chrono::steady_clock::time_point since;
    size_t nBytesIn = 0;
    // The client's socket, only to watch it for a hang-up: the connection
    // layer alone reads, writes and closes it.
    int nClientSocket = -1;

    // Set by the router: the path and the values of the route's variable segments.
    std::string strPath;
    std::vector<std::string> params;

    // The first header of that name (in any case), or an empty text.
    const std::string& Header(const char* szName) const;
};

struct stHttpReply
{
    int nStatus = 200;
    std::string strBody;
    std::string strContentType;
    // The envelope's code, -1 for a reply without one, and the reason the
    // request log keeps of it (the message, or a text that quotes no value).
    int nCode = -1;
    std::string strLogReason;

    void Set(int nNewStatus, std::string strNewBody, const char* szContentType)
    {
        nStatus = nNewStatus;
        strBody = std::move(strNewBody);
        strContentType = szContentType;
    }
};

// The reason phrase of a status line.
const char* StatusText(int nStatus);
bool EqualsNoCase(const std::string& strA, const char* szB);

#endif
