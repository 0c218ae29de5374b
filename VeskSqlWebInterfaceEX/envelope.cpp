#include "envelope.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace {

// "code" counts only as a whole JSON number that fits an int; anything else is 0.
int EnvelopeCode(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double dCode = value.toDouble();
    if (dCode != std::trunc(dCode) || dCode < std::numeric_limits<int>::min()
        || dCode > std::numeric_limits<int>::max())
        return 0;
    return static_cast<int>(dCode);
}

} // namespace

stEnvelope ReadEnvelope(const QByteArray& baBody)
{
    stEnvelope env;
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(baBody, &parseError);
    if (parseError.error != QJsonParseError::NoError || doc.isNull()) {
        env.nParse = -101;
        return env;
    }
    if (!doc.isObject()) {
        env.nParse = -103;
        return env;
    }
    const QJsonObject obj = doc.object();
    env.bHasCode = obj.contains(QLatin1String("code"));
    env.bHasToken = obj.contains(QLatin1String("token"));
    env.nCode = EnvelopeCode(obj.value(QLatin1String("code")));
    env.strMessage = obj.value(QLatin1String("message")).toString();
    env.strToken = obj.value(QLatin1String("token")).toString();
    return env;
}
