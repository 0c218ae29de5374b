/*
 * Counts answered requests and writes the totals as Prometheus text. Count puts each duration into
 * a single bucket, and Text adds the buckets up when it is asked. Both hold m_mutex, so a page
 * never shows a half-counted request.
 */
#include "metrics.h"

void CMetrics::Count(const QString& strService, const QString& strOperation, int nCode, double dSeconds)
{
    size_t nBucket = 0;
    // Bounds are inclusive: 0.05 s and 0.03 s both stop at index 4, the 0.05 bucket. Above 10 s
    // the index is 12, the extra last element.
    while (nBucket < sm_buckets.size() && dSeconds > sm_buckets[nBucket])
        ++nBucket;
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_requests[std::make_tuple(strService, strOperation, nCode)];
    ++m_buckets[nBucket];
    m_dSumSeconds += dSeconds;
    ++m_nCount;
}

QString CMetrics::Label(const QString& strValue)
{
    QString str = strValue;
    // Backslashes go first; done later, this would double those added for quotes and line feeds.
    str.replace(QLatin1Char('\\'), QLatin1String("\\\\"))
        .replace(QLatin1Char('"'), QLatin1String("\\\""))
        .replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + str + QLatin1Char('"');
}

QString CMetrics::Text() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QString str = QStringLiteral(
        "# HELP vesksqld_requests_total Requests answered, by service, operation and reply code.\n"
        "# TYPE vesksqld_requests_total counter\n");
    for (const auto& entry : m_requests) {
        str += QStringLiteral("vesksqld_requests_total{service=%1,operation=%2,code=\"%3\"} %4\n")
                   .arg(Label(std::get<0>(entry.first)), Label(std::get<1>(entry.first)))
                   .arg(std::get<2>(entry.first))
                   .arg(entry.second);
    }
    str += QStringLiteral(
        "# HELP vesksqld_request_duration_seconds From a request's first byte to its reply.\n"
        "# TYPE vesksqld_request_duration_seconds histogram\n");
    quint64 nCumulative = 0;
    for (size_t i = 0; i < m_buckets.size(); ++i) {
        // The format wants running totals: counts 3, 0, 2 are written as 3, 3, 5. "+Inf" thus
        // equals the final count.
        nCumulative += m_buckets[i];
        const QString strBound = i < sm_buckets.size() ? QString::number(sm_buckets[i]) : QStringLiteral("+Inf");
        str += QStringLiteral("vesksqld_request_duration_seconds_bucket{le=\"%1\"} %2\n").arg(strBound).arg(nCumulative);
    }
    str += QStringLiteral("vesksqld_request_duration_seconds_sum %1\n").arg(m_dSumSeconds, 0, 'g', 12);
    str += QStringLiteral("vesksqld_request_duration_seconds_count %1\n").arg(m_nCount);
    return str;
}
