#ifndef VESKSQLWEBINTERFACE_GLOBAL_H
#define VESKSQLWEBINTERFACE_GLOBAL_H

/* Everything is hidden by default; VESK_API marks what a host may call. */
#if defined(_WIN32)
#  if defined(VESK_BUILDING_LIBRARY)
#    define VESK_API __declspec(dllexport)
#  else
#    define VESK_API __declspec(dllimport)
#  endif
#else
#  define VESK_API __attribute__((visibility("default")))
#endif

#endif
