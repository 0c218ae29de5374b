#ifndef CURLHANDLE_H
#define CURLHANDLE_H

#include <curl/curl.h>

#include <memory>

// Owners of libcurl's easy handles and string lists, so that every return
// path releases them.
struct CurlEasyDeleter
{
    void operator()(CURL* pCurl) const { curl_easy_cleanup(pCurl); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlListDeleter
{
    void operator()(curl_slist* pList) const { curl_slist_free_all(pList); }
};
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

// Appends to an owned list; on failure the list stays as it was.
inline bool CurlListAppend(CurlList& list, const char* szItem)
{
    curl_slist* pHead = curl_slist_append(list.get(), szItem);
    if (!pHead)
        return false;
    list.release();
    list.reset(pHead);
    return true;
}

// Write callback that takes and drops what a transfer delivers, so that a
// peer's bytes never reach the host's standard output.
inline size_t DiscardWriteData(char*, size_t nSize, size_t nCount, void*)
{
    return nSize * nCount;
}

#endif
