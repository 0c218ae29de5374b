// vesksqld: a web database service on SQLite or PostgreSQL that answers every
// request of the VeskSqlWebInterface client library. See docs/protocol.md.
#include "dbbackend.h"
#include "serviceconfig.h"
#include "vesksqldserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <pthread.h>
#include <signal.h>

#ifdef VESKSQLD_WITH_SYSTEMD
#  include <systemd/sd-daemon.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

#ifndef VESK_VERSION
// Only a build that does not define VESK_VERSION reports "0".
#  define VESK_VERSION "0"
#endif

// Nothing ties this text to ParseArgs: an option added, renamed or given another range there has
// to be changed here by hand.
const char g_szHelp[] =
    "Usage: vesksqld [--config FILE | --data DIR] [--listen ADDRESS] [--port N] [--quiet]\n"
    "       vesksqld --check-config FILE\n"
    "The reference web database service of VeskSqlWebInterface, on SQLite files or\n"
    "PostgreSQL databases.\n"
    "\n"
    "  --config FILE    services, databases and limits (JSON); without it a demo\n"
    "                   service \"demo\" runs on a sample SQLite database\n"
    "  --check-config FILE  checks the configuration and the databases it names\n"
    "                   without creating or writing anything; exit status 0 when\n"
    "                   good, 1 with the file, line and key when not\n"
    "  --data DIR       where the demo database is created (default: current\n"
    "                   directory); not with --config\n"
    "  --listen ADDRESS address to listen on (default 127.0.0.1, or the configuration's)\n"
    "  --port N         port to listen on; 0 picks a free one (default 8080, or the\n"
    "                   configuration's)\n"
    "  --quiet          no request log on standard error\n"
    "  --help           this text\n"
    "  --version        the version\n"
    "\n"
    "The first line on standard output names the address it listens on. Standard error\n"
    "has one line per request: time, method, path, HTTP status and, for a refusal, the\n"
    "code and the reason. SIGINT or SIGTERM stop it cleanly (exit status 0), SIGHUP\n"
    "reloads the configuration; a bad configuration or an address it cannot listen\n"
    "on exits with 1, wrong usage with 2.\n"
    "\n"
    "Login proves only the address: the protocol carries no secret, so any process\n"
    "at an address in a service's \"clientIps\" may log in as any of its client\n"
    "types, admin types included. Listen on loopback or a private network, list\n"
    "the client addresses, and put a TLS proxy with client authentication in\n"
    "front when the network is not trusted (see docs/protocol.md).\n"
    "\n"
    "Every configuration key is listed in docs/protocol.md (\"Configuration file\");\n"
    "running it as a system service and backing up its databases: docs/vesksqld.md.\n";

// The command line as ParseArgs read it. An empty string means the option was not given, so an
// empty value on the command line counts as none. main keeps it unchanged while serving, because
// each reload reads it again through LoadConfig.
struct stOptions
{
    QString strConfig;
    QString strCheck;
    QString strData;
    QString strListen;
    // -1 stands for "not given", since 0 is a valid choice that asks for a free port.
    int nPort = -1;
    bool bQuiet = false;
    bool bHelp = false;
    bool bVersion = false;
};

// The options that take a value, and where each value goes.
struct stValueOption
{
    const char* szName;
    QString stOptions::*pValue;
};

// An option with a text value needs only a row here and its field in stOptions; ParseArgs stores
// the value through the member pointer. "--port" is handled apart because its value is a checked
// number.
const stValueOption g_valueOptions[] = {
    {"--config", &stOptions::strConfig},
    {"--check-config", &stOptions::strCheck},
    {"--data", &stOptions::strData},
    {"--listen", &stOptions::strListen},
};

// False with the bad argument named in strError.
bool ParseArgs(int argc, char** argv, stOptions& opts, QString& strError)
{
    // Every argument is checked before main acts on any of them, so "--help" next to an unknown
    // option still ends as wrong usage with status 2.
    for (int i = 1; i < argc; ++i) {
        const char* szArg = argv[i];
        const bool bHasValue = i + 1 < argc;
        const QString strArg = QString::fromLocal8Bit(szArg);
        if (std::strcmp(szArg, "--quiet") == 0) {
            opts.bQuiet = true;
            continue;
        }
        if (std::strcmp(szArg, "--help") == 0 || std::strcmp(szArg, "-h") == 0) {
            opts.bHelp = true;
            continue;
        }
        if (std::strcmp(szArg, "--version") == 0) {
            opts.bVersion = true;
            continue;
        }
        const stValueOption* pOption = nullptr;
        for (const stValueOption& option : g_valueOptions)
            pOption = std::strcmp(szArg, option.szName) == 0 ? &option : pOption;
        const bool bPort = std::strcmp(szArg, "--port") == 0;
        if (!pOption && !bPort) {
            strError = szArg[0] == '-' ? QStringLiteral("unknown option \"%1\"").arg(strArg)
                                       : QStringLiteral("unexpected argument \"%1\"").arg(strArg);
            return false;
        }
        if (!bHasValue) {
            strError = QStringLiteral("%1 needs a value").arg(strArg);
            return false;
        }
        // The next argument is the value whatever it looks like: "--config --quiet" takes
        // "--quiet" as the file name. The increment keeps the loop from reading it again as an
        // option.
        const QString strValue = QString::fromLocal8Bit(argv[++i]);
        if (pOption) {
            opts.*(pOption->pValue) = strValue;
            continue;
        }
        bool bOk = false;
        opts.nPort = strValue.toInt(&bOk);
        // toInt gives 0 on text that is no number, and 0 is in range, so bOk has to be tested as
        // well.
        if (!bOk || opts.nPort < 0 || opts.nPort > 65535) {
            strError = QStringLiteral("--port wants a number from 0 to 65535, not \"%1\"").arg(strValue);
            return false;
        }
    }
    // Combinations are judged after the loop, so the order of the options on the command line does
    // not matter.
    if (!opts.strData.isEmpty() && !(opts.strConfig.isEmpty() && opts.strCheck.isEmpty())) {
        strError = QStringLiteral("--data is for the demo service; a configuration names its own databases");
        return false;
    }
    if (!opts.strConfig.isEmpty() && !opts.strCheck.isEmpty()) {
        strError = QStringLiteral("--check-config takes the configuration itself; leave out --config");
        return false;
    }
    return true;
}

// Builds the configuration for a start, a check and a reload alike: the file's text, or the
// built-in demo text without one, is parsed, and then the command line is laid over it. A reload
// therefore keeps the address and port given on the command line, whatever the new file says.
bool LoadConfig(const stOptions& opts, stServerConfig& cfg, QString& strError)
{
    QByteArray baText = DefaultConfigText();
    // The demo's base directory is "--data" or the current directory; a configuration file
    // replaces it below with its own directory, so the result does not depend on where the service
    // was started.
    QString strBaseDir = opts.strData.isEmpty() ? QDir::currentPath() : opts.strData;
    if (!opts.strConfig.isEmpty()) {
        QFile file(opts.strConfig);
        if (!file.open(QIODevice::ReadOnly)) {
            strError = QStringLiteral("cannot read %1: %2").arg(opts.strConfig, file.errorString());
            return false;
        }
        baText = file.readAll();
        strBaseDir = QFileInfo(opts.strConfig).absolutePath();
    }
    if (!ParseConfig(baText, strBaseDir, cfg, strError)) {
        const QString strLine = ConfigErrorLine(baText, strError);
        if (!strLine.isEmpty() && !strError.startsWith(QLatin1String("line ")))
            strError = strLine + QStringLiteral(": ") + strError;
        if (!opts.strConfig.isEmpty())
            strError = QStringLiteral("%1: %2").arg(opts.strConfig, strError);
        return false;
    }
    if (!opts.strListen.isEmpty())
        cfg.strListen = opts.strListen;
    // Tests for 0 and above, so that "--port 0" also overrides a port from the file.
    if (opts.nPort >= 0)
        cfg.nPort = opts.nPort;
    return true;
}

// Tells systemd (Type=notify) how the service stands; nothing without it.
void Notify(const char* szState)
{
#ifdef VESKSQLD_WITH_SYSTEMD
    // The first argument 0 leaves the notification socket's environment variable in place;
    // unsetting it would silence the later calls for reloading and stopping.
    sd_notify(0, szState);
#else
    (void)szState;
#endif
}

// Returns the exit status 1, so that callers can report and leave in one statement.
int Fail(const QString& strText)
{
    std::fprintf(stderr, "vesksqld: %s\n", strText.toLocal8Bit().constData());
    return 1;
}

// A login open to every address on every interface is legal, but rarely meant.
void WarnOfOpenLogins(const stServerConfig& cfg)
{
    // Looks at the address after "--listen" has been applied. Only these two spellings of "every
    // interface" are recognised.
    if (cfg.strListen != QLatin1String("0.0.0.0") && cfg.strListen != QLatin1String("::"))
        return;
    for (const stService& svc : cfg.services) {
        if (svc.clientIps.contains(QStringLiteral("*")))
            std::fprintf(stderr,
                         "vesksqld: warning: listening on %s, and service \"%s\" lets any address log in "
                         "(\"clientIps\": [\"*\"]); see \"What a login proves\" in docs/protocol.md\n",
                         cfg.strListen.toUtf8().constData(), svc.strId.toUtf8().constData());
    }
}

// "line N: " of the key that names a service's database in the file.
QString DatabaseLine(const QString& strFile, const stService& svc)
{
    // Reads the file again, because LoadConfig does not hand out its text. The search text below
    // is worded like a parser error, service and key in quotes, so that ConfigErrorLine can find
    // its line. When no line is found the result is empty and the caller's message simply lacks
    // that part.
    QFile file(strFile);
    const QByteArray baText = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    const char* szKey = svc.backend == stService::Backend::Postgres ? "postgres" : "database";
    const QString strLine = ConfigErrorLine(baText, QStringLiteral("service \"%1\" \"%2\"").arg(svc.strId, QLatin1String(szKey)));
    return strLine.isEmpty() ? QString() : strLine + QStringLiteral(": ");
}

// What a start would refuse, found without creating or writing anything.
int CheckConfig(const stOptions& opts)
{
    stServerConfig cfg;
    QString strError;
    if (!LoadConfig(opts, cfg, strError))
        return Fail(strError);
    WarnOfOpenLogins(cfg);
    // Stops at the first service that fails, so a configuration with several bad databases shows
    // them one run at a time.
    for (const stService& svc : cfg.services) {
        const std::unique_ptr<CDbBackend> backend = CDbBackend::Make(svc, cfg);
        if (!backend)
            return Fail(QStringLiteral("%1: service \"%2\": this vesksqld was built without PostgreSQL")
                            .arg(opts.strConfig, svc.strId));
        if (!backend->Validate(strError))
            return Fail(QStringLiteral("%1: %2service \"%3\": %4")
                            .arg(opts.strConfig, DatabaseLine(opts.strConfig, svc), svc.strId, strError));
    }
    std::printf("vesksqld: the configuration %s is good\n", opts.strConfig.toLocal8Bit().constData());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    stOptions opts;
    QString strUsage;
    if (!ParseArgs(argc, argv, opts, strUsage)) {
        std::fprintf(stderr, "vesksqld: %s\n(see vesksqld --help)\n", strUsage.toLocal8Bit().constData());
        return 2;
    }
    if (opts.bHelp) {
        std::fputs(g_szHelp, stdout);
        return 0;
    }
    if (opts.bVersion) {
        std::printf("vesksqld %s\n", VESK_VERSION);
        return 0;
    }
    if (!opts.strCheck.isEmpty()) {
        // LoadConfig reads only strConfig, so the file to check is moved there in a copy.
        // ParseArgs has already refused "--config" and "--data" beside it.
        stOptions check = opts;
        check.strConfig = opts.strCheck;
        return CheckConfig(check);
    }
    stServerConfig cfg;
    QString strError;
    if (!LoadConfig(opts, cfg, strError))
        return Fail(strError);
    WarnOfOpenLogins(cfg);

    // Signals are taken by one waiting thread, never by a handler that would
    // interrupt a worker in the middle of a request. SIGUSR1 (a log rotation
    // habit) is taken and ignored: the log is standard error, nothing to reopen.
    sigset_t handled;
    sigemptyset(&handled);
    for (int nSignal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1})
        sigaddset(&handled, nSignal);
    // Threads inherit the mask of the thread that starts them, so this has to come before any
    // thread is started. A signal that arrives during the start stays pending until the waiter
    // calls sigwait.
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    // Without this, writing to a connection the client has closed would end the whole process; now
    // the write fails with an error instead.
    signal(SIGPIPE, SIG_IGN);

    // Listening first: a start that cannot listen leaves no database behind.
    CVeskSqlServer server(cfg, opts.bQuiet);
    // The returned port is the one printed below, not cfg.nPort, which may be 0. A negative result
    // means failure, with the reason in strError.
    const int nPort = server.Bind(strError);
    if (nPort < 0)
        return Fail(QStringLiteral("cannot listen on %1 port %2: %3").arg(cfg.strListen).arg(cfg.nPort).arg(strError));
    if (!server.PrepareDatabases(strError))
        return Fail(strError);

    const QString strHost = cfg.strListen.contains(QLatin1Char(':'))
        ? QStringLiteral("[%1]").arg(cfg.strListen) : cfg.strListen;
    // Scripts and tests read this first line to learn the address.
    std::printf("vesksqld listening on http://%s:%d/\n", strHost.toUtf8().constData(), nPort);
    // Standard output is buffered in full when it is a pipe, so without the flush a script would
    // wait for the line while the service already runs.
    std::fflush(stdout);
    Notify("READY=1");

    // SIGHUP reloads. The first SIGINT or SIGTERM stops serving after a grace
    // period for the requests in progress; a second one stops the process at once.
    std::atomic<bool> bDone(false);
    // The waiter uses server, bDone and opts by reference, so it must be joined before main
    // returns and destroys them; the signal set is copied.
    std::thread waiter([&server, &bDone, &opts, handled] {
        bool bStopping = false;
        for (;;) {
            int nSignal = 0;
            sigwait(&handled, &nSignal);
            // Checked before the signal is looked at: once serving has ended, main's own SIGTERM
            // must not be taken for a second stop request.
            if (bDone)
                return;
            if (nSignal == SIGUSR1)
                continue;
            if (nSignal == SIGHUP) {
                // Each "RELOADING=1" is followed by "READY=1", also when the new configuration is
                // refused, or systemd would go on seeing a reload in progress. A configuration
                // that does not load never reaches Reload; the reason goes to RefuseReload.
                Notify("RELOADING=1");
                stServerConfig next;
                QString strWhy;
                if (LoadConfig(opts, next, strWhy))
                    server.Reload(next);
                else
                    server.RefuseReload(strWhy);
                Notify("READY=1");
                continue;
            }
            if (!bStopping) {
                bStopping = true;
                Notify("STOPPING=1");
                // The loop goes on after Stop, so that this thread can still take a second signal
                // while requests are finishing.
                server.Stop();
                continue;
            }
            std::fputs("vesksqld: stopped at once on a second signal\n", stderr);
            // _Exit runs no destructors and no exit handlers, which could wait for the very
            // requests that are being cut off.
            std::_Exit(1);
        }
    });
    const bool bServed = server.Run();
    // Has to be set before the SIGTERM below. After a normal stop bStopping is already true, and
    // the waiter would otherwise end the process with status 1.
    bDone = true;
    // Wakes the waiter when serving ended for another reason than a signal.
    pthread_kill(waiter.native_handle(), SIGTERM);
    // Joined on the error path too: destroying a std::thread that is still joinable ends the
    // program.
    waiter.join();
    if (!bServed)
        return Fail(QStringLiteral("serving stopped on an error"));
    server.Log(QStringLiteral("vesksqld stopped"));
    return 0;
}
