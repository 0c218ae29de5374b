/*
 * Deals with the terminal and the standard streams: it re-indents JSON text, reads standard input,
 * asks for a secret without echo and shows a progress line on standard error. A CProgressLine
 * starts its drawing thread in the constructor, and its destructor sets m_bDone under m_mutex,
 * wakes the thread, joins it and erases the line. The other functions keep no state between calls.
 */
#include "terminal.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Longer than this is "more than a moment".
const auto g_tQuiet = std::chrono::milliseconds(1000);
const auto g_tRedraw = std::chrono::milliseconds(250);

void AppendIndent(QByteArray& baOut, int nDepth)
{
    baOut += '\n';
    baOut += QByteArray(nDepth * 4, ' ');
}

bool IsJsonSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

bool IsTerminal(std::FILE* pStream)
{
    return isatty(fileno(pStream)) == 1;
}

bool IsJsonDocument(const QByteArray& baText)
{
    QJsonParseError err;
    QJsonDocument::fromJson(baText, &err);
    return err.error == QJsonParseError::NoError;
}

// Works character by character without parsing, so the text must already be valid JSON. nDepth
// counts the open brackets, with four blanks for each.
QByteArray IndentJson(const QByteArray& baJson)
{
    QByteArray baOut;
    baOut.reserve(baJson.size() * 2);
    int nDepth = 0;
    bool bInString = false;
    bool bEscaped = false;
    const int n = baJson.size();
    for (int i = 0; i < n; ++i) {
        const char c = baJson[i];
        if (bInString) {
            baOut += c;
            // The character after a backslash is taken as it is, so an escaped quote does not end
            // the string and a doubled backslash does not escape what follows.
            if (bEscaped)
                bEscaped = false;
            else if (c == '\\')
                bEscaped = true;
            else if (c == '"')
                bInString = false;
            continue;
        }
        switch (c) {
        case '"':
            bInString = true;
            baOut += c;
            break;
        case '{':
        case '[': {
            // Looks past white space for the matching bracket, so that an empty object or array
            // stays on one line. Moving i to the closing bracket keeps the depth from being
            // lowered for it.
            int j = i + 1;
            while (j < n && IsJsonSpace(baJson[j]))
                ++j;
            const char cClose = c == '{' ? '}' : ']';
            baOut += c;
            if (j < n && baJson[j] == cClose) {
                baOut += cClose;
                i = j;
            } else {
                AppendIndent(baOut, ++nDepth);
            }
            break;
        }
        case '}':
        case ']':
            // The depth drops first, so the closing bracket lines up with the line that opened it.
            AppendIndent(baOut, --nDepth);
            baOut += c;
            break;
        case ',':
            baOut += c;
            AppendIndent(baOut, nDepth);
            break;
        case ':':
            baOut += ": ";
            break;
        default:
            if (!IsJsonSpace(c))
                baOut += c;
        }
    }
    baOut += '\n';
    return baOut;
}

bool ReadStandardInput(QByteArray& baData)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return false;
    baData = in.readAll();
    // readAll() returns what it got even after a failure, so the error has to be asked for
    // separately.
    return in.error() == QFileDevice::NoError;
}

bool PromptSecret(const QString& strPrompt, QByteArray& baSecret)
{
    // The terminal is opened directly, so the prompt works while standard input is a pipe or a
    // file.
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY);
    if (fd < 0)
        return false;
    termios tOld;
    if (tcgetattr(fd, &tOld) != 0) {
        close(fd);
        return false;
    }
    // Echo off, but the closing newline still shows.
    termios tQuiet = tOld;
    tQuiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tQuiet.c_lflag |= ECHONL;

    const QByteArray baPrompt = strPrompt.toUtf8();
    const ssize_t nIgnored = write(fd, baPrompt.constData(), static_cast<size_t>(baPrompt.size()));
    // TCSAFLUSH also throws away what was typed before the echo went off.
    tcsetattr(fd, TCSAFLUSH, &tQuiet);
    baSecret.clear();
    char c = 0;
    bool bRead = false;
    while (read(fd, &c, 1) == 1) {
        bRead = true;
        if (c == '\n' || c == '\r')
            break;
        baSecret += c;
    }
    tcsetattr(fd, TCSAFLUSH, &tOld);
    (void)nIgnored;
    close(fd);
    // Enter alone counts as an empty secret; false means the input ended before a single byte
    // came.
    return bRead;
}

void WipeSecret(QByteArray& baSecret)
{
    if (!baSecret.isEmpty()) {
        // The writes go through a volatile pointer, or the compiler could drop them as having no
        // effect.
        volatile char* p = baSecret.data();
        for (int i = 0; i < baSecret.size(); ++i)
            p[i] = 0;
    }
    baSecret.clear();
}

CProgressLine::CProgressLine(const QString& strLabel) : m_baLabel(strLabel.toUtf8())
{
    // Without a terminal no thread is started, and the destructor returns at once.
    if (IsTerminal(stderr))
        m_thread = std::thread([this] { Run(); });
}

CProgressLine::~CProgressLine()
{
    if (!m_thread.joinable())
        return;
    {
        // Set under the lock, so the change cannot slip in between the thread's look at m_bDone
        // and its wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bDone = true;
    }
    m_cond.notify_all();
    m_thread.join();
    // Readable without the lock, since the thread that writes it has been joined.
    if (m_bShown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void CProgressLine::Run()
{
    const auto tStart = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    // Work that ends within g_tQuiet leaves the screen untouched.
    if (m_cond.wait_for(lock, g_tQuiet, [this] { return m_bDone; }))
        return;
    do {
        const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
        // The line is drawn over itself from its start, and the closing escape erases what a
        // longer one left behind.
        std::fprintf(stderr, "\rvesksql: %s \xe2\x80\xa6 %.1f s\033[K", m_baLabel.constData(), dSeconds);
        std::fflush(stderr);
        m_bShown = true;
    } while (!m_cond.wait_for(lock, g_tRedraw, [this] { return m_bDone; }));
}
