#ifndef CONNECTIONCACHE_H
#define CONNECTIONCACHE_H

#include "curlhandle.h"

// The connections a client keeps for its reads, held apart from the client
// object and keyed by it: one easy handle per client, whose connection cache
// libcurl keeps between transfers. No two clients share one.
//
// The easy handle of one request. A read leases its client's handle and
// gives it back when done; a write (no client) gets a new handle, which goes
// with its connection at the end. A client is used by one thread at a time,
// so a lease normally finds the handle there; a second lease while the first
// is out gets a handle of its own, and only one of the two is kept after.
class CCurlLease
{
public:
    // The client's kept handle, with libcurl's default options (its
    // connections stay), or a new one; null only when libcurl cannot make one.
    explicit CCurlLease(const void* pClient);
    ~CCurlLease();
    CCurlLease(const CCurlLease&) = delete;
    CCurlLease& operator=(const CCurlLease&) = delete;

    CURL* get() const { return m_curl.get(); }

    // Closes the client's kept connections. Called when the client is
    // destroyed, so that a later client at the same address starts afresh.
    static void Forget(const void* pClient);

private:
    const void* m_pClient;
    CurlEasy m_curl;
};

#endif
