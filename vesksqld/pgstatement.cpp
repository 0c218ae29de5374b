/*
 * Decides whether an SQL text may be prepared for a given kind of operation. CheckPgStatement
 * parses the text into a JSON tree, requires exactly one top-level statement of an admitted kind,
 * and then lets CTreeCheck walk everything below it for parts that are refused. For procedures,
 * parse errors also drive a loop that rewrites ":name" to "$n" and parses again. The caller gets a
 * result code, and either the checked statement or a message.
 */
#include "pgstatement.h"

#include <pg_query.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The extern declarations in the header give these two constants external linkage; without them a
// const here would be local to this file.
const char g_szPgServiceSchema[] = "vesksqld";
const char g_szPgTokenTable[] = "vesksqld_tokens";

namespace {

struct stParse
{
    QJsonObject tree;
    QString strError;
    int nCursor = 0; // 1-based character of the error, 0 when none
};

stParse Parse(const QByteArray& baSql)
{
    stParse parse;
    // The result owns the message and the tree text, so both are copied out before it is freed, on
    // the error path as well.
    PgQueryParseResult result = pg_query_parse(baSql.constData());
    if (result.error) {
        parse.strError = QString::fromUtf8(result.error->message);
        parse.nCursor = result.error->cursorpos;
    } else {
        QJsonParseError error;
        parse.tree = QJsonDocument::fromJson(QByteArray(result.parse_tree), &error).object();
        // The text has already passed the SQL parser here, so a JSON failure concerns the tree and
        // not the client's syntax; nCursor stays 0.
        if (error.error != QJsonParseError::NoError)
            parse.strError = QStringLiteral("the statement is nested too deeply");
    }
    pg_query_free_parse_result(result);
    return parse;
}

// The top-level statement kinds each operation admits; CALL only in the
// operator's own procedure statements.
const struct { StatementKind kind; const char* szNodes[5]; } g_kinds[] = {
    {StatementKind::Read, {"SelectStmt"}},
    {StatementKind::Insert, {"InsertStmt"}},
    {StatementKind::Update, {"UpdateStmt"}},
    {StatementKind::Delete, {"DeleteStmt"}},
    {StatementKind::Any, {"SelectStmt", "InsertStmt", "UpdateStmt", "DeleteStmt"}},
    {StatementKind::Procedure, {"SelectStmt", "InsertStmt", "UpdateStmt", "DeleteStmt", "CallStmt"}},
};

bool KindAdmits(StatementKind kind, const QString& strNode)
{
    for (const auto& row : g_kinds) {
        if (row.kind != kind)
            continue;
        // Rows with fewer than five names end in null pointers, which the test below skips: the
        // Read row has one name and four nulls.
        for (const char* szNode : row.szNodes) {
            if (szNode && strNode == QLatin1String(szNode))
                return true;
        }
    }
    return false;
}

// Functions that reach beyond the request: session settings, other backends,
// session-level locks, large objects, server files and programs, and those
// that run SQL given as text. Names as the parser gives them (last part).
const char* const g_szDeniedFunctions[] = {
    "set_config", "pg_terminate_backend", "pg_cancel_backend", "pg_reload_conf", "pg_rotate_logfile",
    "pg_promote", "pg_log_backend_memory_contexts", "pg_notify",
    "pg_advisory_lock", "pg_advisory_lock_shared", "pg_try_advisory_lock", "pg_try_advisory_lock_shared",
    "pg_advisory_unlock", "pg_advisory_unlock_shared", "pg_advisory_unlock_all",
    "loread", "lowrite", "pg_stat_file", "ts_stat", "ts_rewrite",
};
const char* const g_szDeniedPrefixes[] = {"lo_", "dblink", "pg_read_", "pg_ls_", "pg_file_", "pg_logdir_"};
const char g_szDeniedInfix[] = "_to_xml"; // query_to_xml, schema_to_xml, cursor_to_xmlschema, ...

// Exact names, then prefixes, then the infix. "lo_import" falls to the prefix "lo_", while
// "loread" lacks the underscore and needs its own entry. The comparison is case-sensitive, which
// fits because PostgreSQL folds unquoted names to lower case.
bool FunctionDenied(const QString& strName)
{
    for (const char* sz : g_szDeniedFunctions) {
        if (strName == QLatin1String(sz))
            return true;
    }
    for (const char* sz : g_szDeniedPrefixes) {
        if (strName.startsWith(QLatin1String(sz)))
            return true;
    }
    return strName.contains(QLatin1String(g_szDeniedInfix));
}

// MergeStmt appears in no row of g_kinds, so MERGE is refused as a top statement there and as a
// nested part through this list.
const char* const g_szWriteNodes[] = {"InsertStmt", "UpdateStmt", "DeleteStmt", "MergeStmt"};

bool IsWriteNode(const QString& strKey)
{
    for (const char* sz : g_szWriteNodes) {
        if (strKey == QLatin1String(sz))
            return true;
    }
    return false;
}

// Walks the tree below the top statement; the first refusal wins.
class CTreeCheck
{
public:
    // With bClientText false the checks on table names and functions are skipped; nested writes
    // and SELECT INTO are still refused, for procedures too.
    CTreeCheck(StatementKind kind, bool bClientText) : m_kind(kind), m_bClientText(bClientText) {}

    void Visit(const QJsonValue& value)
    {
        if (!m_strRefusal.isEmpty())
            return;
        if (value.isArray()) {
            for (const QJsonValue& item : value.toArray())
                Visit(item);
        } else if (value.isObject()) {
            VisitObject(value.toObject());
        }
    }

    const QString& Refusal() const { return m_strRefusal; }

private:
    void VisitObject(const QJsonObject& obj)
    {
        // A RangeVar, wrapped or bare (as in CREATE's "relation").
        if (m_bClientText && obj.value(QLatin1String("relname")).isString()
            && (obj.value(QLatin1String("relname")).toString() == QLatin1String(g_szPgTokenTable)
                || obj.value(QLatin1String("schemaname")).toString() == QLatin1String(g_szPgServiceSchema))) {
            m_strRefusal = QStringLiteral("the table %1 belongs to the service").arg(QLatin1String(g_szPgTokenTable));
            return;
        }
        for (auto it = obj.begin(); it != obj.end() && m_strRefusal.isEmpty(); ++it) {
            const QString strKey = it.key();
            if (IsWriteNode(strKey)) {
                m_strRefusal = KindText(m_kind) + QStringLiteral(", without data-modifying parts");
            } else if (strKey == QLatin1String("intoClause")) {
                m_strRefusal = QStringLiteral("SELECT INTO is not allowed");
            } else if (strKey == QLatin1String("lockingClause") && m_kind == StatementKind::Read) {
                // The other kinds may lock rows, so SELECT ... FOR UPDATE passes under Any but not
                // under Read.
                m_strRefusal = KindText(m_kind) + QStringLiteral(", without locking clauses");
            } else if (strKey == QLatin1String("FuncCall") && m_bClientText) {
                const QJsonArray names = it.value().toObject().value(QLatin1String("funcname")).toArray();
                // A qualified name arrives as several parts: pg_catalog.set_config gives two, and
                // the last one is tested. An empty name matches no denied entry.
                const QString strName = names.isEmpty() ? QString()
                                                        : names.last().toObject().value(QLatin1String("String"))
                                                              .toObject().value(QLatin1String("sval")).toString();
                if (FunctionDenied(strName))
                    m_strRefusal = QStringLiteral("the function %1 is not available to clients").arg(strName);
            }
            // Once a refusal is set this call returns at once and the loop condition ends the
            // walk, so the first message is kept.
            Visit(it.value());
        }
    }

    StatementKind m_kind;
    bool m_bClientText;
    QString m_strRefusal;
};

bool IsNameByte(char ch)
{
    const unsigned char uch = static_cast<unsigned char>(ch);
    return (uch >= 'a' && uch <= 'z') || (uch >= 'A' && uch <= 'Z') || (uch >= '0' && uch <= '9') || uch == '_'
        || uch >= 0x80;
}

// The byte offset of a 1-based character position in UTF-8 text.
int ByteOfCharacter(const QByteArray& ba, int nCharacter)
{
    int nSeen = 0;
    for (int i = 0; i < ba.size(); ++i) {
        // Continuation bytes (10xxxxxx) do not count as characters. In "é:x" character 2 is the
        // colon at byte 2, since "é" takes bytes 0 and 1. Position 0, meaning no cursor, never
        // matches and gives -1.
        if ((static_cast<unsigned char>(ba.at(i)) & 0xC0) != 0x80 && ++nSeen == nCharacter)
            return i;
    }
    return -1;
}

// A procedure's ":name" is no SQL: where the parser stops at a ":" that
// starts a name, the name becomes the next "$n" and the text is parsed again.
// Only the parser says where a ":" stands outside strings and comments.
bool ReplaceNamedParameter(QByteArray& baSql, int nCursor, QStringList& names)
{
    const int i = ByteOfCharacter(baSql, nCursor);
    if (i < 0 || baSql.at(i) != ':' || i + 1 >= baSql.size() || !IsNameByte(baSql.at(i + 1))
        || (baSql.at(i + 1) >= '0' && baSql.at(i + 1) <= '9'))
        return false;
    int nEnd = i + 1;
    while (nEnd < baSql.size() && IsNameByte(baSql.at(nEnd)))
        ++nEnd;
    const QString strName = QString::fromUtf8(baSql.constData() + i + 1, nEnd - i - 1);
    // A repeated name keeps its first number: "(:a, :b, :a)" becomes "($1, $2, $1)" and names
    // holds a, b.
    int nNumber = names.indexOf(strName);
    if (nNumber < 0) {
        names << strName;
        nNumber = names.size() - 1;
    }
    baSql.replace(i, nEnd - i, "$" + QByteArray::number(nNumber + 1));
    return true;
}

} // namespace

int CheckPgStatement(const QString& strSql, StatementKind kind, stPgChecked& checked, QString& strMessage)
{
    // libpq and the parser read the text only up to a zero byte: what follows it would be dropped unseen.
    if (strSql.contains(QChar(0))) {
        strMessage = QStringLiteral("only one statement is allowed per request text");
        return DB_INVALID;
    }
    const bool bNamed = kind == StatementKind::Procedure;
    checked = stPgChecked();
    checked.baSql = strSql.toUtf8();
    stParse parse = Parse(checked.baSql);
    // This ends because each replacement removes one colon and adds none. An error that is not at
    // a named parameter leaves the loop and is reported below.
    while (!parse.strError.isEmpty() && bNamed && ReplaceNamedParameter(checked.baSql, parse.nCursor, checked.names))
        parse = Parse(checked.baSql);
    if (!parse.strError.isEmpty()) {
        strMessage = parse.strError;
        return DB_FAILED;
    }
    const QJsonArray statements = parse.tree.value(QLatin1String("stmts")).toArray();
    if (statements.size() != 1) {
        strMessage = statements.isEmpty() ? QStringLiteral("the request text holds no statement")
                                          : QStringLiteral("only one statement is allowed per request text");
        return DB_INVALID;
    }
    // Each entry wraps its statement in an object with a single key, the node type, as in {"stmt":
    // {"SelectStmt": {...}}}.
    const QJsonObject top = statements.at(0).toObject().value(QLatin1String("stmt")).toObject();
    const QString strNode = top.isEmpty() ? QString() : top.begin().key();
    // An empty node name matches no row, so an empty object is turned away here before top.begin()
    // is dereferenced below.
    if (!KindAdmits(kind, strNode)) {
        strMessage = KindText(kind);
        return DB_INVALID;
    }
    // Procedures are the operator's statements; only their kind is checked.
    CTreeCheck check(kind, !bNamed);
    // Only the value under the top key is visited, so a top-level DELETE does not refuse itself,
    // while the one in "WITH d AS (DELETE ...) SELECT ..." is found.
    check.Visit(top.begin().value());
    if (!check.Refusal().isEmpty()) {
        strMessage = check.Refusal();
        return DB_INVALID;
    }
    // Writes below the top statement were refused above, so the top node alone decides; CALL and
    // SELECT leave this false.
    checked.bWrites = IsWriteNode(strNode);
    return DB_OK;
}
