#pragma once
// The DISK_CACHE section, one row per keyword in keyword order; columns as in the KIV_THREAD
// table (ovcfg_kiv_thread_fields.h). Report forms: RTXT(label, key, member, form), RNUM, RCUST.

// clang-format off
#define OV_DISK_CACHE_FIELDS(X) \
  X(Name,           STRING,  1, 256, CODE,         NOF,               nullptr,     nullptr, CT(name, name), RNONE, nullptr, "Name that DiskCache of a NODE or VHOST refers to.") \
  X(CacheRoot,      LITERAL, 1, 256, PATH,         F(cacheroot),      nullptr,     nullptr, CT(cacheroot, cacheroot), RTXT("CacheRoot", "cacheroot", cacheroot, Q), nullptr, "Directory the cached files are kept under; a relative path starts at the node's OrvaneDir.") \
  X(DirLevels,      NUMBER,  0, -1,  OWN_NONNEG,   F(dir_levels),     nullptr,     "[CFL-00624] DirLevels (%d) must be a non-negative integer. line=%d", CI(dir_levels, dir_levels), RNUM("DirLevels", "dirlevels", dir_levels), nullptr, "Levels of subdirectories the cached files are spread over.") \
  X(MinFileSize,    NUMBER,  0, -1,  OWN_POSITIVE, F(min_file_size),  nullptr,     "[CFL-05021] MinFileSize (%d) must be greater than 0. line=%d", CI(min_file_size, min_file_size), RNUM("MinFileSize", "minfilesize", min_file_size), "1", "Smallest file in bytes kept in the disk cache.") \
  X(MaxFileSize,    NUMBER,  0, -1,  CODE64,       NOF,               nullptr,     nullptr, CI(max_file_size_high, max_file_size_high) CI(max_file_size_low, max_file_size_low), RCUST(maxsize), "1000000", "Largest file in bytes kept in the disk cache.") \
  X(RefreshTime,    NUMBER,  0, -1,  NONNEG,       F(refresh_time),   "CFL-05023", "0 = disable", CI(refresh_time, refresh_time), RNUM("RefreshTime", "refreshtime", refresh_time), "1", "Seconds between checks of a cached file against its source; 0 disables them.") \
  X(RetryWaitCount, NUMBER,  0, -1,  OWN_NONNEG,   F(retry_wait_cnt), nullptr,     "[CFL-05031] RetryWaitCount (%d) must be a non-negative integer (0 = noretry). line=%d", CI(retry_wait_cnt, retry_wait_cnt) PL("retry_wait_cnt=%d \n", r.retry_wait_cnt), RNUM("RetryWaitCount", "retrywaitcount", retry_wait_cnt), "5", "Times a request retries while the file it wants is being cached; 0 does not retry.")
// clang-format on
