#include "httpmessage.h"

#include <cctype>
#include <cstring>

const std::string& stHttpRequest::Header(const char* szName) const
{
    static const std::string s_strNone;
    for (const auto& header : headers) {
        if (EqualsNoCase(header.first, szName))
            return header.second;
    }
    return s_strNone;
}

const char* StatusText(int nStatus)
{
    static const struct { int nStatus; const char* szText; } s_table[] = {
        {200, "OK"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {431, "Request Header Fields Too Large"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {503, "Service Unavailable"},
    };
    for (const auto& row : s_table) {
        if (row.nStatus == nStatus)
            return row.szText;
    }
    return "Error";
}

bool EqualsNoCase(const std::string& strA, const char* szB)
{
    const size_t n = std::strlen(szB);
    if (strA.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(strA[i])) != std::tolower(static_cast<unsigned char>(szB[i])))
            return false;
    }
    return true;
}
