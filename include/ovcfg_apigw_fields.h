/*
 * Three configuration sections are described as lists of rows that produce no code until a caller
 * passes its own X, which picks the columns it wants, so one row can feed several expansions. The
 * copy column may hold several items side by side without commas, since a bare comma would shift
 * every later column. Helpers such as CT, PI and RROW need definitions only where a table is
 * expanded, and wherever the PL items are expanded a record named r must be in scope. A line
 * comment inside a table would swallow the rows after it, because the backslashes join them into
 * one line.
 */
#pragma once
// The APIGW, LOGHANDLER and IPGROUP sections, one row per keyword in keyword order; columns as
// in the KIV_THREAD table (ovcfg_kiv_thread_fields.h). Their report column is one report row
// each: RROW(kind, member, label, key, flags), RTEXT(member, label, key, flags),
// RREF(member, label, key, section, flags), RREFS(the same for a list), RCUST(name) or RNONE.

// clang-format off
#define OV_APIGW_FIELDS(X) \
  X(Name,                    STRING,  1, 32,  CODE, NOF,                      nullptr, nullptr, CT(name, name) PL("name=%s \n", r.name), RNONE, nullptr, "Name of the API gateway entry; a node has at most one.") \
  X(ScriptEngine,            STRING,  0, 16,  CODE, NOF,                      nullptr, nullptr, CT(script_engine, script_engine) PT(script_engine), RTEXT(script_engine, "ScriptEngine", "scriptengine", CR_BOTH), "Python", "Language of the gateway's handler scripts.") \
  X(MinApiServerConnections, NUMBER,  0, -1,  CODE, NOF,                      nullptr, nullptr, CI(min_api_server_connections, min_api_server_connections) PI(min_api_server_connections), RROW(RK_NUM, min_api_server_connections, "MinApiServerConnections", "minapiserverconnections", CR_BOTH), nullptr, "Connections to the API servers kept open at least, 0 or more.") \
  X(AlwaysReloadHandler,     YESNO,   0, -1,  FLAG, F(always_reload_handler), nullptr, nullptr, CI(always_reload_handler, always_reload_handler) PI(always_reload_handler), RROW(RK_FLAG, always_reload_handler, "AlwaysReloadHandler", "alwaysreloadhandler", CR_BOTH | CR_EQ1CON), nullptr, "Y loads the handler script again for every request.") \
  X(ProxySslName,            STRING,  0, 32,  CODE, NOF,                      nullptr, nullptr, CI(proxy_ssl_ind, proxy_ssl_ind) PI(proxy_ssl_ind), RREF(proxy_ssl_ind, "ProxySslName", "proxysslname", REF_PROXY_SSL, CR_BOTH), nullptr, "PROXY_SSL entry used on connections to the API servers.") \
  X(Headers,                 LITERAL, 0, 256, CODE, NOF,                      nullptr, nullptr, CS(headers_ind, headers_ind) PL("headers_ind = %d,.. \n", r.headers_ind[0]), RREFS(headers_ind, "Headers", "headers", REF_HEADERS, CR_BOTH | CR_SKIPNEG), nullptr, "HEADERS entries applied to the gateway's traffic.") \
  X(StatisticsUpdateTime,    NUMBER,  0, -1,  CODE, NOF,                      nullptr, nullptr, CI(statistics_update_time, statistics_update_time), RNONE, "0", "Seconds between updates of the gateway's statistics; 0 never updates them.")

// The check column decides whether zero passes: ConnectTimeout and ReconnectTime are NONNEG, so 0
// is accepted and means no limit, while Timeout is POSITIVE and 0 is refused. Those three rows
// name their field with F because the check works on it; the CODE rows give NOF. Defaults are
// written as text even for numbers, "3" for ConnectTimeout, and nullptr where there is none.
// Protocol is cast to unsigned because %x expects an unsigned argument.
#define OV_LOGHANDLER_FIELDS(X) \
  X(Name,           STRING,  1, 32,  CODE,     NOF,                nullptr,     nullptr, CT(name, name), RNONE, nullptr, "Name that LogHandler of a LOGGING entry refers to.") \
  X(ServerAddress,  LITERAL, 1, 256, CODE,     NOF,                nullptr,     nullptr, CS(server_sa, server_sa), RROW(RK_ADDR, server_sa, "ServerAddress", "serveraddress", CR_BOTH | CR_Q), nullptr, "Address:port of the receiver the access log records are sent to.") \
  X(ConnectTimeout, NUMBER,  0, -1,  NONNEG,   F(connect_timeout), "CFL-05051", "0 = no limit", CI(connect_timeout, connect_timeout) PI(connect_timeout), RROW(RK_NUM, connect_timeout, "ConnectTimeout", "connecttimeout", CR_BOTH), "3", "Seconds allowed to connect to the receiver; 0 is no limit.") \
  X(ReconnectTime,  NUMBER,  0, -1,  NONNEG,   F(reconnect_time),  "CFL-05078", "0 = no limit", CI(reconnect_time, reconnect_time) PI(reconnect_time), RROW(RK_NUM, reconnect_time, "ReconnectTime", "reconnecttime", CR_BOTH), "10", "Seconds before a lost connection to the receiver is made again.") \
  X(Timeout,        NUMBER,  0, -1,  POSITIVE, F(timeout),         "CFL-00118", nullptr, CI(timeout, timeout) PI(timeout), RROW(RK_NUM, timeout, "Timeout", "timeout", CR_BOTH), "60", "Seconds the receiver may take to answer.") \
  X(Protocol,       STRING,  1, 32,  CODE,     NOF,                nullptr,     nullptr, CI(protocol, protocol) PL("protocol = %x \n", (unsigned)r.protocol), RCUST(protocol), nullptr, "Protocol spoken to the receiver, such as http.") \
  X(Resource,       LITERAL, 1, 64,  CODE,     NOF,                nullptr,     nullptr, CT(resource, resource) PT(resource), RCUST(resource), nullptr, "Path on the receiver the records are sent to.")

// IP is copied with CT, as text, unlike Allow and Deny of the ACCESS table, which use CS; its
// print and report items likewise treat it as a string. Its limit of 8960 equals theirs, so a list
// that fits one fits the other, and changing one limit alone would end that. The last row carries
// no backslash, so a row added after it needs one put here first.
#define OV_IPGROUP_FIELDS(X) \
  X(Name, STRING,  1, 32,   CODE, NOF, nullptr, nullptr, CT(name, name) PL("name=%s \n", r.name), RNONE, nullptr, "Name by which the address list is referred to.") \
  X(IP,   LITERAL, 1, 8960, CODE, NOF, nullptr, nullptr, CT(ip, ip) PT(ip), RTEXT(ip, "IP", "ip", CR_BOTH), nullptr, "Addresses or subnets of the group, comma separated.")
// clang-format on
