// The fast envelope reader against a whole QJsonDocument, for arbitrary
// bytes: every field must agree, whether the fast reader decided the body
// itself or handed it on, and whether it read the body at once or while it
// arrived (one byte at a time, and in pieces whose sizes the input picks).
#include "envelope.h"
#include "envelopeqt5.h"
#include "fuzzsupport.h"
#include "jsonscan.h"

#include <QJsonObject>

#include <climits>
#include <cmath>
#include <cstring>

#include <sanitizer/lsan_interface.h>

namespace {

// Qt 5.15's parser leaks the container of a duplicate key it drops
// ({"a":[1],"a":2}); that is Qt's, so only what goes through Qt is exempt
// from the leak check, and the fast reader stays under it.
template <typename Read>
auto ThroughQt(Read read)
{
    __lsan::ScopedDisabler noLeakCheck;
    return read();
}

void Dump(const char* szName, const stEnvelope& env)
{
    std::fprintf(stderr, "%s: nParse=%d bHasCode=%d bHasToken=%d nCode=%d\n  message=%s\n  token=%s\n",
                 szName, env.nParse, env.bHasCode, env.bHasToken, env.nCode,
                 env.strMessage.toUtf8().toHex().constData(), env.strToken.toUtf8().toHex().constData());
}

// The Qt 6 build reads the envelope through EnvelopeDocumentAsQt5; on the
// Qt 5 build that reading is held to Qt 5's own. Keys with a zero byte or
// with characters from U+D800 up, in an object with many equal keys, are
// where it may pick another member, so bodies that could hold one are not
// compared.
void CheckQt5Reading(const QByteArray& baBody, const stEnvelope& expected)
{
#if QT_VERSION_MAJOR < 6
    for (int i = 0; i < baBody.size(); ++i) {
        const uchar c = static_cast<uchar>(baBody.at(i));
        if (c == 0 || c >= 0xEE || (c == '\\' && i + 2 < baBody.size() && baBody.at(i + 1) == 'u'
                          && baBody.at(i + 2) != '\0' && std::strchr("dDeEfF", baBody.at(i + 2))))
            return;
    }
    stEnvelope own;
    QJsonParseError error;
    const QJsonDocument doc = ThroughQt([&] { return EnvelopeDocumentAsQt5(baBody, &error); });
    if (error.error != QJsonParseError::NoError || doc.isNull()) {
        own.nParse = -101;
    } else if (!doc.isObject()) {
        own.nParse = -103;
    } else {
        const QJsonObject obj = doc.object();
        own.bHasCode = obj.contains(QLatin1String("code"));
        own.bHasToken = obj.contains(QLatin1String("token"));
        const double dCode = obj.value(QLatin1String("code")).toDouble();
        if (dCode == std::trunc(dCode) && dCode >= INT_MIN && dCode <= INT_MAX)
            own.nCode = static_cast<int>(dCode);
        own.strMessage = obj.value(QLatin1String("message")).toString();
        own.strToken = obj.value(QLatin1String("token")).toString();
    }
    if (!(own == expected)) {
        Dump("Qt", expected);
        Dump("EnvelopeDocumentAsQt5", own);
        std::abort();
    }
#else
    (void)baBody;
    (void)expected;
#endif
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    veskfuzz::Client(); // the application object a host has
    const QByteArray baBody(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    const stEnvelope expected = ThroughQt([&] { return ReadEnvelopeQt(baBody); });
    CheckQt5Reading(baBody, expected);
    stEnvelope scanned;
    const bool bDecided = ScanEnvelope(baBody, scanned);
    const stEnvelope actual =
        bDecided ? ReadEnvelope(baBody) : ThroughQt([&] { return ReadEnvelope(baBody); });
    // Pieces as a transport delivers them: the body so far, grown at the end.
    stEnvelope bytewise;
    stEnvelope piecewise;
    {
        CEnvelopeReader reader;
        for (size_t n = 0; n <= nSize; ++n)
            reader.Feed(baBody.constData(), n);
        bytewise = bDecided ? reader.Finish(baBody) : ThroughQt([&] { return reader.Finish(baBody); });
    }
    {
        CEnvelopeReader reader;
        size_t n = 0;
        for (size_t i = 0; n < nSize; ++i) {
            n += 1 + (nSize ? pData[i % nSize] : 0) % 61 * (i % 3 ? 1 : 97);
            reader.Feed(baBody.constData(), n < nSize ? n : nSize);
        }
        piecewise = bDecided ? reader.Finish(baBody) : ThroughQt([&] { return reader.Finish(baBody); });
    }
    if (!(bytewise == expected) || !(piecewise == expected)) {
        Dump("Qt", expected);
        Dump("read one byte at a time", bytewise);
        Dump("read in pieces", piecewise);
        std::abort();
    }
    if (!(actual == expected) || (bDecided && !(scanned == expected))) {
        Dump("Qt", expected);
        Dump("ReadEnvelope", actual);
        if (bDecided)
            Dump("ScanEnvelope", scanned);
        std::abort();
    }
    return 0;
}
