#ifndef PGCLUSTER_H
#define PGCLUSTER_H

// Real components for the cluster tests, each started and stopped by the test
// on loopback ports with files in a temporary folder of its own: a PostgreSQL
// server (initdb and pg_ctl as an unprivileged user) and haproxy as a
// round-robin balancer in front of the vesksqld nodes (CVesksqld).

#include "testsupport.h"

#include <QProcess>
#include <QTemporaryDir>

#include <memory>

#include <string>
#include <vector>

namespace vesktest {

class CPgServer
{
public:
    CPgServer();
    ~CPgServer();
    CPgServer(const CPgServer&) = delete;
    CPgServer& operator=(const CPgServer&) = delete;

    // Empty when a server can be run here, else why not (the tests skip).
    static std::string Unavailable();

    // initdb, then start, with the roles an operator makes: "vesk" runs the
    // clients' statements (no superuser, no right on the tokens) and logs in
    // over TCP with Password(); "vesk_service" owns the databases and the
    // tokens and logs in with TokenPassword(). The superuser stays on the
    // local socket, for the test's own look (Query).
    bool Start(std::string& strWhy);
    bool Stop();
    // Starts a stopped server again on the same port and data.
    bool Launch(std::string& strWhy);
    bool Restart(std::string& strWhy);
    // A database of TokenRole() in which Role() may create tables.
    bool CreateDatabase(const std::string& strName, std::string& strWhy);
    // Runs one query through psql on the local socket; rows as "a|b" lines.
    // As the superuser, or as strRole.
    std::string Query(const std::string& strDatabase, const std::string& strSql,
                      const std::string& strRole = Superuser());

    int Port() const { return m_nPort; }
    static std::string Superuser() { return "vesk_admin"; }
    static std::string Role() { return "vesk"; }
    static std::string Password() { return "pg-test-secret"; }
    static std::string TokenRole() { return "vesk_service"; }
    static std::string TokenPassword() { return "pg-token-secret"; }
    // A connection string of Role(), or of strRole.
    std::string Connection(const std::string& strDatabase, const std::string& strRole = Role()) const;

private:
    bool Run(const QStringList& args, int nTimeoutMs, std::string& strOutput);

    QTemporaryDir m_dir;
    std::unique_ptr<CReservedPort> m_pPort; // held across a restart
    int m_nPort = 0;
    bool m_bRunning = false;
};

// haproxy in the foreground, round robin over the given loopback ports.
class CBalancer
{
public:
    ~CBalancer() { Stop(); }
    static bool Available() { return !Program().isEmpty(); }
    // strHealthPath: the nodes are checked with a GET of it (200: in the
    // rotation); empty: by TCP only. Each reply names its node in "X-Node"
    // ("n0", "n1", ... in the order of ports).
    bool Start(const std::vector<int>& ports, std::string& strWhy, const std::string& strHealthPath = std::string());
    void Stop();
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/"; }
    int Port() const { return m_nPort; }

private:
    static QString Program();
    bool Launch(const QString& strHaproxy, const std::vector<int>& ports, const std::string& strHealthPath,
                std::string& strWhy);
    std::string LogText() const;

    QTemporaryDir m_dir;
    QProcess m_proc;
    std::unique_ptr<CReservedPort> m_pPort;
    int m_nPort = 0;
};

} // namespace vesktest

#endif
