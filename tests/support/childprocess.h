#ifndef CHILDPROCESS_H
#define CHILDPROCESS_H

// A program run to its end as a child process, the way a user runs it: its
// arguments, input and added environment in; its exit status and output out.

#include <QString>
#include <QStringList>

class QProcess;

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vesktest {

struct stChildRun
{
    int nExit = -1; // -1: did not start or ran past its time; -2: crashed
    std::string strOut;
    std::string strErr;
};
std::ostream& operator<<(std::ostream& os, const stChildRun& run);

struct stChildInput
{
    std::string strStdin; // written, then the input is closed
    std::vector<std::pair<std::string, std::string>> env; // on top of the test's own
    int nTimeOutMs = 30000; // then the child is killed
    // Off: LeakSanitizer stays out of the child in an AddressSanitizer build.
    bool bLeakCheck = true;
};

stChildRun RunChild(const QString& strProgram, const QStringList& lstArgs,
                    const stChildInput& input = stChildInput());

// Ends a server a test started: SIGTERM, then SIGKILL when it has not gone
// within 5 s.
void StopChild(QProcess& process);

// UTF-8 bytes as a QString.
QString Q(const std::string& str);

bool Contains(const std::string& strText, const std::string& strPart);

} // namespace vesktest

#endif
