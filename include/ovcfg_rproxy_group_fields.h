#pragma once
// The REVERSE_PROXY_GROUP section, one row per keyword in keyword order; columns as in the
// KIV_THREAD table (ovcfg_kiv_thread_fields.h). Copy CX: the copy a group shares with
// REVERSE_PROXY (paths and rewrites). The report forms as in adm_config_xreport.h.
// clang-format off
#define OV_REVERSE_PROXY_GROUP_FIELDS(X) \
  X(Name,                         STRING,  1, 32,   CODE, NOF,                                nullptr, nullptr, CX, RNONE, nullptr, "Name that ReverseProxyGroupName of its back ends refers to.") \
  X(VhostName,                    STRING,  0, 1024, CODE, NOF,                                nullptr, nullptr, CX, RCUST(vhosts), nullptr, "Virtual host whose requests the group serves.") \
  X(PathPrefix,                   LITERAL, 1, 256,  CODE, NOF,                                nullptr, nullptr, CX, RTEXT(path_prefix, "PathPrefix", "pathprefix", CR_BOTH | CR_Q | CR_SET), nullptr, "Request path prefix sent to the group's back ends.") \
  X(ServerPathPrefix,             LITERAL, 1, 256,  CODE, NOF,                                nullptr, nullptr, CX, RTEXT(server_path_prefix, "ServerPathPrefix", "serverpathprefix", CR_BOTH | CR_Q | CR_SET), nullptr, "Prefix that replaces PathPrefix in the back end's request.") \
  X(RegExp,                       LITERAL, 0, 1024, CODE, NOF,                                nullptr, nullptr, CX, RTEXT(regexp, "RegExp", "regexp", CR_BOTH | CR_Q | CR_SET), nullptr, "Pattern the request path must also match; a leading ! negates it.") \
  X(SetHostHeader,                LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RTEXT(set_host_header, "SetHostHeader", "sethostheader", CR_BOTH | CR_Q | CR_SET), nullptr, "Host header sent to the back ends.") \
  X(RewriteRedirect,              LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RCUST(rewrites), nullptr, "Back-end URL prefix and the prefix that replaces it in redirect locations; repeatable, up to 16.") \
  X(RewriteCookieDomain,          LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RNONE, nullptr, "Cookie domain the back ends set and the one that replaces it.") \
  X(RewriteCookiePath,            LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RNONE, nullptr, "Cookie path the back ends set and the one that replaces it, such as \"/app /front\".") \
  X(Options,                      LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RCUST(options), nullptr, "Group options; EnableQueuing is the one word accepted.") \
  X(RewriteHtmlMaxSize,           NUMBER,  0, -1,   CODE, NOF,                                nullptr, nullptr, CX, RNONE, nullptr, "Largest HTML body in bytes collected for URL rewriting.") \
  X(RewriteHtmlUrl,               LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RNONE, nullptr, "URL prefix in HTML bodies and the prefix that replaces it; repeatable, up to 32.") \
  X(HtmlUrl,                      LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CX, RNONE, nullptr, "Tag name and the attributes whose URLs RewriteHtmlUrl rewrites, such as \"a href\"; repeatable, up to 64.") \
  X(SessionIdCookieKey,           LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CT(sessionid_cookie_key, sessionid_cookie_key), RCUST(sticky), nullptr, "Application session cookie used to route a client back.") \
  X(FlexibleStickySessionRouting, YESNO,   0, -1,   FLAG, F(flexible_sticky_session_routing), nullptr, nullptr, CI(flexible_sticky_session_routing, flexible_sticky_session_routing), RNONE, nullptr, "Y sends a sticky request to another member while its own is at its limit.") \
  X(OVRoutingCookieKey,           LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CT(ov_routing_cookie_key, ov_routing_cookie_key), RNONE, nullptr, "Cookie that keeps a client on the back end that served it (sticky sessions).") \
  X(LBBackup,                     LITERAL, 0, 32,   CODE, NOF,                                nullptr, nullptr, CT(lb_backup, lb_backup), RCUST(backup), nullptr, "REVERSE_PROXY entry that serves the group while none of its members can.") \
  X(FailbackCheckTime,            NUMBER,  0, -1,   CODE, NOF,                                nullptr, nullptr, CI(failback_check_time, failback_check_time), RNONE, "60", "Seconds on the backup before the group tries its members again; 0 does not.") \
  X(AccessName,                   STRING,  0, 32,   CODE, NOF,                                nullptr, nullptr, CI(access_ind, access_ind), RREF(access_ind, "AccessName", "accessname", REF_ACCESS, CR_BOTH), nullptr, "ACCESS entry deciding which clients may use the group.") \
  X(AuthentName,                  STRING,  0, 32,   CODE, NOF,                                nullptr, nullptr, CI(authent_ind, authent_ind), RREF(authent_ind, "AuthentName", "authentname", REF_AUTHENT, CR_BOTH), nullptr, "AUTHENT entry whose users are asked for.") \
  X(Headers,                      LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CS(headers_ind, headers_ind), RREFS(headers_ind, "Headers", "headers", REF_HEADERS, CR_BOTH | CR_SKIPNEG), nullptr, "HEADERS entries applied to the group's requests and responses.") \
  X(SetSslSni,                    LITERAL, 0, 256,  CODE, NOF,                                nullptr, nullptr, CT(set_ssl_sni, set_ssl_sni), RCUST(sni), nullptr, "Server name sent in the TLS handshake to the back ends; none when empty.")
// clang-format on
