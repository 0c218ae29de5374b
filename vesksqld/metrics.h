#ifndef VESKSQLD_METRICS_H
#define VESKSQLD_METRICS_H

// The counters behind GET /metrics, in the Prometheus text format: requests
// by service, operation and reply code, and how long they took.

#include <QString>

#include <array>
#include <map>
#include <mutex>
#include <tuple>

class CMetrics
{
public:
    // strService: a configured id or empty; strOperation: from a fixed list.
    void Count(const QString& strService, const QString& strOperation, int nCode, double dSeconds);
    // The counters and the histogram, each family with its HELP and TYPE lines.
    QString Text() const;

    // A label value as the format wants it quoted.
    static QString Label(const QString& strValue);

private:
    static constexpr std::array<double, 12> sm_buckets{{0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10}};

    mutable std::mutex m_mutex;
    std::map<std::tuple<QString, QString, int>, quint64> m_requests;
    std::array<quint64, sm_buckets.size() + 1> m_buckets{}; // the last one: above every bound
    double m_dSumSeconds = 0;
    quint64 m_nCount = 0;
};

#endif
