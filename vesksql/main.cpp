// vesksql: a host for the terminal. It loads VeskSqlWebInterface at run time,
// as a host application does, and runs one of its jobs per invocation.
#include "cli.h"
#include "run.h"

#include <QCoreApplication>

#include <cstdio>

#ifndef VESK_VERSION
// Must be a quoted string literal, since QStringLiteral takes it at compile time.
#  define VESK_VERSION "0"
#endif

namespace {

// Writes UTF-8 whatever the locale is, and flushes at once so that output on stdout and stderr
// keeps its order when both go to one terminal.
void Print(std::FILE* pStream, const QString& strText)
{
    const QByteArray ba = strText.toUtf8();
    std::fwrite(ba.constData(), 1, static_cast<size_t>(ba.size()), pStream);
    std::fflush(pStream);
}

// The program's own help and version options: Qt's addHelpOption would also
// offer Qt's options (--help-all), which mean nothing to this program.
QCommandLineOption HelpOption()
{
    return QCommandLineOption({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
}

QCommandLineOption VersionOption()
{
    return QCommandLineOption({QStringLiteral("v"), QStringLiteral("version")},
                              QStringLiteral("Show the program's version."));
}

// With pOnly null every option in the table is added; otherwise only those whose long name is in
// the list. A listed name that matches no table entry adds nothing.
void AddOptions(QCommandLineParser& parser, const std::vector<stOptionSpec>& options,
                const std::vector<const char*>* pOnly = nullptr)
{
    for (const stOptionSpec& def : options) {
        if (pOnly) {
            bool bWanted = false;
            for (const char* szName : *pOnly)
                bWanted = bWanted || qstrcmp(szName, def.szName) == 0;
            if (!bWanted)
                continue;
        }
        QStringList lstNames;
        if (def.szShort)
            lstNames << QString::fromLatin1(def.szShort);
        lstNames << QString::fromLatin1(def.szName);
        QCommandLineOption option(lstNames, QString::fromUtf8(def.szHelp));
        // A value name is what makes Qt expect a value after the option; without one it is a plain
        // switch.
        if (def.szValue)
            option.setValueName(QString::fromLatin1(def.szValue));
        parser.addOption(option);
    }
}

// The part of Qt's help text from "Options:" on; the usage line above it
// names the executable's path, not the command.
QString OptionsPart(const QCommandLineParser& parser)
{
    const QString strHelp = parser.helpText();
    const int nAt = strHelp.indexOf(QLatin1String("Options:"));
    return nAt < 0 ? QString() : strHelp.mid(nAt);
}

// Optional arguments go in brackets: a required A and an optional B give "A [B]". A command
// without arguments gives an empty text.
QString ArgsSyntax(const stCommand& cmd)
{
    QStringList lst;
    for (const stArgSpec& arg : cmd.args) {
        const QString strName = QString::fromLatin1(arg.szName);
        lst << (arg.bOptional ? QStringLiteral("[%1]").arg(strName) : strName);
    }
    return lst.join(QLatin1Char(' '));
}

// The options every command takes, and the program's own; a command's own
// options are in its help.
QString ProgramOptionsPart()
{
    QCommandLineParser parser;
    AddOptions(parser, GlobalOptions());
    parser.addOption(HelpOption());
    parser.addOption(VersionOption());
    return OptionsPart(parser);
}

QString ProgramHelp()
{
    QString strHelp = QStringLiteral(
        "Usage: vesksql [options] COMMAND [ARGS] [options]\n"
        "Runs one job of the VeskSqlWebInterface library, loaded at run time.\n\nCommands:\n");
    for (const stCommand& cmd : Commands()) {
        const QString strHead = QStringLiteral("%1 %2").arg(QString::fromLatin1(cmd.szName), ArgsSyntax(cmd));
        strHelp += QStringLiteral("  %1 %2\n").arg(strHead.leftJustified(42), QString::fromUtf8(cmd.szSummary));
    }
    strHelp += QLatin1Char('\n') + ProgramOptionsPart();
    strHelp += QStringLiteral(
        "\nOptions may stand before the command or after it, a command's own options too.\n"
        "\nReplies go to standard output, ending with a line break (--raw: exactly as received); rows in\n"
        "the --format chosen. A query's reply that is not JSON, or whose \"code\" is not 0, is printed and\n"
        "counts as a failure. A query (servers, info, channels, dbinfo, login, select) may be sent again to\n"
        "fit its reply: when the library answers that the result buffer is too small, it runs once more\n"
        "with a buffer 16 times as large (at least 1 MiB), up to --max-buffer; --verbose says so. A write\n"
        "is never sent twice. Failures go to standard error with the library's code and text, the\n"
        "service's own reason and what they mean; --verbose adds the library's log.\n"
        "\nEnvironment:\n"
        "  VESK_URL      the service address when --url is not given\n"
        "  VESK_TOKEN    the token when neither --token nor --token-file is given\n"
        "  VESKQLOG_DIR  a folder to keep the library's log in (otherwise it is read and dropped)\n"
        "\nExit status:\n"
        "  0  success\n"
        "  1  the job failed: refused by the service or the server, a reply that is not JSON or carries\n"
        "     a \"code\" other than 0, a local file that cannot be read or written\n"
        "  2  wrong usage: an unknown command or option, a missing argument, conflicting options, no\n"
        "     service address (--url, VESK_URL), no token and no CLIENT_TYPE to log in with\n"
        "  3  the library cannot be loaded\n"
        "  4  a write was carried out, but its reply did not fit in the buffer (it was not sent again)\n"
        "  5  the service or server was not reached or stopped answering: the address check failed,\n"
        "     the connection was refused or broke, the host was not found, the request timed out\n"
        "\n\"vesksql COMMAND --help\" shows a command's arguments, options, request text and an example.\n"
        "The request texts and replies of the reference service vesksqld are described in\n"
        "docs/protocol.md, this program in docs/vesksql.md.\n");
    return strHelp;
}

// The parser must already hold the command's options, as the lower part of the text is taken from
// it. szDetails may be empty but not null, because its first character is read.
QString CommandHelp(const stCommand& cmd, const QCommandLineParser& sub)
{
    QString strHelp = QStringLiteral("Usage: vesksql [options] %1 %2\n%3\n")
                          .arg(QString::fromLatin1(cmd.szName), ArgsSyntax(cmd), QString::fromUtf8(cmd.szSummary));
    if (*cmd.szDetails)
        strHelp += QString::fromUtf8(cmd.szDetails) + QLatin1Char('\n');
    return strHelp + QLatin1Char('\n') + OptionsPart(sub);
}

// Returns the exit status as well as printing, so main can report and leave in one statement.
int UsageError(const QString& strText)
{
    Print(stderr, QStringLiteral("vesksql: %1\n(see vesksql --help)\n").arg(strText));
    return EXIT_USAGE;
}

// A command's own option given before the command must be one it takes.
QString MisplacedOption(const stCommand& cmd, const QCommandLineParser& top)
{
    for (const stOptionSpec& def : CommandOptions()) {
        if (!top.isSet(QString::fromLatin1(def.szName)))
            continue;
        bool bTaken = false;
        for (const char* szName : cmd.options)
            bTaken = bTaken || qstrcmp(szName, def.szName) == 0;
        if (!bTaken)
            return QString::fromLatin1(def.szName);
    }
    return QString();
}

} // namespace

int main(int argc, char** argv)
{
    CRun::KeepRawArguments(argc, argv);
    // The library needs a Qt application object before its first call.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vesksql"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    const QStringList lstArgs = QCoreApplication::arguments();

    // Every option is known before the command as after it.
    QCommandLineParser top;
    AddOptions(top, GlobalOptions());
    AddOptions(top, CommandOptions());
    const QCommandLineOption optHelp = HelpOption();
    const QCommandLineOption optVersion = VersionOption();
    top.addOption(optHelp);
    top.addOption(optVersion);
    top.addPositionalArgument(QStringLiteral("COMMAND"), QStringLiteral("The job to run."));
    // Options after the command belong to the command's own parser.
    top.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!top.parse(lstArgs))
        return UsageError(top.errorText());
    if (top.isSet(optVersion)) {
        Print(stdout, QStringLiteral("vesksql %1\n").arg(QCoreApplication::applicationVersion()));
        return EXIT_OK;
    }
    const QStringList lstRest = top.positionalArguments();
    if (lstRest.isEmpty()) {
        if (top.isSet(optHelp)) {
            Print(stdout, ProgramHelp());
            return EXIT_OK;
        }
        return UsageError(QStringLiteral("no command given"));
    }
    const stCommand* pCmd = FindCommand(lstRest.first());
    if (!pCmd)
        return UsageError(QStringLiteral("unknown command \"%1\"").arg(lstRest.first()));
    const QString strMisplaced = MisplacedOption(*pCmd, top);
    if (!strMisplaced.isEmpty())
        return UsageError(QStringLiteral("%1 takes no option --%2").arg(lstRest.first(), strMisplaced));

    QCommandLineParser sub;
    AddOptions(sub, GlobalOptions());
    AddOptions(sub, CommandOptions(), &pCmd->options);
    const QCommandLineOption optSubHelp = HelpOption();
    sub.addOption(optSubHelp);
    for (const stArgSpec& arg : pCmd->args)
        sub.addPositionalArgument(QString::fromLatin1(arg.szName), QString::fromUtf8(arg.szHelp),
                                  arg.bOptional ? QStringLiteral("[%1]").arg(QString::fromLatin1(arg.szName))
                                                : QString::fromLatin1(arg.szName));
    if (!sub.parse(QStringList{lstArgs.first()} + lstRest.mid(1)))
        return UsageError(QStringLiteral("%1: %2").arg(lstRest.first(), sub.errorText()));
    if (top.isSet(optHelp) || sub.isSet(optSubHelp)) {
        Print(stdout, CommandHelp(*pCmd, sub));
        return EXIT_OK;
    }

    const QStringList lstCmdArgs = sub.positionalArguments();
    int nRequired = 0;
    for (const stArgSpec& arg : pCmd->args)
        nRequired += arg.bOptional ? 0 : 1;
    if (lstCmdArgs.size() < nRequired || lstCmdArgs.size() > static_cast<int>(pCmd->args.size()))
        return UsageError(QStringLiteral("usage: vesksql [options] %1 %2")
                              .arg(QString::fromLatin1(pCmd->szName), ArgsSyntax(*pCmd)));

    CRun run(*pCmd, top, sub, lstCmdArgs);
    QString strError;
    if (!run.Prepare(strError))
        return UsageError(strError);
    if (!run.Api().Load(run.Value("lib"), strError)) {
        Print(stderr, QStringLiteral("vesksql: cannot load the library: %1\n").arg(strError));
        return EXIT_NO_LIBRARY;
    }
    const int nExit = pCmd->fnRun(run);
    // Lines of the last call not shown yet (--verbose).
    run.Log().TakeNew();
    return nExit;
}
