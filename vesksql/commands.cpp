// The command table: the options, the commands and the job each one runs.
#include "cli.h"
#include "jobs.h"

namespace {

// Kept out of the table because the entries that take a request share it through argRequest.
const char* const g_szRequestHelp =
    "Request text for the service: inline, @FILE to read it from a file, or - (or nothing) to read "
    "standard input.";

} // namespace

const std::vector<stOptionSpec>& GlobalOptions()
{
    static const std::vector<stOptionSpec> options = {
        {"url", nullptr, "URL", "Base address of the web database service (default: $VESK_URL)."},
        {"timeout", nullptr, "MS",
         "Time-out of each service request in milliseconds (library default 10000): login, the operations "
         "and the queries. 1 to 999 are kept in milliseconds; 1000 and above are counted in whole seconds, "
         "rounded down (1500 acts as 1000); 0 means no limit (libcurl still gives up connecting after 300 s). "
         "It does not reach the address check with which every service command starts (the GET of "
         "getserverlist when the client is set up: a fixed 30 s), nor file-size and file-get (a fixed 10 s) "
         "or the FTP jobs (the library's own limits)."},
        {"buffer", nullptr, "BYTES", "Size of the first result buffer (default 1048576, at least 16)."},
        {"max-buffer", nullptr, "BYTES",
         "Largest buffer a query's retry may grow to (default 67108864); each retry sends the query again "
         "with a buffer 16 times as large, at least 1 MiB."},
        {"own-instance", nullptr, nullptr, "Use a client of its own instead of the process-wide one."},
        {"format", nullptr, "FORMAT",
         "How replies with rows are printed: json (the reply itself; the default when the output is not a "
         "terminal), jsonl (one object per row), csv (a header line, then one line per row), table (the "
         "default on a terminal). Other replies are printed as JSON."},
        {"raw", nullptr, nullptr, "Print replies exactly as received: no format, no line break added."},
        {"pretty", nullptr, nullptr, "Indent JSON replies even when the output is not a terminal."},
        {"verbose", nullptr, nullptr, "Print the library's log lines of each call on standard error."},
        {"lib", nullptr, "PATH", "The library to load (default: the one installed or built beside this program)."},
    };
    return options;
}

const std::vector<stOptionSpec>& CommandOptions()
{
    // These options exist only after a command, and only for commands that list their name in
    // Commands(). A name listed there has to be spelled as it is here, since the link between the
    // two tables is the text alone.
    static const std::vector<stOptionSpec> options = {
        {"token", nullptr, "TOKEN",
         "Token of an earlier login. Every user of the machine can read it in the process list: prefer "
         "--token-file or $VESK_TOKEN."},
        {"token-file", nullptr, "FILE", "Read the token from the first line of FILE (as login --save writes it)."},
        {"save", nullptr, "FILE", "Write the token to FILE, readable by you only, instead of printing it."},
        {"ip", nullptr, "IP", "Client IP to log in with (default 127.0.0.1)."},
        {"output", "o", "FILE", "Write the content to FILE instead of standard output."},
        {"qt", nullptr, nullptr, "Upload through the Qt network stack instead of libcurl."},
        {"user", nullptr, "USER", "FTP user (default: the user named in the URL; none: anonymous)."},
        {"password-env", nullptr, "NAME",
         "Environment variable that holds the FTP password; without it the password is asked for on the "
         "terminal. It is never taken from the command line."},
    };
    return options;
}

// Sentences the help of several commands shares, joined to their own text
// at compile time.
#define VESK_TOKEN_HELP \
    "The token comes from --token-file, $VESK_TOKEN or --token; without one the command logs in as " \
    "CLIENT_TYPE first.\n"
// The 4 in this text is EXIT_WRITTEN_NOT_SHOWN; the two have to change together. Being macros,
// these sentences expand to string literals, which the compiler joins with the literals next to
// them.
#define VESK_WRITE_HELP \
    "Never sent twice: when the service carried it out but its reply does not fit in the buffer " \
    "(--buffer), the exit status is 4.\n"

const std::vector<stCommand>& Commands()
{
    const stArgSpec argService = {"SERVICE", "Service id.", false};
    const stArgSpec argClientType = {"CLIENT_TYPE", "Client type.", false};
    const stArgSpec argRequest = {"REQUEST", g_szRequestHelp, true};
    const std::vector<const char*> tokenOptions = {"token", "token-file", "ip"};
    static const std::vector<stCommand> commands = {
        {"servers", "List the service's servers.",
         "Example:\n  vesksql --url http://127.0.0.1:8080/ servers",
         {}, {}, RunServers},
        {"info", "Show the information of one service.",
         "Example:\n  vesksql --url http://127.0.0.1:8080/ info demo",
         {argService}, {}, RunInfo},
        {"channels", "List the channels of one service.",
         "Example:\n  vesksql --url http://127.0.0.1:8080/ channels demo",
         {argService}, {}, RunChannels},
        {"dbinfo", "Show the database information of one service.",
         VESK_TOKEN_HELP "\nExample:\n  export VESK_URL=http://127.0.0.1:8080/\n  vesksql dbinfo demo --token-file ~/.vesk-token",
         {argService, {"CLIENT_TYPE", "Client type to log in with when no token is given.", true}},
         tokenOptions, RunDbInfo},
        {"login", "Log in and print the token.",
         "Prints the token, or with --save FILE writes it to FILE for the owner's eyes only.\n\n"
         "Example:\n  vesksql --url http://127.0.0.1:8080/ login demo web --save ~/.vesk-token\n"
         "  vesksql --url http://127.0.0.1:8080/ select demo web --token-file ~/.vesk-token '{\"sql\":\"SELECT 1\"}'",
         {argService, argClientType}, {"ip", "save"}, RunLogin},
        {"select", "Run a select.",
         VESK_TOKEN_HELP "A select may be sent again to fit its reply: when it does not fit in the buffer (--buffer, "
         "1 MiB by default), once more with one 16 times as large, up to --max-buffer.\n"
         "\nRequest text (vesksqld): one read-only statement, values bound to \"?\":\n"
         "  {\"sql\":\"SELECT id, name FROM customers WHERE id > ?\",\"params\":[1]}\n"
         "\nExample:\n  vesksql --format csv select demo web --token-file ~/.vesk-token \\\n"
         "    '{\"sql\":\"SELECT id, name, city FROM customers WHERE id > ?\",\"params\":[1]}'",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"update", "Run an update.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld):\n"
         "  {\"sql\":\"UPDATE customers SET city = ? WHERE id = ?\",\"params\":[\"深圳\",3]}\n"
         "\nExample:\n  vesksql update demo web --token-file ~/.vesk-token @update.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"delete", "Run a delete.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld):\n"
         "  {\"sql\":\"DELETE FROM orders WHERE id = ?\",\"params\":[2]}\n"
         "\nExample:\n  echo '{\"sql\":\"DELETE FROM orders WHERE id = ?\",\"params\":[2]}' | vesksql delete demo web",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"insert", "Run an insert.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld):\n"
         "  {\"sql\":\"INSERT INTO orders (customer_id, item, amount) VALUES (?, ?, ?)\",\"params\":[3,\"笔\",9.5]}\n"
         "\nExample:\n  vesksql insert demo web --token-file ~/.vesk-token @order.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"procedure", "Call a stored procedure.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld): a procedure of the service's configuration "
         "with named parameters:\n"
         "  {\"name\":\"add_order\",\"params\":{\"customer_id\":2,\"item\":\"扇子\",\"amount\":45}}\n"
         "\nExample:\n  vesksql procedure demo web --token-file ~/.vesk-token @add_order.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"batch", "Run a batch.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld): statements run in order, each committed "
         "on its own:\n"
         "  {\"statements\":[{\"sql\":\"INSERT INTO customers (name, city) VALUES (?, ?)\",\"params\":[\"赵敏\",\"杭州\"]},\n"
         "                 {\"sql\":\"SELECT count(*) AS n FROM customers\"}]}\n"
         "\nExample:\n  vesksql batch demo web --token-file ~/.vesk-token @batch.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"transaction", "Run a batch in one transaction.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld): as for batch; a failing statement rolls "
         "back all of them:\n"
         "  {\"statements\":[{\"sql\":\"UPDATE orders SET amount = ? WHERE id = ?\",\"params\":[99,1]},\n"
         "                 {\"sql\":\"DELETE FROM orders WHERE id = ?\",\"params\":[2]}]}\n"
         "\nExample:\n  vesksql transaction demo web --token-file ~/.vesk-token @transaction.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"file-size", "Print the size an HTTP server states for a file.",
         "The library's fixed limit of 10 s applies.\n\nExample:\n  vesksql file-size http://127.0.0.1:8000/report.pdf",
         {{"URL", "http:// or https:// address of the file.", false}}, {}, RunFileSize},
        {"file-get", "Fetch a file from an HTTP server.",
         "The content is written byte for byte. The library's fixed limit of 10 s applies.\n\n"
         "Example:\n  vesksql file-get http://127.0.0.1:8000/report.pdf -o report.pdf",
         {{"URL", "http:// or https:// address of the file.", false}}, {"output"}, RunFileGet},
        {"ftp-put", "Upload a local file to an FTP server.",
         "Example (asks for the password):\n  vesksql ftp-put report.csv ftp://anna@127.0.0.1:2121/in/report.csv",
         {{"LOCAL", "The local file.", false}, {"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"qt", "user", "password-env"}, RunFtpPut},
        {"ftp-put-data", "Upload standard input to an FTP server.",
         "Example:\n  gzip -c dump.sql | vesksql ftp-put-data ftp://anna@127.0.0.1:2121/dump.sql.gz "
         "--password-env FTP_PASSWORD",
         {{"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"qt", "user", "password-env"}, RunFtpPutData},
        {"ftp-delete", "Delete a file on an FTP server.",
         "Example:\n  vesksql ftp-delete ftp://anna@127.0.0.1:2121/in/report.csv --password-env FTP_PASSWORD",
         {{"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"user", "password-env"}, RunFtpDelete},
        {"pinyin", "Print the pinyin initials of a text.",
         "Example:\n  vesksql pinyin 数据库   (prints SJK)\n  echo 数据库 | vesksql pinyin",
         {{"TEXT", "The text, UTF-8; - (or nothing) to read standard input.", true}}, {}, RunPinyin},
    };
    return commands;
}

// Matches the exact name, upper and lower case included, and returns null for an unknown one. The
// pointer leads into the static table, so it stays valid for the rest of the run.
const stCommand* FindCommand(const QString& strName)
{
    for (const stCommand& cmd : Commands())
        if (strName == QLatin1String(cmd.szName))
            return &cmd;
    return nullptr;
}
