#ifndef QTAPP_H
#define QTAPP_H

/* The one piece of C++ a C host needs: the library runs its requests on a
 * Qt application object, which must exist before the first call. */
#ifdef __cplusplus
extern "C" {
#endif

/* argc must stay alive until vesk_app_destroy. Returns null on failure. */
void* vesk_app_create(int* argc, char** argv);
void vesk_app_destroy(void* app);

#ifdef __cplusplus
}
#endif

#endif
