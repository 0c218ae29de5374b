// Pinyin initials of arbitrary bytes against the Qt road they replace (decode
// into QString, convert, encode), byte for byte, with every interesting
// buffer size: around the result's length and around three bytes per input
// byte, where the conversion changes how it builds the result.
#include "fuzzsupport.h"
#include "word2pyjc.h"

#include <string>

using namespace veskfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    Client();
    // The host hands over a C text: it ends at the first zero byte.
    const std::string strText(reinterpret_cast<const char*>(pData), nSize);
    const char* szText = strText.c_str();
    const QString strIn = QString::fromUtf8(szText);
    const QString strSpell = CWord2Pyjc::ToChineseSpell(strIn);
    VESK_FUZZ_CHECK(strSpell.size() == strIn.size());
    const QByteArray baExpected = strSpell.toUtf8();

    std::vector<int> sizes = BufferSizes(static_cast<size_t>(baExpected.size()));
    const int nTriple = static_cast<int>(3 * std::strlen(szText));
    for (int nDelta = -1; nDelta <= 3; ++nDelta)
        sizes.push_back(nTriple + nDelta);
    for (int nBufLen : sizes) {
        GuardedBuffer buf(nBufLen, static_cast<size_t>(baExpected.size()));
        const int nResult = DoWord2Pyjc(szText, buf.Data(), nBufLen);
        const bool bFits = nBufLen > 8 && baExpected.size() < nBufLen;
        VESK_FUZZ_CHECK(nResult == (bFits ? 0 : 1));
        if (nResult == 0) {
            VESK_FUZZ_CHECK(buf.Holds(baExpected));
            VESK_FUZZ_CHECK(buf.UntouchedFrom(static_cast<size_t>(baExpected.size())));
        } else {
            VESK_FUZZ_CHECK(buf.UntouchedFrom(0));
        }
    }
    return 0;
}
