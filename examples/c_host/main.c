/* A host in plain C: sets the service address on a client of its own, lists
 * the service's servers, turns a text into pinyin initials, and releases the
 * client. Usage: vesk_c_host BASE_URL, the service's base address, the one
 * that serves "getserverlist" (vesksqld: the address it prints on start). */
#include "qtapp.h"
#include "vesksqlwebinterface.h"

#include <stdio.h>
#include <stdlib.h>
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

/* The library hands the replies of the GET queries over unread: a service
 * that refuses answers with an envelope whose "code" is not 0, which the host
 * must look for itself. This finds a top-level "code" member of a JSON
 * object and returns its value; 0 for any other reply. */
static long envelope_code(const char* reply)
{
    const char* p = reply;
    int depth = 0;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        ++p;
    if (*p != '{')
        return 0;
    for (; *p; ++p) {
        if (*p == '"') {
            const char* key = ++p;
            while (*p && *p != '"')
                p += (*p == '\\' && p[1]) ? 2 : 1;
            if (!*p)
                return 0;
            const char* after = p + 1;
            while (*after == ' ' || *after == '\t' || *after == '\r' || *after == '\n')
                ++after;
            /* A key, not a value: a colon follows. */
            if (depth == 1 && *after == ':' && p - key == 4 && strncmp(key, "code", 4) == 0)
                return strtol(after + 1, NULL, 10);
        } else if (*p == '{' || *p == '[') {
            ++depth;
        } else if (*p == '}' || *p == ']') {
            --depth;
        }
    }
    return 0;
}

int main(int argc, char** argv)
{
    static char servers[64 * 1024];
    char initials[64];
    CHttpInterface* client;
    void* app;
    int status = 0;

    if (argc != 2) {
        fprintf(stderr, "usage: %s BASE_URL\n", argv[0]);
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
        const long code = envelope_code(servers);
        printf("servers: %s\n", servers);
        if (code != 0) {
            /* For vesksqld, 1010 here means a base address with a service id in it. */
            fprintf(stderr, "DBGetServerList: the service refused (code %ld); is %s its base address?\n", code,
                    argv[1]);
            status = 1;
        }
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
