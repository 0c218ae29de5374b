#include "output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

#include <algorithm>
#include <vector>

namespace {

struct stRowSet
{
    QStringList columns;
    QJsonArray rows;
};

const struct { const char* szName; OutputFormat eFormat; } g_formats[] = {
    {"json", OutputFormat::Json},
    {"jsonl", OutputFormat::Jsonl},
    {"csv", OutputFormat::Csv},
    {"table", OutputFormat::Table},
};

// The "rows" array alone decides: an empty one still makes a row set, and a missing "columns" just
// leaves the names empty.
bool ReadRowSet(const QJsonObject& obj, stRowSet& set)
{
    if (!obj.value(QLatin1String("rows")).isArray())
        return false;
    set.rows = obj.value(QLatin1String("rows")).toArray();
    for (const QJsonValue& column : obj.value(QLatin1String("columns")).toArray())
        set.columns << column.toString();
    return true;
}

// A statement's result without rows ("changes", "lastInsertId") as one row
// of its members, so that every format shows it.
bool ReadMembers(const QJsonObject& obj, stRowSet& set)
{
    QJsonArray row;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        set.columns << it.key();
        row.append(it.value());
    }
    set.rows.append(row);
    return !obj.isEmpty();
}

std::vector<stRowSet> RowSets(const QJsonObject& reply)
{
    std::vector<stRowSet> sets;
    stRowSet set;
    if (ReadRowSet(reply, set))
        sets.push_back(set);
    for (const QJsonValue& result : reply.value(QLatin1String("results")).toArray()) {
        stRowSet one;
        if (ReadRowSet(result.toObject(), one) || ReadMembers(result.toObject(), one))
            sets.push_back(one);
    }
    return sets;
}

// One value as compact JSON text.
QByteArray JsonText(const QJsonValue& value)
{
    // A QJsonDocument is built from an array or an object, so the value is wrapped in an array and
    // the brackets are cut off again: 5 becomes [5], then 5.
    const QByteArray ba = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return ba.mid(1, ba.size() - 2);
}

// One value as a cell: texts as they are, null as empty (csv) or NULL (table).
QString CellText(const QJsonValue& value, bool bTable)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        // Undefined is what a row gives for an index past its end, so a missing cell looks like a
        // null one. In CSV both look like an empty text too.
        return bTable ? QStringLiteral("NULL") : QString();
    default:
        return QString::fromUtf8(JsonText(value));
    }
}

// The name of column i, or its number when the reply named none.
QString ColumnName(const stRowSet& set, int i)
{
    // With one name "id" and three cells, the columns are called id, 2 and 3.
    return i < set.columns.size() ? set.columns[i] : QString::number(i + 1);
}

// The longest of the heading and the rows, so a row with more cells than there are names loses
// none of them.
int ColumnCount(const stRowSet& set)
{
    int n = set.columns.size();
    for (const QJsonValue& row : set.rows)
        n = std::max(n, static_cast<int>(row.toArray().size()));
    return n;
}

void AppendJsonl(const stRowSet& set, QByteArray& baOut)
{
    for (const QJsonValue& rowValue : set.rows) {
        const QJsonArray row = rowValue.toArray();
        // Keys in the order of the columns, which a QJsonObject would sort.
        QByteArray baLine = "{";
        // Runs over the row's own length: a short row gives an object without the missing keys,
        // not with nulls.
        for (int i = 0; i < row.size(); ++i) {
            if (i)
                baLine += ',';
            // The name goes through JsonText as well, which quotes and escapes it.
            baLine += JsonText(ColumnName(set, i)) + ':' + JsonText(row.at(i));
        }
        baOut += baLine + "}\n";
    }
}

// Quotes a field just when a comma, quote or line break would be misread, and doubles the quotes
// inside: a"b becomes "a""b".
QString CsvField(const QString& strText)
{
    if (!strText.contains(QLatin1Char(',')) && !strText.contains(QLatin1Char('"'))
        && !strText.contains(QLatin1Char('\n')) && !strText.contains(QLatin1Char('\r')))
        return strText;
    QString strQuoted = strText;
    strQuoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + strQuoted + QLatin1Char('"');
}

// RFC 4180: a header line, then one line per row, CRLF line ends.
void AppendCsv(const stRowSet& set, QByteArray& baOut)
{
    const int nColumns = ColumnCount(set);
    QStringList lstHeader;
    for (int i = 0; i < nColumns; ++i)
        lstHeader << CsvField(ColumnName(set, i));
    baOut += lstHeader.join(QLatin1Char(',')).toUtf8() + "\r\n";
    for (const QJsonValue& rowValue : set.rows) {
        const QJsonArray row = rowValue.toArray();
        QStringList lstFields;
        for (int i = 0; i < nColumns; ++i)
            lstFields << CsvField(CellText(row.at(i), false));
        baOut += lstFields.join(QLatin1Char(',')).toUtf8() + "\r\n";
    }
}

// Control characters would break the grid, or reach the terminal as
// commands (ESC): each is written as an escape.
QString TableText(const QString& strText)
{
    static const struct { char16_t c; const char* szEscape; } s_named[] = {
        {u'\n', "\\n"}, {u'\r', "\\r"}, {u'\t', "\\t"},
    };
    QString strOut;
    strOut.reserve(strText.size());
    for (const QChar ch : strText) {
        if (ch.category() != QChar::Other_Control) {
            strOut += ch;
            continue;
        }
        QString strEscape;
        for (const auto& named : s_named)
            if (ch.unicode() == named.c)
                strEscape = QLatin1String(named.szEscape);
        const uint nCode = ch.unicode();
        if (strEscape.isEmpty())
            strEscape = nCode < 0x80 ? QStringLiteral("\\x%1").arg(nCode, 2, 16, QLatin1Char('0'))
                                     : QStringLiteral("\\u%1").arg(nCode, 4, 16, QLatin1Char('0'));
        strOut += strEscape;
    }
    return strOut;
}

QString TableCell(const QJsonValue& value)
{
    return TableText(CellText(value, true));
}

QString Pad(const QString& strText, int nWidth, bool bRight)
{
    // The fill is counted in terminal columns: two wide characters in a width of 5 measure 4 and
    // get one blank. A text wider than nWidth gets none.
    const QString strFill(std::max(0, nWidth - DisplayWidth(strText)), QLatin1Char(' '));
    return bRight ? strFill + strText : strText + strFill;
}

void AppendTable(const stRowSet& set, QByteArray& baOut)
{
    const int nColumns = ColumnCount(set);
    std::vector<int> widths(static_cast<size_t>(nColumns), 0);
    std::vector<QStringList> cells;
    QStringList lstHeader;
    for (int i = 0; i < nColumns; ++i) {
        lstHeader << TableText(ColumnName(set, i));
        widths[i] = DisplayWidth(lstHeader.last());
    }
    for (const QJsonValue& rowValue : set.rows) {
        const QJsonArray row = rowValue.toArray();
        QStringList lst;
        for (int i = 0; i < nColumns; ++i) {
            lst << TableCell(row.at(i));
            widths[i] = std::max(widths[i], DisplayWidth(lst.last()));
        }
        cells.push_back(lst);
    }
    QString strRule = QStringLiteral("+");
    for (int nWidth : widths)
        strRule += QString(nWidth + 2, QLatin1Char('-')) + QLatin1Char('+');
    strRule += QLatin1Char('\n');

    QString strOut = strRule + QLatin1Char('|');
    for (int i = 0; i < nColumns; ++i)
        strOut += QLatin1Char(' ') + Pad(lstHeader[i], widths[i], false) + QLatin1String(" |");
    strOut += QLatin1Char('\n') + strRule;
    for (size_t r = 0; r < cells.size(); ++r) {
        const QJsonArray row = set.rows.at(static_cast<int>(r)).toArray();
        strOut += QLatin1Char('|');
        for (int i = 0; i < nColumns; ++i)
            strOut += QLatin1Char(' ') + Pad(cells[r][i], widths[i], row.at(i).isDouble()) + QLatin1String(" |");
        strOut += QLatin1Char('\n');
    }
    if (!cells.empty())
        strOut += strRule;
    strOut += set.rows.size() == 1 ? QStringLiteral("(1 row)\n") : QStringLiteral("(%1 rows)\n").arg(set.rows.size());
    baOut += strOut.toUtf8();
}

} // namespace

// The match is case-sensitive, and eFormat is left alone when no name fits.
bool ParseOutputFormat(const QString& strName, OutputFormat& eFormat)
{
    for (const auto& row : g_formats) {
        if (strName == QLatin1String(row.szName)) {
            eFormat = row.eFormat;
            return true;
        }
    }
    return false;
}

bool RenderRows(const QByteArray& baReply, OutputFormat eFormat, QByteArray& baOut)
{
    const QJsonDocument doc = QJsonDocument::fromJson(baReply);
    const std::vector<stRowSet> sets = RowSets(doc.object());
    // A text that does not parse gives an empty object and so no sets. Returning before the clear
    // leaves the caller's buffer as it was.
    if (!doc.isObject() || sets.empty())
        return false;
    baOut.clear();
    for (size_t i = 0; i < sets.size(); ++i) {
        switch (eFormat) {
        case OutputFormat::Jsonl:
            AppendJsonl(sets[i], baOut);
            break;
        case OutputFormat::Csv:
            // An empty line parts one set from the next, with none before the first.
            if (i)
                baOut += "\r\n";
            AppendCsv(sets[i], baOut);
            break;
        case OutputFormat::Table:
            if (i)
                baOut += '\n';
            AppendTable(sets[i], baOut);
            break;
        case OutputFormat::Json:
            // JSON is not rendered here; false sends the caller to its JSON output.
            return false;
        }
    }
    return true;
}

bool IsTruncated(const QByteArray& baReply)
{
    const QJsonObject reply = QJsonDocument::fromJson(baReply).object();
    // A "truncated" that is missing or not a boolean counts as false.
    bool bTruncated = reply.value(QLatin1String("truncated")).toBool(false);
    for (const QJsonValue& result : reply.value(QLatin1String("results")).toArray())
        bTruncated = bTruncated || result.toObject().value(QLatin1String("truncated")).toBool(false);
    return bTruncated;
}

int InvalidUtf8At(const QByteArray& baText)
{
    const int n = baText.size();
    int i = 0;
    while (i < n) {
        const uchar c = static_cast<uchar>(baText[i]);
        int nMore = 0;
        uint nMin = 0;
        uint nCode = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            nMore = 1, nMin = 0x80, nCode = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nMore = 2, nMin = 0x800, nCode = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nMore = 3, nMin = 0x10000, nCode = c & 0x07u;
        } else {
            return i;
        }
        if (i + nMore >= n)
            return i;
        for (int k = 1; k <= nMore; ++k) {
            const uchar cNext = static_cast<uchar>(baText[i + k]);
            if ((cNext & 0xC0) != 0x80)
                return i;
            nCode = (nCode << 6) | (cNext & 0x3Fu);
        }
        // Overlong forms, UTF-16 surrogates and code points beyond U+10FFFF.
        if (nCode < nMin || (nCode >= 0xD800 && nCode <= 0xDFFF) || nCode > 0x10FFFF)
            return i;
        i += nMore + 1;
    }
    return -1;
}

int DisplayWidth(const QString& strText)
{
    int nWidth = 0;
    // UCS-4 joins surrogate pairs, so a character beyond U+FFFF is tested once as a whole.
    const QVector<uint> codes = strText.toUcs4();
    for (uint c : codes) {
        const QChar::Category cat = QChar::category(c);
        if (cat == QChar::Mark_NonSpacing || cat == QChar::Mark_Enclosing || c == 0x200B)
            continue;
        // Code points in these ranges count two columns and the remaining ones count one: "a"
        // followed by U+4E2D measures 3.
        const bool bWide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F)
            || (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F)
            || (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F)
            || (c >= 0x20000 && c <= 0x3FFFD);
        nWidth += bWide ? 2 : 1;
    }
    return nWidth;
}
