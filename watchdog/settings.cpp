// Settings sources: odbc.ini through the common library's profile readers and
// the recipient check's LDAP host from the mail relay's main.cf.
#include "settings.h"

#include <cstdio>
#include <cstring>

#include "globals.h"
#include "profile.h"
#include "safe_file.h"

namespace watchdog {
namespace {

const char kRcptCheckHostKey[] = "ldapvela_server_host";
const size_t kRcptCheckHostKeyLength = sizeof(kRcptCheckHostKey) - 1;  // 20

// main.cf is read in pieces of at most 4095 characters; each piece counts as
// a line of its own.
const int kMainCfLineBuffer = 4096;

}  // namespace

void cut_at_last_colon(char* text) {
    for (size_t i = strlen(text); i > 0; --i) {
        const char c = text[i - 1];
        text[i - 1] = '\0';
        if (c == ':')
            return;
    }
}

void apply_rcpt_check_line(const char* line, char* buffer, int size) {
    // Matched from the first column only, so indented or commented lines
    // never count; a longer name with the same beginning does.
    if (strncmp(line, kRcptCheckHostKey, kRcptCheckHostKeyLength) != 0)
        return;
    const char* value = line + kRcptCheckHostKeyLength;
    while (*value == ' ' || *value == '=')
        ++value;
    // The buffer's last byte is never written, so the caller's zero keeps
    // the text terminated.
    if (*value != '\0' && size > 1)
        strncpy(buffer, value, size - 1);
    // Drops the port together with the line end.
    cut_at_last_colon(buffer);
}

void read_watchdog_settings(WatchdogSettings& settings) {
    char odbc_path[1024] = {};
    snprintf(odbc_path, 1023, "%s/config/odbc.ini", g_varo_home);
    GetPrivateProfileString("VARO", "Servername", "", settings.address, sizeof(settings.address),
                            odbc_path);
    settings.port = GetPrivateProfileInt("VARO", "Port", 0, odbc_path);
    get_postfix_rcpt_check_host(settings.ldap_host, sizeof(settings.ldap_host));
}

}  // namespace watchdog

void get_postfix_rcpt_check_host(char* buffer, int size) {
    char path[1024] = {};
    snprintf(path, 1023, "%s/postfix/etc/postfix/main.cf", g_varo_home);
    // A FIFO, a device or a folder counts as a file that cannot be opened,
    // and an endless file ends after the input limit.
    FILE* file = varo_open_input_stream(path);
    if (file == nullptr)
        return;
    char line[watchdog::kMainCfLineBuffer] = {};
    // The last matching line decides, so every line is looked at.
    while (fgets(line, sizeof(line), file) != nullptr) {
        watchdog::apply_rcpt_check_line(line, buffer, size);
    }
    fclose(file);
}
