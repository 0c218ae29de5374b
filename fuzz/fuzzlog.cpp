// Log library for the fuzz targets: reads every text it is given to its end
// (so the sanitizers see a text that is not terminated) and keeps nothing.
#include <cstring>

#define FUZZLOG_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

volatile size_t g_nSeen = 0;

int Touch(const char* szText)
{
    if (szText)
        g_nSeen = g_nSeen + std::strlen(szText);
    return 0;
}

} // namespace

FUZZLOG_EXPORT int Initial(const char* szName)
{
    return Touch(szName);
}

FUZZLOG_EXPORT int WriteLog(const char* szName, int, const char* szText)
{
    return Touch(szName) + Touch(szText);
}

FUZZLOG_EXPORT int WriteFileLog(const char* szFirst, const char* szSecond)
{
    return Touch(szFirst) + Touch(szSecond);
}
