// vesksqld's replies byte for byte, as a client on a raw socket reads them:
// the status line, the headers and their order, the body, what HEAD leaves
// out, the envelope of what no route takes, and whether the connection stays
// open. The expected bytes are what the service has always sent; the cases
// named "(changed)" are where it now does what HTTP means instead.
#include "rawclient.h"
#include "vesksqldprocess.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesktest::CRawClient;
using vesktest::CVesksqld;

const char g_szJson[] = "application/json; charset=utf-8";
const char g_szText[] = "text/plain; charset=utf-8";

// A reply as the service writes it: Connection only when it closes, then
// Content-Length and Content-Type; a HEAD gets everything but the body.
std::string Reply(const char* szStatus, const char* szType, const std::string& strBody, bool bClose = false,
                  bool bHead = false)
{
    // Content-Length is the size of strBody in bytes even when bHead leaves the body out: a HEAD
    // of /livez announces 3 and ends after the blank line. The status text goes in as given, so
    // pass code and phrase together, as in "200 OK".
    return std::string("HTTP/1.1 ") + szStatus + "\r\n" + (bClose ? "Connection: close\r\n" : "")
        + "Content-Length: " + std::to_string(strBody.size()) + "\r\nContent-Type: " + szType + "\r\n\r\n"
        + (bHead ? std::string() : strBody);
}

// The message goes in without escaping. A quote in it has to arrive already escaped for JSON, as
// in g_strBadLogin.
std::string Envelope(int nCode, const char* szMessage)
{
    return "{\"code\":" + std::to_string(nCode) + ",\"message\":\"" + szMessage + "\"}";
}

// Writes a request without a body for whichever method is passed, not just GET. Each line in
// strHeaders must bring its own CRLF; the CRLF added at the end is the blank line that closes the
// headers. Passing "" leaves out Host as well, as the HTTP/1.0 cases do.
std::string Get(const std::string& strTarget, const std::string& strHeaders = "Host: x\r\n",
                const char* szMethod = "GET", const char* szVersion = "HTTP/1.1")
{
    return std::string(szMethod) + " " + strTarget + " " + szVersion + "\r\n" + strHeaders + "\r\n";
}

// Adds Host and a Content-Length that matches the body, so strHeaders must not carry a length of
// its own. A case with no length, a false one or a chunked body writes its request out by hand.
std::string Post(const std::string& strPath, const std::string& strBody, const std::string& strHeaders = "")
{
    return "POST " + strPath + " HTTP/1.1\r\nHost: x\r\n" + strHeaders
        + "Content-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
}

// The keys of each object stand in alphabetical order, and the comparison is by bytes, so a change
// of order or spacing in the service's JSON fails these cases too.
const std::string g_strServers = "{\"code\":0,\"message\":\"\",\"servers\":[{\"description\":\"Sample shop database of "
                                 "vesksqld\",\"id\":\"demo\",\"name\":\"演示服务\"}]}";
const std::string g_strInfo =
    "{\"adminOnly\":false,\"clientTypes\":[\"web\",\"desktop\",\"admin\"],\"code\":0,\"description\":\"Sample shop "
    "database of vesksqld\",\"id\":\"demo\",\"message\":\"\",\"name\":\"演示服务\",\"procedures\":[\"add_order\","
    "\"customer_orders\"]}";
const std::string g_strChannels = "{\"channels\":[{\"id\":\"main\",\"name\":\"主频道\"},{\"id\":\"backup\",\"name\":"
                                  "\"备用频道\"}],\"code\":0,\"message\":\"\"}";

// Written out in full, without Reply, and so a check on the helper's format as well. The length 3
// is "ok" and its newline. Check also uses it as the answer to its second request on a kept
// connection.
const std::string g_strOk = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nok\n";
// Globals of one source file are initialized in the order they are written, so g_strInfo has to
// stay above this line.
const std::string g_strInfoReply = Reply("200 OK", g_szJson, g_strInfo);
const std::string g_strNoRoute =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 46\r\nContent-Type: application/json; charset=utf-8\r\n\r\n"
    "{\"code\":1010,\"message\":\"no such request path\"}";
// Has the same body as g_strNoRoute but the status 400. It is for requests turned down before
// routing, such as those with an unknown method, so the status line is what tells the two apart.
const std::string g_strNotHttp = Reply("400 Bad Request", g_szJson, Envelope(1010, "no such request path"));
const std::string g_strNoService = Reply("404 Not Found", g_szJson, Envelope(1005, "no such service"));
// A missing token and an unknown one share the status 401; the codes 1006 and 1007 separate them.
const std::string g_strNoToken = Reply("401 Unauthorized", g_szJson, Envelope(1006, "the request carries no token"));
const std::string g_strUnknownToken = Reply("401 Unauthorized", g_szJson, Envelope(1007, "unknown token"));
const std::string g_strBadLogin =
    Reply("400 Bad Request", g_szJson, Envelope(1011, "the login text must be a JSON object with a string \\\"clientIp\\\""));

// A request line, and a header line, of nBytes with their CRLF.
std::string RequestLineOf(size_t nBytes)
{
    // The fixed parts take 16 bytes: 5 for "GET /", 9 for " HTTP/1.1" and 2 for CRLF. For 8192 the
    // path thus gets 8176 letters. nBytes must be at least 16, as the unsigned subtraction would
    // wrap below that.
    return "GET /" + std::string(nBytes - 16, 'a') + " HTTP/1.1\r\n";
}

std::string HeaderLineOf(size_t nBytes)
{
    // "X-Long: " takes 8 bytes and CRLF 2, so 8192 leaves 8182 for the value. Here nBytes must be
    // at least 10.
    return "X-Long: " + std::string(nBytes - 10, 'v') + "\r\n";
}

struct stWireCase
{
    const char* szName;
    std::string strRequest;
    std::string strReply;  // every reply the request brings, in order
    bool bKeep;            // the connection stays open for another request
};

// One service is started for the whole suite and shared by its tests, which saves a start per
// test. Its log therefore grows from test to test, and a test must not stop the service or depend
// on which test ran before.
class VesksqldWire : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        sm_pService = new CVesksqld;
        ASSERT_TRUE(sm_pService->Start()) << sm_pService->LogText();
    }
    static void TearDownTestSuite()
    {
        delete sm_pService;
        sm_pService = nullptr;
    }

    // Sends each case on a connection of its own and reads what comes back;
    // a kept connection must answer a second request too, a closed one end.
    static void Check(const std::vector<stWireCase>& cases)
    {
        for (const stWireCase& one : cases) {
            // Adds the case's name to any failure inside the loop, which would otherwise point to
            // the same few lines for all cases.
            SCOPED_TRACE(one.szName);
            CRawClient client(sm_pService->Port());
            // A failed ASSERT returns from Check, so the remaining cases of the list do not run.
            // The comparisons use EXPECT, which lets the list go on.
            ASSERT_TRUE(client.Connected());
            ASSERT_TRUE(client.Send(one.strRequest));
            // Asks for as many bytes as the case expects. Surplus bytes are caught further down,
            // either in front of the second reply or by the check that nothing follows before the
            // close.
            client.ReadUpTo(one.strReply.size(), 10000);
            EXPECT_EQ(client.Received(), one.strReply);
            client.Forget();
            if (one.bKeep) {
                // Proves more than an open connection. If the service had left part of the first
                // request unread, or had sent a body after a HEAD, the reply to this request would
                // not match g_strOk.
                ASSERT_TRUE(client.Send(Get("/livez")));
                client.ReadUpTo(g_strOk.size(), 10000);
                EXPECT_EQ(client.Received(), g_strOk) << "the connection was not kept";
            } else {
                EXPECT_TRUE(client.ClosedWithin(10000));
                // Nothing may come after the expected reply on a connection that closes.
                EXPECT_EQ(client.Received(), "");
            }
        }
    }

    static CVesksqld* sm_pService;
};

CVesksqld* VesksqldWire::sm_pService = nullptr;

TEST_F(VesksqldWire, EveryRouteAndWhatNoRouteTakes)
{
    // The trailing slash makes a different route: /demo/info is public, while /demo/info/ wants a
    // token. For an unknown service the latter gives 1005 and not 1006, so the service is looked
    // up before the token. Paths are not tidied: double slashes, dot segments and an absolute
    // target are taken literally and find no route. These refusals keep the connection open.
    Check({
        {"livez", Get("/livez"), g_strOk, true},
        {"readyz", Get("/readyz"), g_strOk, true},
        {"server list", Get("/getserverlist"), Reply("200 OK", g_szJson, g_strServers), true},
        {"service info", Get("/demo/info"), g_strInfoReply, true},
        {"database info without a token", Get("/demo/info/"), g_strNoToken, true},
        {"channels", Get("/demo/getchannels"), Reply("200 OK", g_szJson, g_strChannels), true},
        {"info of no service", Get("/nosuch/info"), g_strNoService, true},
        {"channels of no service", Get("/nosuch/getchannels"), g_strNoService, true},
        {"database info of no service", Get("/nosuch/info/"), g_strNoService, true},
        {"a path no route takes", Get("/nosuch"), g_strNoRoute, true},
        {"the root", Get("/"), g_strNoRoute, true},
        {"an empty service", Get("//info"), g_strNoRoute, true},
        {"a slash too many", Get("//getserverlist"), g_strNoRoute, true},
        {"a trailing slash", Get("/getserverlist/"), g_strNoRoute, true},
        {"two trailing slashes", Get("/demo/info//"), g_strNoRoute, true},
        {"below database info", Get("/demo/info/x"), g_strNoRoute, true},
        {"dot segments stay as they are", Get("/demo/../getserverlist"), g_strNoRoute, true},
        {"an absolute target", Get("http://127.0.0.1/getserverlist"), g_strNoRoute, true},
        {"a target without a slash", Get("getserverlist"), g_strNoRoute, true},
        {"GET of a POST route", Get("/demo/web/Select"), g_strNoRoute, true},
        {"POST of a GET route", Post("/getserverlist", "{}"), g_strNoRoute, true},
        {"POST with two segments", Post("/demo/web", "{}"), g_strNoRoute, true},
        {"POST with four segments", Post("/demo/web/Select/x", "{}"), g_strNoRoute, true},
    });
}

TEST_F(VesksqldWire, HeadAnswersAsGetWithoutTheBody)
{
    // The expected length is that of the body a GET would bring. A POST route gets the same 404
    // for HEAD as for GET. In the last case both requests are sent at once, and the GET's status
    // line has to follow directly on the blank line of the HEAD's reply; a client would take stray
    // body bytes for the start of the next reply.
    Check({
        {"livez",
         Get("/livez", "Host: x\r\n", "HEAD"),
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n", true},
        {"server list", Get("/getserverlist", "Host: x\r\n", "HEAD"),
         Reply("200 OK", g_szJson, g_strServers, false, true), true},
        {"service info", Get("/demo/info", "Host: x\r\n", "HEAD"), Reply("200 OK", g_szJson, g_strInfo, false, true),
         true},
        {"no route", Get("/nosuch", "Host: x\r\n", "HEAD"),
         Reply("404 Not Found", g_szJson, Envelope(1010, "no such request path"), false, true), true},
        {"a POST route", Get("/demo/web/Select", "Host: x\r\n", "HEAD"),
         Reply("404 Not Found", g_szJson, Envelope(1010, "no such request path"), false, true), true},
        {"HTTP/1.0", Get("/livez", "", "HEAD", "HTTP/1.0"), Reply("200 OK", g_szText, "ok\n", true, true), false},
        {"then a GET on the same connection", Get("/livez", "Host: x\r\n", "HEAD") + Get("/livez"),
         Reply("200 OK", g_szText, "ok\n", false, true) + g_strOk, true},
    });
}

TEST_F(VesksqldWire, TheTargetsPathIsDecodedAndItsQueryAndFragmentLeftOut)
{
    // The query and fragment are cut off before the escapes are decoded: %3F becomes a question
    // mark inside the path, and "/livez?x" is no route. Segments are split after decoding, so %2F
    // separates. "No such service" shows that a path was still read as a service followed by info,
    // with an unknown name. Decoding %u0064 as a letter would give "demo" and find the service, so
    // 1005 proves it is left alone.
    Check({
        {"a query", Get("/getserverlist?x=1&y"), Reply("200 OK", g_szJson, g_strServers), true},
        {"a query on a service", Get("/demo/info?x=1"), g_strInfoReply, true},
        {"an empty query", Get("/livez?"), g_strOk, true},
        {"a fragment", Get("/livez#frag"), g_strOk, true},
        {"a fragment before a question mark", Get("/demo/info#x?y"), g_strInfoReply, true},
        {"an escaped letter", Get("/de%6Do/info"), g_strInfoReply, true},
        {"an escaped letter in lower case", Get("/de%6do/info"), g_strInfoReply, true},
        {"an escaped slash separates", Get("/demo%2Finfo"), g_strInfoReply, true},
        {"an escaped question mark is part of the path", Get("/livez%3Fx"), g_strNoRoute, true},
        {"escaped UTF-8", Get("/%E4%B8%AD/info"), g_strNoService, true},
        {"an escaped space", Get("/a%20b/info"), g_strNoService, true},
        {"an escaped zero byte", Get("/de%00mo/info"), g_strNoService, true},
        {"a plus stays a plus", Get("/de+mo/info"), g_strNoService, true},
        {"a percent sign without hex digits", Get("/de%zzmo/info"), g_strNoService, true},
        {"a percent sign at the end", Get("/demo/info%"), g_strNoRoute, true},
        {"(changed) %u is not an escape", Get("/%u0064emo/info"), g_strNoService, true},
        {"(changed) a second question mark is part of the query", Get("/livez?a?b"), g_strOk, true},
    });
}

TEST_F(VesksqldWire, MethodsVersionsAndLongLines)
{
    // Two kinds of refusal: OPTIONS, PUT, DELETE and PATCH reach the router and get its 404, while
    // the other methods and HTTP/1.2 get 400. The limit of 8192 bytes for a line includes its
    // CRLF, so one byte more is refused. The longest allowed request line gets a 404 merely
    // because its path is no route. The two body bytes of the PUT must be consumed, or they would
    // spoil the next request.
    Check({
        {"OPTIONS *", Get("*", "Host: x\r\n", "OPTIONS"), g_strNoRoute, true},
        {"OPTIONS", Get("/getserverlist", "Host: x\r\n", "OPTIONS"), g_strNoRoute, true},
        {"PUT", "PUT /demo/web/Select HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", g_strNoRoute, true},
        {"DELETE", Get("/demo/info", "Host: x\r\n", "DELETE"), g_strNoRoute, true},
        {"PATCH", Get("/demo/info", "Host: x\r\n", "PATCH"), g_strNoRoute, true},
        {"TRACE", Get("/livez", "Host: x\r\n", "TRACE"), g_strNotHttp, true},
        {"CONNECT", Get("127.0.0.1:80", "Host: x\r\n", "CONNECT"), g_strNotHttp, true},
        {"PRI", Get("*", "Host: x\r\n", "PRI"), g_strNotHttp, true},
        {"an unknown method", Get("/livez", "Host: x\r\n", "FOO"), g_strNotHttp, true},
        {"a method in lower case", Get("/livez", "Host: x\r\n", "get"), g_strNotHttp, true},
        {"HTTP/1.2", Get("/livez", "Host: x\r\n", "GET", "HTTP/1.2"), g_strNotHttp, true},
        {"a request line of 8192 bytes", RequestLineOf(8192) + "Host: x\r\n\r\n", g_strNoRoute, true},
        {"a request line of 8193 bytes", RequestLineOf(8193) + "Host: x\r\n\r\n",
         Reply("414 URI Too Long", g_szJson, Envelope(1010, "no such request path")), true},
        {"a header line of 8192 bytes", "GET /livez HTTP/1.1\r\n" + HeaderLineOf(8192) + "\r\n", g_strOk, true},
        {"a header line of 8193 bytes", "GET /livez HTTP/1.1\r\n" + HeaderLineOf(8193) + "\r\n", g_strNotHttp, true},
        {"a long Range is dropped before", "GET /livez HTTP/1.1\r\nRange: bytes=" + std::string(9000, '1') + "\r\n\r\n",
         g_strOk, true},
        {"no Host", "GET /livez HTTP/1.1\r\n\r\n", g_strOk, true},
    });
}

TEST_F(VesksqldWire, PostRoutesAndTheirHeaders)
{
    // The order of the checks shows in requests without a token: an unknown service, a refused
    // client type and an empty or unknown operation are reported before the missing token. The
    // token in turn is judged before the body, since a form text with an unknown token gives 1007.
    // An empty Token header does not hide a later one. With 100-continue the final reply is
    // expected alone, with no interim 100 in front.
    Check({
        {"an unknown token", Post("/demo/web/Select", "{}", "Token: nope\r\nContent-Type: application/json\r\n"),
         g_strUnknownToken, true},
        {"no token", Post("/demo/web/Select", "{}"), g_strNoToken, true},
        {"the header's name in any case", Post("/demo/web/Select", "{}", "token: nope\r\n"), g_strUnknownToken, true},
        {"a token of blanks", Post("/demo/web/Select", "{}", "Token:   \r\n"), g_strNoToken, true},
        {"two tokens", Post("/demo/web/Select", "{}", "Token: a\r\nToken: b\r\n"), g_strUnknownToken, true},
        {"an empty token before one", Post("/demo/web/Select", "{}", "Token:\r\nToken: abc\r\n"), g_strUnknownToken,
         true},
        {"no body", "POST /demo/web/Select HTTP/1.1\r\nHost: x\r\n\r\n", g_strNoToken, true},
        {"an empty client type", Post("/demo//Select", "{}"),
         Reply("403 Forbidden", g_szJson, Envelope(1012, "client type not allowed for this service")), true},
        {"an empty operation", Post("/demo/web/", "{}"),
         Reply("404 Not Found", g_szJson, Envelope(1009, "the operation name is empty")), true},
        {"an unknown operation", Post("/demo/web/Frob", "{}"),
         Reply("404 Not Found", g_szJson, Envelope(1010, "no such operation")), true},
        {"no such service", Post("/nosuch/web/Select", "{}"), g_strNoService, true},
        {"a query", Post("/demo/web/Select?a=b", "{}"), g_strNoToken, true},
        {"an escaped operation", Post("/demo/web/Sel%65ct", "{}"), g_strNoToken, true},
        {"a login text that is not JSON", Post("/demo/web/login", "{x}"), g_strBadLogin, true},
        {"a form's content type", Post("/demo/web/Select", "a=b&c=d",
                                      "Token: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"),
         g_strUnknownToken, true},
        {"(changed) a long body with a form's content type",
         Post("/demo/web/Select", std::string(9000, 'a'), "Content-Type: application/x-www-form-urlencoded\r\n"),
         g_strNoToken, true},
        {"(changed) a multipart content type", Post("/demo/web/login", "{}", "Content-Type: multipart/form-data\r\n"),
         g_strBadLogin, true},
        {"100-continue", Post("/demo/web/Select", "{}", "Expect: 100-continue\r\n"), g_strNoToken, true},
        {"chunked", "POST /demo/web/Select HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         g_strNoToken, true},
        {"a Range", Get("/getserverlist", "Host: x\r\nRange: bytes=0-3\r\n"), Reply("200 OK", g_szJson, g_strServers),
         true},
    });
}

TEST_F(VesksqldWire, WhichConnectionsCloseAndPipelinedRequests)
{
    // HTTP/1.0 closes even when asked to keep the connection. The 413 is written out because its
    // headers come in another order than Reply makes, with Connection last. Its request announces
    // 99999999 bytes and sends none, so the refusal must rest on the header alone; the connection
    // closes after it, as an unread body could not be told from a next request.
    Check({
        {"HTTP/1.0", Get("/livez", "", "GET", "HTTP/1.0"), Reply("200 OK", g_szText, "ok\n", true), false},
        {"HTTP/1.0 asking to keep it", Get("/livez", "Connection: Keep-Alive\r\n", "GET", "HTTP/1.0"),
         Reply("200 OK", g_szText, "ok\n", true), false},
        {"Connection: close", Get("/livez", "Host: x\r\nConnection: close\r\n"), Reply("200 OK", g_szText, "ok\n", true),
         false},
        {"close among other tokens", Get("/livez", "Host: x\r\nConnection: keep-alive, Close\r\n"),
         Reply("200 OK", g_szText, "ok\n", true), false},
        {"a refusal of the router closes when asked", Get("/nosuch", "Host: x\r\nConnection: close\r\n"),
         Reply("404 Not Found", g_szJson, Envelope(1010, "no such request path"), true), false},
        {"a body, then the next request", Post("/demo/web/Select", "{}") + Get("/livez"), g_strNoToken + g_strOk, true},
        {"a body larger than allowed",
         "POST /demo/web/Select HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 55\r\n"
         "Connection: close\r\n\r\n{\"code\":1011,\"message\":\"the request text is too large\"}",
         false},
    });
}

// The log names the decoded path and the bytes the client really got.
TEST_F(VesksqldWire, TheLogCountsTheBytesSent)
{
    CRawClient client(sm_pService->Port());
    // The escaped letter and the query are there for the log: the line has to show /demo/info, and
    // the word "secret" must not appear in it.
    ASSERT_TRUE(client.Send(Get("/de%6Do/info?secret=1")));
    client.ReadUpTo(g_strInfoReply.size(), 10000);
    ASSERT_EQ(client.Received(), g_strInfoReply);
    EXPECT_TRUE(sm_pService->WaitForLog(" GET /demo/info -> 200 (")) << sm_pService->LogText();
    // The size logged is that of the whole reply, status line and headers included, not of the
    // body alone. The wait is needed because the line may be written after the client has its last
    // byte.
    EXPECT_TRUE(sm_pService->WaitForLog(", " + std::to_string(g_strInfoReply.size()) + " B out)"))
        << sm_pService->LogText();
    EXPECT_EQ(sm_pService->LogText().find("secret"), std::string::npos);
}

} // namespace
