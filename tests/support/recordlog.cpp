// A log library for tests: keeps every call in memory so that a test can read
// back exactly what the client logged. Built as VeskQLogd.so beside the test
// binaries; VESK_NO_WRITEFILELOG builds the variant that lacks "WriteFileLog",
// VESK_THROWING_INITIAL the one whose "Initial" throws.
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#define RECORDLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct stCall
{
    std::string strKind; // "Initial", "WriteLog" or "WriteFileLog"
    std::string strName;
    int nLevel;
    std::string strText;
};

std::mutex g_mutex;
std::vector<stCall> g_calls;

int Record(const char* szKind, const char* szName, int nLevel, const char* szText)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.push_back({szKind, szName ? szName : "", nLevel, szText ? szText : ""});
    return 0;
}

} // namespace

RECORDLOG_EXPORT int Initial(const char* szName)
{
#ifdef VESK_THROWING_INITIAL
    Record("Initial", szName, 0, "");
    throw std::runtime_error("the log library failed");
#else
    return Record("Initial", szName, 0, "");
#endif
}

RECORDLOG_EXPORT int WriteLog(const char* szName, int nLevel, const char* szText)
{
    return Record("WriteLog", szName, nLevel, szText);
}

#ifndef VESK_NO_WRITEFILELOG
RECORDLOG_EXPORT int WriteFileLog(const char* szFirst, const char* szSecond)
{
    return Record("WriteFileLog", szFirst, 0, szSecond);
}
#endif

// Read-back for the tests.
RECORDLOG_EXPORT int RecordLog_Count()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<int>(g_calls.size());
}

// Copies call i; returns 0, or -1 when there is no such call.
RECORDLOG_EXPORT int RecordLog_Get(int i, const char** pszKind, const char** pszName, int* pnLevel,
                                   const char** pszText)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (i < 0 || i >= static_cast<int>(g_calls.size()))
        return -1;
    const stCall& call = g_calls[static_cast<size_t>(i)];
    *pszKind = call.strKind.c_str();
    *pszName = call.strName.c_str();
    *pnLevel = call.nLevel;
    *pszText = call.strText.c_str();
    return 0;
}

RECORDLOG_EXPORT void RecordLog_Clear()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
}
