#pragma once
// gaund: writes the service-table source of every user application server of the local node from
// the compiled configuration.

#include <string>
#include <vector>

#include "ovlog.h"

#define GST_MSG(...) ovlog(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)
#define GST_ERRNO(...) ovlog_errno(_orvane_my_logger, OVLOG_WARN, __VA_ARGS__)

// Server types built as user application servers, and those among them that use the API header.
constexpr int GAUND_USER_TYPES = 0xef00;
constexpr int GAUND_API_TYPES = 0x1500;

// The text of one server's service-table source: incdir is the installation directory with
// "usrinc" appended, services the names in configuration order.
std::string gaund_svctab(int svrtype, const std::string &incdir, const std::vector<std::string> &services);
// True when name can be a C function name (it is declared and called as one in the table).
bool gaund_c_identifier(const char *name);
// The NODE whose nodename equals the host name's first label, case ignored; -1 when none.
int gaund_local_node(const char *hostname);

void gaund_usage();
int main_gaund(int argc, char **argv);
