/*
 * Lets C code own a QCoreApplication through an opaque pointer.
 */
#include "qtapp.h"

#include <QCoreApplication>

#include <new>

extern "C" void* vesk_app_create(int* argc, char** argv)
{
    // Qt keeps a reference to *argc, not a copy.
    return new (std::nothrow) QCoreApplication(*argc, argv);
}

extern "C" void vesk_app_destroy(void* app)
{
    delete static_cast<QCoreApplication*>(app);
}
