// The routing file's reader: any bytes applied to an empty table. Whatever it keeps, the table
// prints as a document that reads back into the same rules, every host's lookups take turns over
// exactly its listed destinations, and emptying the table leaves no host counted.
#include <cjson/cJSON.h>

#include <map>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "hostroute/kiv_hostroute.h"
#include "ovmem.h"

namespace {

// host -> its destinations, as the table lists them.
std::map<std::string, std::multiset<std::string>> snapshot() {
  std::map<std::string, std::multiset<std::string>> out;
  for (host_list_t *h = host_list_get(); h != nullptr; h = h->e_next) {
    auto &set = out[h->hostvalue];
    destination_t *list = host_routing_get(h->hostvalue);
    for (destination_t *d = list; d != nullptr; d = d->e_next) set.insert(d->destination);
    rest_free_destinations(list);
    FUZZ_CHECK(static_cast<int>(set.size()) == h->destination_count, "host %s counts %d rules, lists %zu",
               h->hostvalue, h->destination_count, set.size());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  kiv_cjson_hooks();
  if (size > 20000) return 0;
  char fault[64];
  const int rc = apply_to_host_routing_len(reinterpret_cast<const char *>(data), size, fault, sizeof fault);
  FUZZ_CHECK(rc == 0 || rc == -1, "apply gave %d", rc);
  const auto before = snapshot();
  int hosts = 0;
  for (host_list_t *h = host_list_get(); h != nullptr; h = h->e_next) hosts++;
  FUZZ_CHECK(hosts == _dynamic_host_count, "%d hosts listed, %d counted", hosts, _dynamic_host_count);

  for (const auto &[host, dests] : before) {
    std::multiset<std::string> turns;
    for (size_t k = 0; k < dests.size(); k++) {
      const char *d = host_routing_get_rule(host.c_str());
      FUZZ_CHECK(d != nullptr, "host %s ran out of destinations", host.c_str());
      turns.insert(d);
    }
    FUZZ_CHECK(turns == dests, "the lookups of %s did not visit each destination once", host.c_str());
  }

  char *text = get_json_routing_config();
  FUZZ_CHECK(text != nullptr, "the table did not print");
  rest_delete_all_routing_configs();
  FUZZ_CHECK(_dynamic_host_count == 0 && host_list_get() == nullptr, "hosts left after emptying");
  FUZZ_CHECK(apply_to_host_routing(text) == 0, "the printed table does not read back: %s", text);
  cJSON_free(text);
  FUZZ_CHECK(snapshot() == before, "the printed table reads back different rules");
  rest_delete_all_routing_configs();
  return 0;
}
