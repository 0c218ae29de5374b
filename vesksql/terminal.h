#ifndef TERMINAL_H
#define TERMINAL_H

// What the program needs from its terminal and its standard streams.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

bool IsTerminal(std::FILE* pStream);

// The JSON text re-indented. Only white space outside strings changes, so
// numbers, key order and escapes stay exactly as the service sent them.
QByteArray IndentJson(const QByteArray& baJson);
bool IsJsonDocument(const QByteArray& baText);

bool ReadStandardInput(QByteArray& baData);

// Asks for a secret on the controlling terminal with echo off. False when
// there is no terminal to ask on.
bool PromptSecret(const QString& strPrompt, QByteArray& baSecret);

// Overwrites a secret before its memory is given back.
void WipeSecret(QByteArray& baSecret);

// While alive, shows "vesksql: <label> … N s" on standard error once the
// work has taken more than a moment. Library calls block the thread that
// makes them, so the line is drawn by a thread of its own; it touches
// nothing but standard error.
class CProgressLine
{
public:
    explicit CProgressLine(const QString& strLabel);
    ~CProgressLine();
    CProgressLine(const CProgressLine&) = delete;
    CProgressLine& operator=(const CProgressLine&) = delete;

private:
    void Run();

    QByteArray m_baLabel;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_bDone = false;
    bool m_bShown = false;
    std::thread m_thread;
};

#endif
