#ifndef RUN_H
#define RUN_H

// One run of the program and the settings its options give.

#include "cli.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QString>
#include <QStringList>

// The library refuses smaller result buffers.
const int g_nMinBuffer = 16;

// One run of the program: the chosen command, its arguments, the options
// given before or after it, and the loaded library.
class CRun
{
public:
    CRun(const stCommand& cmd, const QCommandLineParser& top, const QCommandLineParser& sub,
         const QStringList& lstArgs)
        : m_cmd(cmd), m_top(top), m_sub(sub), m_lstArgs(lstArgs)
    {
    }

    const stCommand& Command() const { return m_cmd; }
    QString Name() const { return QString::fromLatin1(m_cmd.szName); }
    const QStringList& Args() const { return m_lstArgs; }
    QString Arg(int i) const { return i < m_lstArgs.size() ? m_lstArgs[i] : QString(); }
    bool HasArg(int i) const { return i < m_lstArgs.size(); }

    // An option counts wherever it was given, before the command or after
    // it; after it wins.
    bool IsSet(const char* szName) const;
    QString Value(const char* szName) const;

    CVeskSqlApi& Api() { return m_api; }
    const stVeskFunctions& Fn() const { return m_api.Fn(); }

    // Settings read once from the options, checked by Prepare.
    bool Prepare(QString& strError);
    int Buffer() const { return m_nBuffer; }
    int MaxBuffer() const { return m_nMaxBuffer; }
    int TimeOut() const { return m_nTimeOut; }
    OutputFormat Format() const { return m_eFormat; }
    bool OwnInstance() const { return IsSet("own-instance"); }
    // --url, or the environment's VESK_URL.
    QString Url() const;

    // The bytes the user typed for an argument, before Qt decoded them:
    // Qt turns bytes that are not UTF-8 into U+FFFD.
    static void KeepRawArguments(int argc, char** argv);
    static QByteArray RawArgument(const QString& strArg);

    // The library's log of this run; reading it changes only what is
    // still to be read.
    CLibraryLog& Log() const { return m_log; }

private:
    const stCommand& m_cmd;
    const QCommandLineParser& m_top;
    const QCommandLineParser& m_sub;
    QStringList m_lstArgs;
    CVeskSqlApi m_api;
    int m_nBuffer = 0;
    int m_nMaxBuffer = 0;
    int m_nTimeOut = 0;
    OutputFormat m_eFormat = OutputFormat::Json;
    mutable CLibraryLog m_log;
};

#endif
