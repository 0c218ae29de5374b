/*
 * Turns numeric results into English by a linear search of constant tables, and pulls libcurl
 * results out of Chinese log texts with a regular expression. A caller holding log lines gets the
 * number from CurlCodeIn first, then passes it to ExplainCurl for the words and to IsUnreached for
 * the kind of failure. The two text tables number different things: 1 is a failed transfer step in
 * one and a libcurl result in the other, so a number must go to the function of its own table.
 */
#include "explain.h"

#include <QRegularExpression>

#include <algorithm>
#include <iterator>

namespace {

// One table row. Find reads a table from the top, so the rows need no order, but of two rows with
// the same code the first would win.
struct stExplained
{
    int nCode;
    const char* szText;
};

// The library's own codes, then the service's vocabulary.
const stExplained g_codes[] = {
    {-1, "no client for the call, or the request did not reach the service"},
    {-2, "an argument is blank or not valid"},
    {-3, "the result buffer is too small"},
    {-4, "the client has no service address"},
    {-5, "the request timed out"},
    {-101, "the reply is not JSON; is this the address of the database service?"},
    {-102, "the reply is JSON without a \"code\""},
    {-103, "the reply is JSON but not an object"},
    {1, "a transfer step failed, or a login reply carried no token"},
    {1001, "login refused: wrong user or password, or the client address is not allowed"},
    {1002, "the text is the service's own"},
    {1003, "login refused: wrong user or password"},
    {1004, "login refused: wrong user or password"},
    {1005, "no such service, or its database is not available"},
    {1006, "the request carries no token"},
    {1007, "the token is not valid for this service"},
    {1008, "the statement failed; the text is the service's own"},
    {1009, "the operation name is empty"},
    {1010, "no such operation"},
    {1011, "the service refused the request text"},
    {1012, "this client type is not allowed"},
    {1013, "the token was issued for another client type"},
    {1014, "the client type does not match"},
    {1015, "the token has expired; log in again"},
    {1016, "only administrators may log in"},
};

// libcurl's results (curl.h, CURLcode) that a user of a service meets.
const stExplained g_curl[] = {
    {1, "the peer's answer is not HTTP, or the scheme is not http:// or https://"},
    {3, "the address is not a valid URL"},
    {5, "the proxy's name was not found"},
    {6, "the host name was not found"},
    {7, "the connection was refused, or the host cannot be reached"},
    {8, "the peer does not speak HTTP"},
    {9, "the FTP server denied access to the remote folder"},
    {21, "the FTP server refused a command (no such file, or no right to change it?)"},
    {25, "the FTP server refused the upload"},
    {28, "timed out"},
    {35, "the TLS handshake failed"},
    {52, "the peer closed the connection without a reply; not an HTTP service?"},
    {55, "the connection broke while sending"},
    {56, "the connection broke while receiving"},
    {60, "the server's certificate was not accepted"},
    {67, "the FTP server refused the login"},
    {77, "the certificate store cannot be read"},
    {78, "the remote file does not exist"},
};

// The results of a peer that was not reached or stopped answering.
const int g_unreached[] = {1, 5, 6, 7, 8, 28, 35, 52, 55, 56};

QString Find(const stExplained* pBegin, const stExplained* pEnd, int nCode)
{
    for (const stExplained* p = pBegin; p != pEnd; ++p)
        if (p->nCode == nCode)
            return QString::fromUtf8(p->szText);
    // Empty stands for an unknown code. No table text is empty, so callers can test for it.
    return QString();
}

} // namespace

QString ExplainCode(int nCode)
{
    return Find(std::begin(g_codes), std::end(g_codes), nCode);
}

QString ExplainCurl(int nCurlCode)
{
    const QString strText = Find(std::begin(g_curl), std::end(g_curl), nCurlCode);
    // A code outside the table still gives a sentence: 22 becomes "the transfer failed (libcurl
    // code 22)".
    return strText.isEmpty() ? QStringLiteral("the transfer failed (libcurl code %1)").arg(nCurlCode) : strText;
}

bool IsUnreached(int nCurlCode)
{
    // The list is narrower than g_curl: 7 (refused connection) is in it, 67 (refused login) is
    // not.
    return std::find(std::begin(g_unreached), std::end(g_unreached), nCurlCode) != std::end(g_unreached);
}

int CurlCodeIn(const QString& strText)
{
    // "get curl：URL，返回码7", "初始化失败  curl返回码7", "上传失败 ftp返回码530 curl返回码67"
    static const QRegularExpression s_re(QStringLiteral("(?:curl|，)返回码(-?\\d+)"));
    // The number must follow "curl" or a full-width comma, so in "ftp返回码530 curl返回码67" the FTP
    // status is passed over and 67 is captured.
    const QRegularExpressionMatch match = s_re.match(strText);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

int CurlCodeIn(const QStringList& lstLines)
{
    // The last transfer that failed is the one to explain.
    for (int i = lstLines.size() - 1; i >= 0; --i) {
        // A line without a curl code gives -1 and is stepped over.
        const int nCode = CurlCodeIn(lstLines[i]);
        if (nCode >= 0)
            return nCode;
    }
    // Also the answer for an empty list, where the loop does not run.
    return -1;
}
