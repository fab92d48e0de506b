// The three values the watchdog takes from other parts of the product: the
// administration database's address and port (odbc.ini) and the LDAP host of
// the mail relay's recipient check (main.cf).
#pragma once

namespace watchdog {

struct WatchdogSettings {
    char address[512] = {};     // "Servername", at most 511 characters
    int port = 0;               // "Port"
    char ldap_host[1024] = {};  // "ldapvela_server_host" up to its last ":"
};

// Reads the settings once: Servername, Port, then the LDAP host.
void read_watchdog_settings(WatchdogSettings& settings);

// Applies one line (or piece of a long line) of main.cf to the LDAP host
// buffer; lines that are not the recipient check's host setting are ignored.
void apply_rcpt_check_line(const char* line, char* buffer, int size);

// Zeroes the text from its end back to and including its last ":".
void cut_at_last_colon(char* text);

}  // namespace watchdog

// ---- the system's own name ----
// The recipient check's LDAP host from main.cf, into `buffer` of `size` bytes.
void get_postfix_rcpt_check_host(char* buffer, int size);
