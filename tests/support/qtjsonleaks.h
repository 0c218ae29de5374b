#ifndef QTJSONLEAKS_H
#define QTJSONLEAKS_H

// Qt 5.15's JSON classes leak the container of a repeated key they drop.
// VESK_IGNORE_QT_JSON_LEAKS() keeps what they leak out of LeakSanitizer's
// report for the rest of the scope; without LeakSanitizer it is nothing.

#if defined(__SANITIZE_ADDRESS__)
#  define VESK_TEST_LEAK_SANITIZER 1
#elif defined(__has_feature)
#  if __has_feature(address_sanitizer)
#    define VESK_TEST_LEAK_SANITIZER 1
#  endif
#endif

#ifdef VESK_TEST_LEAK_SANITIZER
#  include <sanitizer/lsan_interface.h>
#  define VESK_IGNORE_QT_JSON_LEAKS() __lsan::ScopedDisabler qtJsonLeaksAreQts
#else
#  define VESK_IGNORE_QT_JSON_LEAKS() static_cast<void>(0)
#endif

#endif
