/* A host in plain C: sets the service address on a client of its own, lists
 * the service's servers, turns a text into pinyin initials, and releases the
 * client. Usage: vesk_c_host SERVICE_URL */
#include "qtapp.h"
#include "vesksqlwebinterface.h"

#include <stdio.h>
#include <string.h>

static void print_client_error(const char* what, CHttpInterface* client)
{
    /* The text comes without a terminating zero: clear the buffer first and
     * pass one byte less than its size. */
    char text[1024];
    int code;
    memset(text, 0, sizeof text);
    code = DBGetLastErrorEx(text, (int)sizeof text - 1, true, client);
    fprintf(stderr, "%s failed (code %d): %s\n", what, code, text);
}

int main(int argc, char** argv)
{
    static char servers[64 * 1024];
    char initials[64];
    CHttpInterface* client;
    void* app;
    int status = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s SERVICE_URL\n", argv[0]);
        return 2;
    }
    app = vesk_app_create(&argc, argv);
    if (!app)
        return 1;

    client = DBInitex(argv[1], true);
    if (!client) {
        fprintf(stderr, "the service at %s does not answer\n", argv[1]);
        vesk_app_destroy(app);
        return 1;
    }
    SetHttpTimeOut(5000, true, client);

    memset(servers, 0, sizeof servers);
    if (DBGetServerList(servers, (int)sizeof servers, true, client) == 0) {
        printf("servers: %s\n", servers);
    } else {
        print_client_error("DBGetServerList", client);
        status = 1;
    }

    /* "中国" in UTF-8. */
    memset(initials, 0, sizeof initials);
    if (DoWord2Pyjc("\xe4\xb8\xad\xe5\x9b\xbd", initials, (int)sizeof initials) == 0) {
        printf("pinyin: %s\n", initials);
    } else {
        fprintf(stderr, "DoWord2Pyjc failed\n");
        status = 1;
    }

    DoRelease(true, client);
    vesk_app_destroy(app);
    return status;
}
