// Copy-out of both error records with an arbitrary text and every
// interesting size: a client's record is copied only when strictly shorter
// than the buffer, the process-wide one also when exactly as long; a refusal
// touches neither the buffer nor the code.
#include "fuzzsupport.h"
#include "lasterror.h"

using namespace veskfuzz;

namespace {

struct stRecordCase
{
    int nCode;
    const char* szFallback; // non-empty: the code's message replaces the text
};

const stRecordCase g_cases[] = {
    {-1, ""}, {-3, ""}, {1001, "登录失败"}, {1002, "服务调用失败"}, {1008, "登录失败"}, {3000, "服务调用失败"},
};

const int g_nUntouchedCode = 0x5A5A5A5A;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    CHttpInterface* pClient = Client();
    const QString strText =
        QString::fromUtf8(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    const stRecordCase& rc = g_cases[nSize % (sizeof(g_cases) / sizeof(g_cases[0]))];
    const QString strFallback = QString::fromUtf8(rc.szFallback);

    pClient->SetErrorInfo(strText, rc.nCode, strFallback, 200);
    LastError::SetErrorInfo(strText, rc.nCode, strFallback, 200);
    const QByteArray baStored = pClient->GetLastError().toUtf8();
    VESK_FUZZ_CHECK(baStored == LastError::m_strerror.toUtf8());

    for (int nBufLen : BufferSizes(static_cast<size_t>(baStored.size()))) {
        {
            GuardedBuffer buf(nBufLen, static_cast<size_t>(baStored.size()));
            const int nCode = DBGetLastErrorEx(buf.Data(), nBufLen, true, pClient);
            const bool bFits = baStored.size() < nBufLen;
            VESK_FUZZ_CHECK(nCode == (bFits ? rc.nCode : 0));
            if (bFits)
                VESK_FUZZ_CHECK(buf.Holds(baStored) && buf.UntouchedFrom(static_cast<size_t>(baStored.size())));
            else
                VESK_FUZZ_CHECK(buf.UntouchedFrom(0));
        }
        {
            GuardedBuffer buf(nBufLen, static_cast<size_t>(baStored.size()));
            int nCode = g_nUntouchedCode;
            const int nResult = DBGetLastError(buf.Data(), nBufLen, &nCode);
            const bool bFits = !baStored.isEmpty() && baStored.size() <= nBufLen;
            VESK_FUZZ_CHECK(nResult == (bFits ? 0 : 1));
            if (bFits) {
                VESK_FUZZ_CHECK(nCode == rc.nCode);
                VESK_FUZZ_CHECK(buf.Holds(baStored) && buf.UntouchedFrom(static_cast<size_t>(baStored.size())));
            } else {
                VESK_FUZZ_CHECK(nCode == g_nUntouchedCode);
                VESK_FUZZ_CHECK(buf.UntouchedFrom(0));
            }
        }
    }
    return 0;
}
