// The compiled configuration file reader, on any file. A file it accepts must really hold what
// it announced: every kind's records inside part 1 and part 1 inside the file, each named view
// on its kind's array, the image header's magic and version as this build writes them. A file it
// refuses is released by config_free without trace.
//
// Input: the whole file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fuzz_util.h"
#include "ovcfg_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  int fd = memfd_create("fuzz-config", 0);
  FUZZ_CHECK(fd >= 0, "memfd_create failed");
  FUZZ_CHECK(write(fd, data, size) == (ssize_t)size, "memfd write failed");
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  const int rc = config_read(path);
  FUZZ_CHECK(rc == 1 || rc == -1, "config_read returned %d", rc);
  if (rc == 1) {
    int32_t L = 0, A = 0;
    FUZZ_CHECK(size >= 8, "accepted a file of %zu bytes", size);
    std::memcpy(&L, data, 4);
    std::memcpy(&A, data + 4, 4);
    FUZZ_CHECK((int64_t)L + 4 + (int64_t)sizeof(system_info_t) <= (int64_t)size, "image header past the end");
    FUZZ_CHECK(ovsysinfo.magic == OV_CONFIG_MAGIC && ovsysinfo.shmversion == OV_SHM_VERSION, "wrong image header");
    int64_t records = 0;
    for (int k = 0; k < OV_CFG_KINDS; k++) {
      FUZZ_CHECK(section_count[k] >= 0, "kind %d count %d", k, section_count[k]);
      FUZZ_CHECK((section_count[k] > 0) == (conf[k] != nullptr), "kind %d count %d and array disagree", k,
                 section_count[k]);
      const int64_t bytes = (int64_t)section_count[k] * ov_cfg_record_size[k];
      if (bytes > 0)
        FUZZ_CHECK(std::memcmp(conf[k], data + OV_CFG_RECORDS_OFFSET + records, (size_t)bytes) == 0,
                   "kind %d records differ from the file", k);
      records += bytes;
    }
    FUZZ_CHECK(OV_CFG_RECORDS_OFFSET + records + 4 <= (int64_t)L + 4, "records run past part 1");
    FUZZ_CHECK(domain == conf[0] && node == conf[1] && admin == conf[32], "views not on their arrays");
  }
  config_free();
  for (int k = 0; k < OV_CFG_KINDS; k++)
    FUZZ_CHECK(conf[k] == nullptr && section_count[k] == 0, "config_free left kind %d", k);
  FUZZ_CHECK(domain == nullptr && node == nullptr && admin == nullptr, "config_free left a view");
  close(fd);
  return 0;
}
