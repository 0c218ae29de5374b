/*
 * Turns a parsed request into the full bytes of its reply. Answer is the way in: it has Dispatch
 * fill a reply, writes the status line and headers before the body, and hands the result to the
 * logger. Dispatch decodes the path, turns bad requests away through m_refusal, and runs the
 * handler of the first route that Find matches. Patterns and paths are cut by the same Split, so
 * they compare segment by segment. m_refusal has to be set before the first Answer; m_logger may
 * stay empty.
 */
#include "httprouter.h"

namespace {

// Longer lines are turned away, as the service always has.
const size_t g_nMaxRequestLine = 8192;
const size_t g_nMaxHeaderLine = 8192;

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Setting bit 0x20 maps 'A' to 'F' onto 'a' to 'f', so "%2F" and "%2f" decode alike.
    const char cLower = static_cast<char>(c | 0x20);
    if (cLower >= 'a' && cLower <= 'f')
        return cLower - 'a' + 10;
    return -1;
}

// The target before its query and fragment, each "%XX" turned into its byte;
// a '%' without two hex digits stays as it is.
std::string PathOf(const std::string& strTarget)
{
    const std::string strRaw = strTarget.substr(0, strTarget.find_first_of("?#"));
    std::string strPath;
    strPath.reserve(strRaw.size());
    for (size_t i = 0; i < strRaw.size(); ++i) {
        // Both digits must lie inside the text: in "a%4" only one character follows the '%', so it
        // is copied as it is. "%41" gives 4 * 16 + 1 = 65, 'A'.
        const int nHigh = strRaw[i] == '%' && i + 2 < strRaw.size() ? HexValue(strRaw[i + 1]) : -1;
        const int nLow = nHigh >= 0 ? HexValue(strRaw[i + 2]) : -1;
        if (nLow < 0) {
            strPath += strRaw[i];
            continue;
        }
        strPath += static_cast<char>(nHigh * 16 + nLow);
        i += 2;
    }
    return strPath;
}

// Empty parts are kept: "/a/b" gives "", "a", "b", and "/a/" ends in an empty part, so a trailing
// slash changes the count that Find compares.
std::vector<std::string> Split(const std::string& strPath)
{
    std::vector<std::string> parts;
    size_t nFrom = 0;
    for (;;) {
        const size_t nSlash = strPath.find('/', nFrom);
        parts.push_back(strPath.substr(nFrom, nSlash == std::string::npos ? nSlash : nSlash - nFrom));
        if (nSlash == std::string::npos)
            return parts;
        nFrom = nSlash + 1;
    }
}

} // namespace

void CHttpRouter::Add(Verb verb, const char* szPattern, Handler handler)
{
    stRoute route{verb, {}, std::move(handler)};
    for (const std::string& strPart : Split(szPattern)) {
        stSegment segment;
        segment.bVariable = strPart.size() >= 2 && strPart.front() == '{' && strPart.back() == '}';
        segment.bMayBeEmpty = segment.bVariable && strPart[strPart.size() - 2] == '?';
        if (!segment.bVariable)
            segment.strLiteral = strPart;
        route.segments.push_back(std::move(segment));
    }
    m_routes.push_back(std::move(route));
}

const CHttpRouter::stRoute* CHttpRouter::Find(Verb verb, const std::string& strPath,
                                              std::vector<std::string>& params) const
{
    const std::vector<std::string> parts = Split(strPath);
    // The first match in the order of Add wins, so a literal route must be added before a variable
    // one that would take the same path.
    for (const stRoute& route : m_routes) {
        if (route.verb != verb || route.segments.size() != parts.size())
            continue;
        // Values pushed by a route that failed halfway must not reach the next one.
        params.clear();
        bool bMatch = true;
        for (size_t i = 0; i < parts.size() && bMatch; ++i) {
            const stSegment& segment = route.segments[i];
            if (!segment.bVariable)
                bMatch = parts[i] == segment.strLiteral;
            else if (parts[i].empty() && !segment.bMayBeEmpty)
                bMatch = false;
            else
                params.push_back(parts[i]);
        }
        if (bMatch)
            return &route;
    }
    return nullptr;
}

void CHttpRouter::Dispatch(stHttpRequest& req, stHttpReply& reply) const
{
    // No route can be added as Verb::Other, so PUT and its like end in 404, while a method missing
    // here gets 400.
    static const struct { const char* szMethod; Verb verb; } s_methods[] = {
        {"GET", Verb::Get},     {"HEAD", Verb::Get},       {"POST", Verb::Post},  {"PUT", Verb::Other},
        {"DELETE", Verb::Other}, {"OPTIONS", Verb::Other}, {"PATCH", Verb::Other},
    };
    Verb verb = Verb::Unknown;
    for (const auto& row : s_methods) {
        if (req.strMethod == row.szMethod)
            verb = row.verb;
    }
    // Set before any refusal, so that the logger has the path of refused requests too.
    req.strPath = PathOf(req.strTarget);
    if (req.nRequestLineBytes > g_nMaxRequestLine) {
        m_refusal(414, reply);
        return;
    }
    if (verb == Verb::Unknown || (req.strVersion != "HTTP/1.1" && req.strVersion != "HTTP/1.0")
        || req.nLongestHeaderLine > g_nMaxHeaderLine) {
        m_refusal(400, reply);
        return;
    }
    const stRoute* pRoute = Find(verb, req.strPath, req.params);
    if (!pRoute) {
        m_refusal(404, reply);
        return;
    }
    try {
        pRoute->handler(req, reply);
    } catch (...) {
        // Drops whatever the handler had written before it threw.
        reply = stHttpReply();
        m_refusal(500, reply);
    }
}

std::string CHttpRouter::Answer(stHttpRequest& req, bool bClose) const
{
    stHttpReply reply;
    Dispatch(req, reply);
    std::string strOut = "HTTP/1.1 " + std::to_string(reply.nStatus) + " " + StatusText(reply.nStatus) + "\r\n";
    if (bClose)
        strOut += "Connection: close\r\n";
    // HEAD reports the length of the body it leaves out.
    strOut += "Content-Length: " + std::to_string(reply.strBody.size()) + "\r\n";
    if (!reply.strContentType.empty())
        strOut += "Content-Type: " + reply.strContentType + "\r\n";
    strOut += "\r\n";
    if (req.strMethod != "HEAD")
        strOut += reply.strBody;
    if (m_logger)
        m_logger(req, reply, strOut.size());
    return strOut;
}
