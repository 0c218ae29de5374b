#ifndef VESKSQLD_HTTPROUTER_H
#define VESKSQLD_HTTPROUTER_H

// The service's routes: from a whole request to the bytes of its reply.
//
// A route's pattern is a path of literal segments and variable ones:
// "{name}" takes one segment that is not empty, "{name?}" one that may be.
// The path is the target before any '?' or '#', percent-decoded, so "%2F"
// separates segments as '/' does. GET routes answer HEAD too, without the body.
//
// The router answers these itself, through the refusal: 404 when no route
// takes the path, 400 for a method other than GET, HEAD, POST, PUT, DELETE,
// OPTIONS or PATCH, for a version other than HTTP/1.0 or HTTP/1.1 and for a
// header line over 8192 bytes, 414 for a request line over 8192 bytes, and
// 500 when a route throws.

#include "httpmessage.h"

#include <functional>
#include <string>
#include <vector>

class CHttpRouter
{
public:
    using Handler = std::function<void(const stHttpRequest& req, stHttpReply& reply)>;
    // The reply to a request the router turns away with this status.
    using Refusal = std::function<void(int nStatus, stHttpReply& reply)>;
    // Called once a reply is made, with the size it has on the wire.
    using Logger = std::function<void(const stHttpRequest& req, const stHttpReply& reply, size_t nBytesOut)>;

    void Get(const char* szPattern, Handler handler) { Add(Verb::Get, szPattern, std::move(handler)); }
    void Post(const char* szPattern, Handler handler) { Add(Verb::Post, szPattern, std::move(handler)); }
    void OnRefusal(Refusal refusal) { m_refusal = std::move(refusal); }
    void OnReply(Logger logger) { m_logger = std::move(logger); }

    // The reply; "Connection: close" in it when bClose.
    std::string Answer(stHttpRequest& req, bool bClose) const;

private:
    enum class Verb { Get, Post, Other, Unknown };
    struct stSegment
    {
        std::string strLiteral;
        bool bVariable = false;
        bool bMayBeEmpty = false;
    };
    struct stRoute
    {
        Verb verb;
        std::vector<stSegment> segments;
        Handler handler;
    };

    void Add(Verb verb, const char* szPattern, Handler handler);
    // The reply's status and body, from a route or the refusal.
    void Dispatch(stHttpRequest& req, stHttpReply& reply) const;
    const stRoute* Find(Verb verb, const std::string& strPath, std::vector<std::string>& params) const;

    std::vector<stRoute> m_routes;
    Refusal m_refusal;
    Logger m_logger;
};

#endif
