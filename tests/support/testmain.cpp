// A host needs its Qt application object before the first call.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv)
{
#if defined(__APPLE__)
    // macOS has no MSG_NOSIGNAL: a test peer writing to a client that has
    // gone would otherwise end the whole test process.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
