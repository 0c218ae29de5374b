#ifndef LIBRARYLOG_H
#define LIBRARYLOG_H

// What the library wrote to its log during this run. The log library beside
// vesksql writes into a private folder (VESKQLOG_DIR) rather than beside the
// installed program; vesksql reads the lines back after each call, shows
// them with --verbose and looks in them for the reason of a failure.

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

class CLibraryLog
{
public:
    // Must run before the library is first called: the log library reads
    // the folder when it opens its file.
    void Start(bool bVerbose);

    // The lines written since the last call; printed at once with --verbose.
    QStringList TakeNew();
    // Every line of this run, including those not yet taken.
    QStringList All();
    // Whether a log library answered at all (it creates its file at once).
    bool Exists() const;

    // The text of a line the library wrote at its error level; empty for
    // any other line.
    static QString ErrorText(const QString& strLine);

private:
    QString FilePath() const;

    std::unique_ptr<QTemporaryDir> m_pDir;
    QString m_strDir;
    bool m_bVerbose = false;
    qint64 m_nOffset = 0;
    QStringList m_lstAll;
};

#endif
