#pragma once
// The PLUGIN section, one row per keyword in keyword order; columns and report forms as in the
// APIGW table (ovcfg_apigw_fields.h).

// clang-format off
#define OV_PLUGIN_FIELDS(X) \
  X(Name,                        STRING,  1, 256, CODE, NOF, nullptr, nullptr, CT(name, name) PL("name=%s \n", r.name), RNONE, nullptr, "Name of the plug-in entry.") \
  X(RealPathForMOX,              STRING,  0, 256, CODE, NOF, nullptr, nullptr, CT(mox_realpath, mox_realpath) PT(mox_realpath), RTEXT(mox_realpath, "RealPathForMOX", "realpathformox", CR_BOTH), nullptr, "Module file the manager loads.") \
  X(RealPathForKIV,              STRING,  1, 256, CODE, NOF, nullptr, nullptr, CT(kiv_realpath, kiv_realpath) PT(kiv_realpath), RTEXT(kiv_realpath, "RealPathForKIV", "realpathforkiv", CR_BOTH), nullptr, "Module file the handlers load.") \
  X(ConfigPath,                  STRING,  0, 256, CODE, NOF, nullptr, nullptr, CT(config_path, config_path) PT(config_path), RTEXT(config_path, "ConfigPath", "configpath", CR_BOTH), nullptr, "Configuration file given to the module.") \
  X(Type,                        STRING,  0, 32,  CODE, NOF, nullptr, nullptr, CI(type, type) PI(type), RCUST(type), "APIGW", "Kind of plug-in: APIGW or WEBSOCKET.") \
  X(PathPrefix,                  LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CT(path_prefix, path_prefix) PT(path_prefix), RTEXT(path_prefix, "PathPrefix", "pathprefix", CR_BOTH), nullptr, "Request paths starting with this prefix go to the plug-in.") \
  X(UserKey,                     LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CT(user_key, user_key) PT(user_key), RTEXT(user_key, "UserKey", "userkey", CR_BOTH), nullptr, "Query parameter whose value names the user of a WebSocket upgrade.") \
  X(WebSocketSessionTimeout,     NUMBER,  0, -1,  CODE, NOF, nullptr, nullptr, CI(websocket_session_timeout, websocket_session_timeout) PI(websocket_session_timeout), RROW(RK_NUM, websocket_session_timeout, "WebSocketSessionTimeout", "websocketsessiontimeout", CR_BOTH), "0", "Seconds a WebSocket session may stay idle; 0 is no limit.") \
  X(WebSocketErrorServiceServer, LITERAL, 0, 256, CODE, NOF, nullptr, nullptr, CT(websocket_error_service_server, websocket_error_service_server) PL("websocket_error_service_server = %s\n", r.websocket_error_service_server), RTEXT(websocket_error_service_server, "WebSocketErrorServiceServer", "WebSocketErrorServiceServer", CR_BOTH | CR_Q), nullptr, "Server told when a WebSocket session fails, at most 31 characters.") \
  X(WebSocketErrorServiceName,   LITERAL, 0, 64,  CODE, NOF, nullptr, nullptr, CT(websocket_error_service_name, websocket_error_service_name) PL("websocket_error_service_name = %s\n", r.websocket_error_service_name), RTEXT(websocket_error_service_name, "WebSocketErrorServiceName", "WebSocketErrorServiceName", CR_BOTH | CR_Q), nullptr, "Service called when a WebSocket session fails.") \
  X(WebSocketPreServiceName,     LITERAL, 0, 64,  CODE, NOF, nullptr, nullptr, CT(websocket_pre_service_name, websocket_pre_service_name) PL("websocket_pre_service_name = %s\n", r.websocket_pre_service_name), RTEXT(websocket_pre_service_name, "WebSocketPreServiceName", "WebSocketPreServiceName", CR_BOTH | CR_Q), nullptr, "Service called before a WebSocket session starts.")
// clang-format on
