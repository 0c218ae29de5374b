#include "connectioncache.h"

#include <mutex>
#include <unordered_map>
#include <utility>

namespace {

// Handles kept between reads, by client. The lock guards only the map:
// a handle in use belongs to its lease alone.
struct stKeptHandles
{
    std::mutex mutex;
    std::unordered_map<const void*, CurlEasy> handles;
};

// Never destroyed: at exit libcurl's TLS library may already have cleaned up
// after itself, and a handle closed after that could crash the host. What a
// client still kept then is freed with the process.
stKeptHandles& KeptHandles()
{
    static stKeptHandles* const s_pKept = new stKeptHandles;
    return *s_pKept;
}

} // namespace

CCurlLease::CCurlLease(const void* pClient) : m_pClient(pClient)
{
    if (pClient) {
        stKeptHandles& kept = KeptHandles();
        std::lock_guard<std::mutex> lock(kept.mutex);
        auto it = kept.handles.find(pClient);
        if (it != kept.handles.end())
            m_curl = std::move(it->second);
    }
    if (!m_curl)
        m_curl.reset(curl_easy_init());
}

CCurlLease::~CCurlLease()
{
    if (!m_curl || !m_pClient)
        return;
    // The options pointed into the request that ended: they go, the
    // connections stay.
    curl_easy_reset(m_curl.get());
    CurlEasy spare;
    {
        stKeptHandles& kept = KeptHandles();
        std::lock_guard<std::mutex> lock(kept.mutex);
        CurlEasy& slot = kept.handles[m_pClient];
        if (slot)
            spare = std::move(m_curl); // another lease gave its handle back first
        else
            slot = std::move(m_curl);
    }
    // spare, when set, closes its connections here, outside the lock.
}

void CCurlLease::Forget(const void* pClient)
{
    CurlEasy gone;
    {
        stKeptHandles& kept = KeptHandles();
        std::lock_guard<std::mutex> lock(kept.mutex);
        auto it = kept.handles.find(pClient);
        if (it == kept.handles.end())
            return;
        gone = std::move(it->second);
        kept.handles.erase(it);
    }
}
