// The validating JSON scanner against Qt 5.15's verdict (QJsonDocument, or
// on Qt 6 the library's Qt 5.15 reading), for arbitrary bytes: wherever the
// scanner decides, it must decide as Qt does, and it must give the same
// verdict read at once, one byte at a time and in pieces the input picks.
#include "envelopeqt5.h"
#include "jsonscan.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cstdio>
#include <cstdlib>

#include <sanitizer/lsan_interface.h>

namespace {

eJsonVerdict QtVerdict(const QByteArray& baBody)
{
    // Qt 5.15's parser leaks the container of a duplicate key it drops;
    // that is Qt's, so only Qt's reading is kept out of the leak check.
    __lsan::ScopedDisabler noLeakCheck;
    QJsonParseError error;
    const QJsonDocument doc = JsonDocumentAsQt5(baBody, &error);
    return error.error == QJsonParseError::NoError && !doc.isNull() ? eJsonVerdict::Accepted
                                                                      : eJsonVerdict::Refused;
}

// The body so far after each piece, then the whole body as final.
template <typename NextSize>
eJsonVerdict ScanInPieces(const uint8_t* pData, size_t nSize, NextSize nextSize)
{
    CJsonScanner scanner;
    for (size_t n = nextSize(0); n < nSize; n = nextSize(n)) {
        const eJsonVerdict verdict = scanner.Run(pData, n, false);
        if (verdict != eJsonVerdict::More)
            return verdict;
    }
    return scanner.Run(pData, nSize, true);
}

[[noreturn]] void Differs(const char* szWhat, eJsonVerdict a, eJsonVerdict b)
{
    std::fprintf(stderr, "%s: %d against %d (0 accepted, 1 refused, 2 unsure, 3 more)\n", szWhat,
                 static_cast<int>(a), static_cast<int>(b));
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    const QByteArray baBody = QByteArray::fromRawData(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    const eJsonVerdict atOnce = ScanJson(baBody);
    if (atOnce == eJsonVerdict::More)
        Differs("a whole body left waiting", atOnce, eJsonVerdict::More);
    if (atOnce != eJsonVerdict::Unsure) {
        const eJsonVerdict qt = QtVerdict(baBody);
        if (qt != atOnce)
            Differs("scanner against Qt", atOnce, qt);
    }
    const eJsonVerdict bytewise = ScanInPieces(pData, nSize, [](size_t n) { return n + 1; });
    if (bytewise != atOnce)
        Differs("one byte at a time against at once", bytewise, atOnce);
    size_t i = 0;
    const eJsonVerdict piecewise = ScanInPieces(pData, nSize, [&](size_t n) {
        const size_t nStep = 1 + (nSize ? pData[i % nSize] : 0) % 61 * (i % 3 ? 1 : 97);
        ++i;
        return n + nStep;
    });
    if (piecewise != atOnce)
        Differs("in pieces against at once", piecewise, atOnce);
    return 0;
}
