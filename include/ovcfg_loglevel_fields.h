#pragma once
// The LOGLEVEL section, one row per keyword in keyword order; columns as in the KIV_THREAD table
// (ovcfg_kiv_thread_fields.h). Copy CX: the level and the option flags are looked up by name
// when the logger's record is built. The report forms as in adm_config_xreport.h.
// clang-format off
#define OV_LOGLEVEL_FIELDS(X) \
  X(Name,             STRING, 1, 256, CODE,         NOF,                 nullptr, nullptr,                                                                CX, RNONE, nullptr, "Logger the settings apply to, such as .kiv.") \
  X(Level,            STRING, 1, 256, CODE,         NOF,                 nullptr, nullptr,                                                                CX, RCUST(level), nullptr, "Level of the messages the logger writes, such as INFO or DEBUG.") \
  X(InMemory,         YESNO,  0, -1,  FLAG,         F(inmemory),         nullptr, nullptr,                                                                CI(inmemory, inmemory), RCUST(inmemory), nullptr, "Y also keeps the latest messages in memory.") \
  X(InMemory_Count,   NUMBER, 0, -1,  OWN_POSITIVE, F(inmemory_count),   nullptr, "[CFL-05100] InMemory_Count (%d) must be greater than 0. line=%d",      CI(inmemory_count, inmemory_count), RNONE, "10000", "Messages kept in memory.") \
  X(InMemory_Index,   NUMBER, 0, -1,  CODE,         NOF,                 nullptr, nullptr,                                                                CI(inmemory_index, inmemory_index), RNONE, nullptr, "Refused; set by the logger itself.") \
  X(Options,          STRING, 0, 256, CODE,         NOF,                 nullptr, nullptr,                                                                CX, RNONE, nullptr, "Output flags of the logger.") \
  X(RotateBySeconds,  NUMBER, 0, -1,  OWN_NONNEG,   F(rotatebyseconds),  nullptr, "[CFL-00209] RotateBySeconds (%d) must be a positive integer. line=%d", CI(rotatebyseconds, rotatebyseconds), RROW(RK_NUM, rotatebyseconds, "RotateBySeconds", "rotatebyseconds", CR_BOTH), "300", "Seconds after which the log file is started anew; 0 never.") \
  X(RotateByFileSize, NUMBER, 0, -1,  CODE64,       NOF,                 nullptr, nullptr,                                                                CI(rotatebyfilesize_high, rotatebyfilesize_high) CI(rotatebyfilesize_low, rotatebyfilesize_low), RCUST(filesize), "0", "Bytes after which the log file is started anew; 0 is no limit.") \
  X(IncludeSslDump,   YESNO,  0, -1,  FLAG,         F(include_ssl_dump), nullptr, nullptr,                                                                CI(include_ssl_dump, include_ssl_dump), RROW(RK_FLAG, include_ssl_dump, "IncludeSslDump", "IncludeSslDump", CR_BOTH), nullptr, "Y adds dumps of TLS records to the log.")
// clang-format on
