#ifndef VESKSQLD_PGSTATEMENT_H
#define VESKSQLD_PGSTATEMENT_H

// What a client may run on PostgreSQL, judged on the tree that PostgreSQL's
// own grammar (libpg_query) makes of the text: quoting, case, comments and
// escapes are resolved the way the server resolves them. This is the first
// check only; the database's rights on the client role are the boundary.

#include "dbbackend.h"

#include <QByteArray>
#include <QStringList>

struct stPgChecked
{
    QByteArray baSql;   // the text to prepare: a procedure's ":name" turned into "$n"
    QStringList names;  // the named parameters in the order of their numbers
    bool bWrites = false; // INSERT, UPDATE or DELETE: "changes" is reported
};

// The schema of the service's own tables, which no client statement names.
extern const char g_szPgServiceSchema[];
extern const char g_szPgTokenTable[];

// DB_OK with the statement to prepare; DB_INVALID when the operation does not
// admit it; DB_FAILED with the parser's reason when it is not valid SQL.
int CheckPgStatement(const QString& strSql, StatementKind kind, stPgChecked& checked, QString& strMessage);

#endif
