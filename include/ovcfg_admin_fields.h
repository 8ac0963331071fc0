#pragma once
// The ADMIN section, one row per keyword in keyword order; columns as in the KIV_THREAD table
// (ovcfg_kiv_thread_fields.h). The report forms used here: RTXT(label, key, member, form) and
// RCUST(name).

// clang-format off
#define OV_ADMIN_FIELDS(X) \
  X(Name,          STRING,  1, 32,   CODE, NOF,        nullptr, nullptr, CT(name, name), RNONE, nullptr, "Name of the administration entry.") \
  X(Port,          LITERAL, 0, 1024, CODE, NOF,        nullptr, nullptr, CI(listen_is_port, listen_is_port), RCUST(listen), nullptr, "Ports of the administration listener on every address; prefer Listen on a private address.") \
  X(Listen,        LITERAL, 0, 1024, CODE, NOF,        nullptr, nullptr, CS(listen, listen), RNONE, nullptr, "Address:port pairs of the administration listener.") \
  X(WebStatusPath, LITERAL, 0, 256,  CODE, NOF,        nullptr, nullptr, CT(WebStatusPath, WebStatusPath), RTXT("WebStatusPath", "WebStatusPath", WebStatusPath, QS), nullptr, "Path under which the web status documents are served.") \
  X(AllowIp,       LITERAL, 0, 8960, CODE, NOF,        nullptr, nullptr, CS(AllowIp, AllowIp), RCUST(allow), nullptr, "Addresses or subnets allowed to connect; set it, and keep the port private.") \
  X(SslFlag,       YESNO,   0, -1,   FLAG, F(sslflag), nullptr, nullptr, CI(sslflag, sslflag), RCUST(ssl), nullptr, "Y makes the administration listener speak TLS.") \
  X(SslName,       STRING,  0, 32,   CODE, NOF,        nullptr, nullptr, CI(ssl_ind, ssl_ind), RNONE, nullptr, "SSL entry of the administration listener.")
// clang-format on
