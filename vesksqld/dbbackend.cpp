/*
 * Decides by its first keyword whether a statement suits an operation, and creates the backend for
 * a service. LeadingKeyword gives the keyword in upper case, the form KeywordFits compares with,
 * and KindText words the refusal for each kind. Make chooses the backend class from the service's
 * configuration.
 */
#include "dbbackend.h"

#include "serviceconfig.h"
#include "sqlitedb.h"
#ifdef VESKSQLD_WITH_POSTGRES
#include "pgdb.h"
#endif

QString LeadingKeyword(const QString& strSql)
{
    int i = 0;
    const int n = strSql.size();
    while (i < n) {
        if (strSql.at(i).isSpace()) {
            ++i;
        } else if (QStringView(strSql).mid(i, 2) == QLatin1String("--")) {
            const int nEnd = strSql.indexOf(QLatin1Char('\n'), i);
            // A comment that is not closed swallows the rest, so the keyword comes out empty.
            i = nEnd < 0 ? n : nEnd + 1;
        } else if (QStringView(strSql).mid(i, 2) == QLatin1String("/*")) {
            const int nEnd = strSql.indexOf(QLatin1String("*/"), i + 2);
            i = nEnd < 0 ? n : nEnd + 2;
        } else {
            break;
        }
    }
    int j = i;
    while (j < n && strSql.at(j).isLetter())
        ++j;
    return strSql.mid(i, j - i).toUpper();
}

// Which leading keywords each operation admits. Transaction control, DDL,
// PRAGMA, ATTACH and the like are admitted nowhere; CALL only in the
// operator's own procedure statements.
bool KeywordFits(const QString& strKeyword, StatementKind kind)
{
    // Shared by Read and Any. WITH can also lead a writing statement, so a match here does not by
    // itself prove that a statement only reads.
    static const QStringList s_read = {QStringLiteral("SELECT"), QStringLiteral("WITH"),
                                       QStringLiteral("VALUES")};
    switch (kind) {
    case StatementKind::Read:
        return s_read.contains(strKeyword);
    case StatementKind::Insert:
        return strKeyword == QLatin1String("INSERT") || strKeyword == QLatin1String("REPLACE");
    case StatementKind::Update:
        return strKeyword == QLatin1String("UPDATE");
    case StatementKind::Delete:
        return strKeyword == QLatin1String("DELETE");
    case StatementKind::Any:
        // Built from the narrower kinds, so a keyword added to one of them is admitted here and in
        // procedures too.
        return s_read.contains(strKeyword) || KeywordFits(strKeyword, StatementKind::Insert)
            || KeywordFits(strKeyword, StatementKind::Update)
            || KeywordFits(strKeyword, StatementKind::Delete);
    case StatementKind::Procedure:
        return strKeyword == QLatin1String("CALL") || KeywordFits(strKeyword, StatementKind::Any);
    }
    // Reached just by a value outside the enumeration, which admits nothing.
    return false;
}

QString KindText(StatementKind kind)
{
    switch (kind) {
    case StatementKind::Read: return QStringLiteral("Select runs only read-only SELECT, WITH or VALUES statements");
    case StatementKind::Insert: return QStringLiteral("Insert runs only INSERT or REPLACE statements");
    case StatementKind::Update: return QStringLiteral("Update runs only UPDATE statements");
    case StatementKind::Delete: return QStringLiteral("Delete runs only DELETE statements");
    case StatementKind::Any:
        return QStringLiteral("only SELECT, INSERT, UPDATE, DELETE and REPLACE statements are allowed");
    case StatementKind::Procedure:
        return QStringLiteral("procedures hold only SELECT, INSERT, UPDATE, DELETE, REPLACE and CALL statements");
    }
    return QString();
}

std::unique_ptr<CDbBackend> CDbBackend::Make(const stService& svc, const stServerConfig& cfg)
{
#ifdef VESKSQLD_WITH_POSTGRES
    if (svc.backend == stService::Backend::Postgres)
        return std::unique_ptr<CDbBackend>(new CPgBackend(svc, cfg));
#endif
    if (svc.backend == stService::Backend::Sqlite)
        return std::unique_ptr<CDbBackend>(new CSqliteBackend(svc, cfg));
    // Null when no compiled-in backend matches, as for a PostgreSQL service in a build without
    // VESKSQLD_WITH_POSTGRES; the caller has to check.
    return nullptr;
}
