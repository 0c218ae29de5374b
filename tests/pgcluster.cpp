/*
 * Runs a PostgreSQL server and a haproxy balancer as child processes, each with its files in a
 * temporary folder. CPgServer passes its program calls through Run(), which finds the program and,
 * for root, switches to the server's user. Start() makes the data folder, lets Launch() bring the
 * server up on it and creates the roles through Query(); the other calls need that server running.
 * CBalancer keeps haproxy itself as a child in m_proc and asks it over HTTP until it answers. Both
 * starts go through StartOnAFreePort(), which tells a taken port from other failures by the
 * program's log.
 */
#include "pgcluster.h"

#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace vesktest {

namespace {

// Debian keeps the server's programs out of PATH, under its major version.
QString PgBinDir()
{
    // The variable wins over the search and is returned as it stands, without a look for initdb in
    // it.
    const QByteArray baEnv = qgetenv("VESK_PG_BINDIR");
    if (!baEnv.isEmpty())
        return QString::fromLocal8Bit(baEnv);
    QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList names = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, highest first: "9", "16" and "14" become 16, 14, 9, where a text order
    // would put "9" first. A name that is no whole number counts as 0 and goes last.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& strName : names) {
        const QString strBin = versions.filePath(strName + QStringLiteral("/bin"));
        // A version's folder can hold client programs only, so initdb decides whether it is a
        // server's.
        if (QFile::exists(strBin + QStringLiteral("/initdb")))
            return strBin;
    }
    // The folder of an initdb on the PATH stands for all the programs; an empty result is what
    // Unavailable() reports.
    const QString strInitdb = QStandardPaths::findExecutable(QStringLiteral("initdb"));
    return strInitdb.isEmpty() ? QString() : QFileInfo(strInitdb).absolutePath();
}

// The server refuses to run as root; root runs it as the package's own user.
const passwd* ServerUser()
{
    // Null has two meanings: not root, so no switch of user is needed, or root without a user
    // "postgres". Unavailable() tells them apart by asking getuid() as well.
    return ::getuid() == 0 ? ::getpwnam("postgres") : nullptr;
}

QString RunUser()
{
    return QStandardPaths::findExecutable(QStringLiteral("runuser"));
}

// A server's log, empty when it wrote none.
std::string FileText(const QString& strPath)
{
    // A file that cannot be opened reads as empty too, so the callers can add the text to a
    // message without a check.
    QFile file(strPath);
    file.open(QIODevice::ReadOnly);
    return file.readAll().toStdString();
}

// What the servers write when their port is taken.
const char g_szPortTaken[] = "Address already in use";

// Where a port cannot be held for the server (CReservedPort), one that was
// free a moment ago may have been taken since, by any process of the
// machine: a start, which takes a fresh port each time, is made again while
// fnPortTaken() says that was why it failed.
bool StartOnAFreePort(const std::function<bool()>& fnStart, const std::function<bool()>& fnPortTaken)
{
    // With two taken ports and then a free one, the third start returns true; a third taken port
    // ends it with false.
    const int nTries = 3;
    for (int nTry = 1;; ++nTry) {
        if (fnStart())
            return true;
        // Any other cause would fail again on a new port, so it ends the loop at once and leaves
        // the caller the message of that try.
        if (nTry == nTries || !fnPortTaken())
            return false;
    }
}

} // namespace

std::string CPgServer::Unavailable()
{
    if (PgBinDir().isEmpty())
        return "no PostgreSQL server programs (initdb, pg_ctl) found; set VESK_PG_BINDIR";
    if (::getuid() == 0 && (!ServerUser() || RunUser().isEmpty()))
        return "running as root, but there is no user \"postgres\" or no runuser to run PostgreSQL as";
    return std::string();
}

// The server's user must reach the folder: a root's TMPDIR may be closed to it.
CPgServer::CPgServer()
    : m_dir((ServerUser() ? QStringLiteral("/tmp") : QDir::tempPath()) + QStringLiteral("/vesk-pg-XXXXXX"))
{
    // The server's user must own its folder; initdb says so if it does not.
    if (const passwd* pUser = ServerUser())
        (void)!::chown(QFile::encodeName(m_dir.path()).constData(), pUser->pw_uid, pUser->pw_gid);
}

// The server has to be down before the members go, since m_dir removes the folder that holds its
// data and socket.
CPgServer::~CPgServer()
{
    Stop();
}

// args[0] is the bare program name and must be there. The call blocks until the program ends or
// nTimeoutMs has passed; true means a normal exit with code 0.
bool CPgServer::Run(const QStringList& args, int nTimeoutMs, std::string& strOutput)
{
    QProcess proc;
    // Error messages land in strOutput with the rest, which is where the callers take their
    // reasons from.
    proc.setProcessChannelMode(QProcess::MergedChannels);
    // The server's user may have no access to the folder the test was started in, but it owns this
    // one.
    proc.setWorkingDirectory(m_dir.path());
    QStringList all = args;
    // The server's own folder comes first, so that the programs match its version; one that is not
    // there is looked up on the PATH.
    all[0] = PgBinDir() + QLatin1Char('/') + args[0];
    if (!QFile::exists(all[0]))
        all[0] = QStandardPaths::findExecutable(args[0]);
    // Root runs for example "runuser -u postgres -- /path/initdb -D ...": the "--" ends runuser's
    // own options, so that -D reaches initdb.
    if (ServerUser())
        proc.start(RunUser(), QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--")} + all);
    else
        proc.start(all[0], all.mid(1));
    const bool bDone = proc.waitForFinished(nTimeoutMs);
    strOutput = proc.readAll().toStdString();
    if (!bDone) {
        proc.kill();
        // The killed child is waited for, so that proc is not destroyed while it still runs.
        proc.waitForFinished(5000);
        strOutput += "\n(timed out)";
        return false;
    }
    return proc.exitStatus() == QProcess::NormalExit && proc.exitCode() == 0;
}

bool CPgServer::Start(std::string& strWhy)
{
    const QString strData = m_dir.filePath(QStringLiteral("data"));
    const QString strPwFile = m_dir.filePath(QStringLiteral("pwfile"));
    {
        // The file closes at the end of this block, which puts the password on disk before initdb
        // reads it.
        QFile pw(strPwFile);
        if (!pw.open(QIODevice::WriteOnly) || pw.write(QByteArray::fromStdString(Password() + "\n")) < 0) {
            strWhy = "cannot write the password file";
            return false;
        }
    }
    if (const passwd* pUser = ServerUser()) {
        // Root created the file, but initdb reads it as the server's user.
        if (::chown(QFile::encodeName(strPwFile).constData(), pUser->pw_uid, pUser->pw_gid) != 0) {
            strWhy = "cannot hand the password file to the server's user";
            return false;
        }
    }
    // --no-locale keeps sorting and messages independent of the machine's settings. -N skips the
    // sync to disk, which data thrown away with the folder does not need.
    std::string strOut;
    // TCP logins need the password; the socket in the test's folder trusts its user.
    if (!Run({QStringLiteral("initdb"), QStringLiteral("-D"), strData, QStringLiteral("-U"),
              QString::fromStdString(Superuser()), QStringLiteral("--pwfile"), strPwFile,
              QStringLiteral("--auth-local=trust"), QStringLiteral("--auth-host=scram-sha-256"),
              QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-locale"), QStringLiteral("-N")},
             120000, strOut)) {
        strWhy = "initdb failed: " + strOut;
        return false;
    }
    // Only the launch is repeated, each time with a new port on the same data folder; initdb has
    // run once by then. Launch() puts the server's log into strWhy, and that is where the taken
    // port is looked for.
    if (!StartOnAFreePort(
            [&] {
                m_pPort.reset(new CReservedPort);
                m_nPort = m_pPort->Port();
                return Launch(strWhy);
            },
            [&] { return strWhy.find(g_szPortTaken) != std::string::npos; }))
        return false;
    // Both statements go to the server in one string and so in one transaction: a failure of the
    // second also undoes the first.
    const std::string strRoles = "CREATE ROLE " + TokenRole() + " LOGIN PASSWORD '" + TokenPassword() + "';"
        " CREATE ROLE " + Role() + " LOGIN PASSWORD '" + Password() + "'";
    const std::string strRolesOut = Query("postgres", strRoles);
    // psql runs with -q, so a successful CREATE ROLE prints nothing and any text at all counts as
    // a failure.
    if (!strRolesOut.empty()) {
        strWhy = "cannot create the roles: " + strRolesOut;
        return false;
    }
    return true;
}

// Needs the data folder made by initdb and a port in m_nPort. It leaves the port alone, so
// connection strings handed out earlier still fit after a Restart().
bool CPgServer::Launch(std::string& strWhy)
{
    std::string strOut;
    // pg_ctl passes this on to the server as one string. TCP is open on loopback only, and -k puts
    // the socket into m_dir, where Query() connects.
    const QString strOptions = QStringLiteral("-c listen_addresses=127.0.0.1 -p %1 -k %2 -c fsync=off"
                                              " -c max_connections=60 -c shared_buffers=16MB")
                                   .arg(m_nPort)
                                   .arg(m_dir.path());
    // -w waits until the server accepts connections, for 120 s at most; Run() allows 130 s, so
    // pg_ctl gives up first and its own message is kept.
    if (!Run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
              QStringLiteral("-o"), strOptions, QStringLiteral("-l"), m_dir.filePath(QStringLiteral("server.log")),
              QStringLiteral("-w"), QStringLiteral("-t"), QStringLiteral("120"), QStringLiteral("start")},
             130000, strOut)) {
        // pg_ctl says little more than that the start failed; the cause, such as a taken port,
        // stands in the server's log.
        strWhy = "pg_ctl start failed: " + strOut + "\n" + FileText(m_dir.filePath(QStringLiteral("server.log")));
        return false;
    }
    m_bRunning = true;
    return true;
}

bool CPgServer::Stop()
{
    if (!m_bRunning)
        return true;
    std::string strOut;
    // "fast" disconnects the clients instead of waiting for them to leave. After a failed stop the
    // flag stays true, so the next Stop(), at the latest the destructor's, tries again.
    m_bRunning = !Run({QStringLiteral("pg_ctl"), QStringLiteral("-D"), m_dir.filePath(QStringLiteral("data")),
                       QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("-w"), QStringLiteral("-t"),
                       QStringLiteral("60"), QStringLiteral("stop")},
                      70000, strOut);
    return !m_bRunning;
}

bool CPgServer::Restart(std::string& strWhy)
{
    // A data folder serves one server at a time, so nothing is launched while the old one may
    // still be up.
    if (!Stop()) {
        strWhy = "pg_ctl stop failed";
        return false;
    }
    return Launch(strWhy);
}

// The string holds no password, although a login over TCP asks for one: the caller adds Password()
// for Role() or TokenPassword() for TokenRole().
std::string CPgServer::Connection(const std::string& strDatabase, const std::string& strRole) const
{
    return "host=127.0.0.1 port=" + std::to_string(m_nPort) + " dbname=" + strDatabase + " user=" + strRole;
}

// The setup of docs/operations.md.
bool CPgServer::CreateDatabase(const std::string& strName, std::string& strWhy)
{
    // The name goes into the SQL without quotes, where PostgreSQL folds it to lower case, but to
    // psql as it is: it must be a plain lower-case identifier. CREATE DATABASE cannot run inside a
    // transaction, so it has a query to itself.
    strWhy = Query("postgres", "CREATE DATABASE " + strName + " OWNER " + TokenRole());
    // Schemas belong to one database, so the grant has to run connected to the new one.
    if (strWhy.empty())
        strWhy = Query(strName, "GRANT USAGE, CREATE ON SCHEMA public TO " + Role());
    return strWhy.empty();
}

// A failure comes back in the same string as rows would, starting with "psql failed: ". The folder
// given to -h makes psql use the socket there, which asks for no password.
std::string CPgServer::Query(const std::string& strDatabase, const std::string& strSql, const std::string& strRole)
{
    std::string strOut;
    if (!Run({QStringLiteral("psql"), QStringLiteral("-h"), m_dir.path(), QStringLiteral("-p"),
              QString::number(m_nPort), QStringLiteral("-U"), QString::fromStdString(strRole), QStringLiteral("-d"),
              QString::fromStdString(strDatabase), QStringLiteral("-qAt"), QStringLiteral("-v"),
              QStringLiteral("ON_ERROR_STOP=1"), QStringLiteral("-c"), QString::fromStdString(strSql)},
             60000, strOut))
        return "psql failed: " + strOut;
    // The rows "1|a" and "2|b" come back without the last line end, and a statement without output
    // as an empty string, which CreateDatabase() takes for success.
    while (!strOut.empty() && strOut.back() == '\n')
        strOut.pop_back();
    return strOut;
}

// ---- The balancer -----------------------------------------------------------------

QString CBalancer::Program()
{
    // The sbin folders are often missing from an ordinary user's PATH, so they are searched
    // second.
    const QString strFound = QStandardPaths::findExecutable(QStringLiteral("haproxy"));
    return strFound.isEmpty()
        ? QStandardPaths::findExecutable(QStringLiteral("haproxy"), {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")})
        : strFound;
}

bool CBalancer::Start(const std::vector<int>& ports, std::string& strWhy, const std::string& strHealthPath)
{
    const QString strHaproxy = Program();
    if (strHaproxy.isEmpty()) {
        strWhy = "haproxy not found";
        return false;
    }
    const bool bStarted = StartOnAFreePort([&] { return Launch(strHaproxy, ports, strHealthPath, strWhy); },
                                           [&] {
                                               // A haproxy that still runs is only slow to answer;
                                               // a new port is tried only once it has exited, when
                                               // m_proc can also be started again.
                                               return m_proc.state() == QProcess::NotRunning
                                                   && LogText().find(g_szPortTaken) != std::string::npos;
                                           });
    // Launch() leaves strWhy empty when haproxy ran but gave no answer, so its log has to explain.
    if (!bStarted && strWhy.empty())
        strWhy = "haproxy did not answer: " + LogText();
    return bStarted;
}

bool CBalancer::Launch(const QString& strHaproxy, const std::vector<int>& ports, const std::string& strHealthPath,
                       std::string& strWhy)
{
    // Drops the message of an earlier try, as Start() reads an empty strWhy as "no answer".
    strWhy.clear();
    m_pPort.reset(new CReservedPort);
    m_nPort = m_pPort->Port();
    // With redispatch, a request whose node refuses the connection can be retried on another node.
    std::string strConfig =
        "global\n  maxconn 200\n"
        "defaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
        "  retries 3\n  option redispatch\n"
        "frontend vesk\n  bind 127.0.0.1:" + std::to_string(m_nPort) + "\n  default_backend nodes\n"
        "backend nodes\n  balance roundrobin\n  http-response set-header X-Node %[srv_name]\n";
    if (!strHealthPath.empty())
        strConfig += "  option httpchk GET " + strHealthPath + "\n  http-check expect status 200\n";
    // Ports 8001 and 8002 become n0 and n1. One failed check takes a node out and one good check
    // brings it back, so a change shows after about 300 ms.
    for (size_t i = 0; i < ports.size(); ++i)
        strConfig += "  server n" + std::to_string(i) + " 127.0.0.1:" + std::to_string(ports[i])
            + " check inter 300ms fall 1 rise 1\n";
    QFile file(m_dir.filePath(QStringLiteral("haproxy.cfg")));
    if (!file.open(QIODevice::WriteOnly) || file.write(strConfig.data(), static_cast<qint64>(strConfig.size())) < 0) {
        strWhy = "cannot write the haproxy configuration";
        return false;
    }
    // Closing writes out what is buffered, so haproxy reads the whole configuration.
    file.close();
    m_proc.setProcessChannelMode(QProcess::MergedChannels);
    // The file is emptied for each launch, so LogText() cannot show a taken port from an earlier
    // try.
    m_proc.setStandardOutputFile(m_dir.filePath(QStringLiteral("haproxy.log")));
    // -db keeps haproxy in the foreground: m_proc is then the balancer itself, and its state and
    // process id are the ones to watch and signal.
    m_proc.start(strHaproxy, {QStringLiteral("-db"), QStringLiteral("-f"), file.fileName()});
    if (!m_proc.waitForStarted(10000)) {
        strWhy = "haproxy did not start";
        return false;
    }
    // Ready once its port answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && m_proc.state() == QProcess::Running) {
        httplib::Client client("127.0.0.1", m_nPort);
        client.set_connection_timeout(1);
        // Any HTTP reply will do, even a 503 while no node is up: this shows that haproxy listens,
        // not that a node is ready.
        if (client.Get("/getserverlist"))
            return true;
        m_proc.waitForFinished(50); // notices an exit, which state() alone would not
    }
    return false;
}

std::string CBalancer::LogText() const
{
    return FileText(m_dir.filePath(QStringLiteral("haproxy.log")));
}

void CBalancer::Stop()
{
    // Also guards the signal below: without a process the id is 0, and kill(0) would hit the
    // test's own process group.
    if (m_proc.state() == QProcess::NotRunning)
        return;
    ::kill(static_cast<pid_t>(m_proc.processId()), SIGTERM);
    if (!m_proc.waitForFinished(10000)) {
        m_proc.kill();
        m_proc.waitForFinished(5000);
    }
}

} // namespace vesktest
