// A database operation's handling of an arbitrary reply body, with every
// interesting buffer size: a success copies the body byte for byte and
// nothing more, every other result leaves the buffer alone.
#include "fuzzsupport.h"

using namespace veskfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    Client();
    CErrorRecord record; // the client's record, as an operation writes it
    const QByteArray baReply(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    const QByteArray baBody(baReply.constData());
    const QString strUrl = QStringLiteral("http://127.0.0.1:1/svc/s1/web/Select");
    const char szData[] = "{\"sql\":\"select 1\"}";
    for (int nBufLen : BufferSizes(static_cast<size_t>(baBody.size()))) {
        GuardedBuffer buf(nBufLen, static_cast<size_t>(baBody.size()));
        if (nBufLen < g_nMinBufLen)
            continue;
        const int nResult =
            JudgeOperationReply(strUrl, szData, baBody, buf.Data(), nBufLen, record);
        if (nResult == 0) {
            VESK_FUZZ_CHECK(baBody.size() < nBufLen);
            VESK_FUZZ_CHECK(buf.Holds(baBody));
            VESK_FUZZ_CHECK(buf.UntouchedFrom(static_cast<size_t>(baBody.size())));
        } else {
            VESK_FUZZ_CHECK(buf.UntouchedFrom(0));
            VESK_FUZZ_CHECK(RecordedCode(record, static_cast<size_t>(baBody.size())) == nResult);
        }
    }
    return 0;
}
