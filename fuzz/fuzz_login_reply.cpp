// A login's handling of an arbitrary reply body, with every interesting
// buffer size: a success leaves exactly the token and a zero byte, a failure
// leaves the buffer alone and is recorded under the code it returns.
#include "envelope.h"
#include "fuzzsupport.h"

using namespace veskfuzz;

namespace {

// The bytes a successful login leaves: the token as Latin-1 and a zero byte,
// read by the whole-document reader the library's own one must agree with.
QByteArray ExpectedToken(const QByteArray& baBody)
{
    return ReadEnvelopeQt(QString::fromUtf8(baBody).toUtf8()).strToken.toLatin1() + QByteArray(1, '\0');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    Client();
    CErrorRecord record; // the client's record, as a login writes it
    // The transport hands the body on up to its first zero byte.
    const QByteArray baReply(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    const QByteArray baBody(baReply.constData());
    for (int nBufLen : BufferSizes(static_cast<size_t>(baBody.size()))) {
        GuardedBuffer buf(nBufLen, static_cast<size_t>(baBody.size()));
        // Login itself refuses these before anything is sent.
        if (nBufLen < g_nMinBufLen)
            continue;
        const int nResult = JudgeLoginReply(baBody, buf.Data(), nBufLen, record);
        if (nResult == 0) {
            const QByteArray baToken = ExpectedToken(baBody);
            VESK_FUZZ_CHECK(baToken.size() <= nBufLen);
            VESK_FUZZ_CHECK(buf.Holds(baToken));
            VESK_FUZZ_CHECK(buf.UntouchedFrom(static_cast<size_t>(baToken.size())));
        } else {
            VESK_FUZZ_CHECK(buf.UntouchedFrom(0));
        }
        // Every failure but the bare "code" 0 is recorded under the code it returns.
        if (nResult != 0 && nResult != 1)
            VESK_FUZZ_CHECK(RecordedCode(record, static_cast<size_t>(baBody.size())) == nResult);
    }
    return 0;
}
