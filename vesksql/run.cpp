#include "run.h"
#include "jobsupport.h"
#include "terminal.h"

#include <QByteArray>
#include <QList>

#include <algorithm>
#include <cstdio>

namespace {

const int g_nDefaultBuffer = 1024 * 1024;
const int g_nDefaultMaxBuffer = 64 * 1024 * 1024;
const char* const g_szUrlVariable = "VESK_URL";

} // namespace

namespace {

bool IsGlobalOption(const QString& strName)
{
    for (const stOptionSpec& opt : GlobalOptions())
        if (strName == QLatin1String(opt.szName))
            return true;
    return false;
}

} // namespace

bool CRun::IsSet(const char* szName) const
{
    // Asking a parser about an option it does not know makes Qt warn.
    const QString strName = QString::fromLatin1(szName);
    if (IsGlobalOption(strName))
        return m_sub.isSet(strName) || m_top.isSet(strName);
    for (const char* szOwn : m_cmd.options)
        if (strName == QLatin1String(szOwn))
            return m_sub.isSet(strName) || m_top.isSet(strName);
    return false;
}

namespace {

QList<QByteArray>& RawArguments()
{
    static QList<QByteArray> s_lst;
    return s_lst;
}

} // namespace

void CRun::KeepRawArguments(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        RawArguments() << QByteArray(argv[i]);
}

QByteArray CRun::RawArgument(const QString& strArg)
{
    for (const QByteArray& baRaw : RawArguments())
        if (QString::fromLocal8Bit(baRaw) == strArg)
            return baRaw;
    return strArg.toUtf8();
}

QString CRun::Value(const char* szName) const
{
    if (!IsSet(szName))
        return QString();
    const QString strName = QString::fromLatin1(szName);
    return m_sub.isSet(strName) ? m_sub.value(strName) : m_top.value(strName);
}

QString CRun::Url() const
{
    return IsSet("url") ? Value("url") : qEnvironmentVariable(g_szUrlVariable);
}

bool CRun::Prepare(QString& strError)
{
    struct stNumber
    {
        const char* szName;
        int nDefault;
        int nMin;
        int* pValue;
    };
    const stNumber numbers[] = {
        {"buffer", g_nDefaultBuffer, g_nMinBuffer, &m_nBuffer},
        {"max-buffer", g_nDefaultMaxBuffer, g_nMinBuffer, &m_nMaxBuffer},
        {"timeout", 0, 0, &m_nTimeOut},
    };
    for (const stNumber& num : numbers) {
        *num.pValue = num.nDefault;
        if (!IsSet(num.szName))
            continue;
        bool bOk = false;
        const int nValue = Value(num.szName).toInt(&bOk);
        if (!bOk || nValue < num.nMin) {
            strError = QStringLiteral("--%1 wants a whole number of at least %2, not \"%3\"")
                           .arg(QString::fromLatin1(num.szName), QString::number(num.nMin), Value(num.szName));
            return false;
        }
        *num.pValue = nValue;
    }
    m_nMaxBuffer = std::max(m_nMaxBuffer, m_nBuffer);
    if (IsSet("timeout") && m_nTimeOut >= 1000 && m_nTimeOut % 1000 != 0)
        Say(QStringLiteral("note: the library counts a --timeout of 1000 or more in whole seconds: %1 acts as %2")
                .arg(QString::number(m_nTimeOut), QString::number(m_nTimeOut / 1000 * 1000)));

    // Options that ask for opposite things.
    const struct { const char* szOne; const char* szOther; } conflicts[] = {
        {"raw", "format"},
        {"raw", "pretty"},
    };
    for (const auto& pair : conflicts) {
        if (IsSet(pair.szOne) && IsSet(pair.szOther)) {
            strError = QStringLiteral("--%1 and --%2 do not go together")
                           .arg(QString::fromLatin1(pair.szOne), QString::fromLatin1(pair.szOther));
            return false;
        }
    }

    m_eFormat = IsTerminal(stdout) ? OutputFormat::Table : OutputFormat::Json;
    if (IsSet("format") && !ParseOutputFormat(Value("format"), m_eFormat)) {
        strError = QStringLiteral("--format wants json, jsonl, csv or table, not \"%1\"").arg(Value("format"));
        return false;
    }
    m_log.Start(IsSet("verbose"));
    return true;
}
