// vesksqld's router on arbitrary requests: the first line is the method,
// target and version, each further line a header, and what follows an empty
// line the body. Whatever comes in, the reply must be one whole HTTP/1.1
// reply whose Content-Length is its body's (none after HEAD), every route's
// values must be segments of the decoded path, and each request must be
// answered by exactly one route or refusal.
#include "httprouter.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Fail(const char* szWhy, const std::string& strReply)
{
    std::fprintf(stderr, "router: %s\n%s\n", szWhy, strReply.c_str());
    std::abort();
}

struct stFixture
{
    CHttpRouter router;
    int nAnswers = 0;

    stFixture()
    {
        const char* const s_gets[] = {"/livez", "/getserverlist", "/{service}/info", "/{service}/info/",
                                      "/{service}/getchannels"};
        for (const char* szPattern : s_gets)
            router.Get(szPattern, [this](const stHttpRequest& req, stHttpReply& reply) { Echo(req, reply); });
        router.Post("/{service}/{clientType?}/{operation?}",
                    [this](const stHttpRequest& req, stHttpReply& reply) { Echo(req, reply); });
        router.Get("/throws", [this](const stHttpRequest&, stHttpReply&) {
            ++nAnswers;
            throw 1;
        });
        router.OnRefusal([this](int nStatus, stHttpReply& reply) {
            ++nAnswers;
            reply.Set(nStatus, "refused", "text/plain");
        });
    }

    void Echo(const stHttpRequest& req, stHttpReply& reply)
    {
        ++nAnswers;
        std::string strBody;
        for (const std::string& strParam : req.params) {
            if (strParam.find('/') != std::string::npos
                || ("/" + req.strPath + "/").find("/" + strParam + "/") == std::string::npos)
                Fail("a route's value is not a segment of the path", req.strPath);
            strBody += strParam + "\n";
        }
        reply.Set(200, strBody + req.Header("Token"), "text/plain");
    }
};

// Cuts the next line (up to LF, a CR before it dropped) off the input.
std::string TakeLine(std::string& strIn)
{
    const size_t nEnd = strIn.find('\n');
    std::string strLine = strIn.substr(0, nEnd);
    strIn.erase(0, nEnd == std::string::npos ? strIn.size() : nEnd + 1);
    if (!strLine.empty() && strLine.back() == '\r')
        strLine.pop_back();
    return strLine;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static stFixture s_fixture;
    std::string strIn(reinterpret_cast<const char*>(pData), nSize);
    stHttpRequest req;
    const std::string strLine = TakeLine(strIn);
    req.nRequestLineBytes = strLine.size() + 2;
    const size_t nSp1 = strLine.find(' ');
    const size_t nSp2 = nSp1 == std::string::npos ? nSp1 : strLine.find(' ', nSp1 + 1);
    req.strMethod = strLine.substr(0, nSp1);
    if (nSp1 != std::string::npos)
        req.strTarget = strLine.substr(nSp1 + 1, nSp2 == std::string::npos ? nSp2 : nSp2 - nSp1 - 1);
    if (nSp2 != std::string::npos)
        req.strVersion = strLine.substr(nSp2 + 1);
    for (std::string strHeader = TakeLine(strIn); !strHeader.empty(); strHeader = TakeLine(strIn)) {
        req.nLongestHeaderLine = std::max(req.nLongestHeaderLine, strHeader.size() + 2);
        const size_t nColon = strHeader.find(':');
        req.headers.emplace_back(strHeader.substr(0, nColon),
                                 nColon == std::string::npos ? std::string() : strHeader.substr(nColon + 1));
    }
    req.strBody = strIn;

    s_fixture.nAnswers = 0;
    const std::string strReply = s_fixture.router.Answer(req, (nSize & 1) != 0);
    if (s_fixture.nAnswers != 1 && !(s_fixture.nAnswers == 2 && req.strPath == "/throws"))
        Fail("not exactly one answer", strReply);
    const size_t nHeadEnd = strReply.find("\r\n\r\n");
    if (strReply.compare(0, 9, "HTTP/1.1 ") != 0 || nHeadEnd == std::string::npos)
        Fail("not one whole reply", strReply);
    const size_t nLength = strReply.find("\r\nContent-Length: ");
    if (nLength == std::string::npos || nLength > nHeadEnd)
        Fail("no Content-Length", strReply);
    const size_t nBody = std::strtoul(strReply.c_str() + nLength + 18, nullptr, 10);
    const size_t nSent = strReply.size() - nHeadEnd - 4;
    if (nSent != (req.strMethod == "HEAD" ? 0 : nBody))
        Fail("the body is not as long as announced", strReply);
    return 0;
}
