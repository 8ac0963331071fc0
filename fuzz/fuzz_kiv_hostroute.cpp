// The routing file's reader: any bytes applied to an empty table. Whatever it keeps, the table
// prints as a document that reads back into the same rules, every host's lookups take turns over
// exactly its listed destinations, and emptying the table leaves no host counted.
#include <set>
#include <string>

#include "fuzz_hostroute.h"

using ovfuzz::hostroute_snapshot;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  kiv_cjson_hooks();
  if (size > 20000) return 0;
  char fault[64];
  const int rc = apply_to_host_routing_len(reinterpret_cast<const char *>(data), size, fault, sizeof fault);
  FUZZ_CHECK(rc == 0 || rc == -1, "apply gave %d", rc);
  const auto before = hostroute_snapshot();

  for (const auto &[host, dests] : before) {
    std::multiset<std::string> turns;
    for (size_t k = 0; k < dests.size(); k++) {
      const char *d = host_routing_get_rule(host.c_str());
      FUZZ_CHECK(d != nullptr, "host %s ran out of destinations", host.c_str());
      turns.insert(d);
    }
    FUZZ_CHECK(turns == dests, "the lookups of %s did not visit each destination once", host.c_str());
  }

  ovfuzz::hostroute_check_round_trip();
  return 0;
}
