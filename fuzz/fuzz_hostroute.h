#pragma once
// The host-routing table as the fuzz targets of its readers see it: every host with its rules,
// checked against the table's own counts, and the round trip through the printed document.
#include <cjson/cJSON.h>

#include <map>
#include <set>
#include <string>

#include "fuzz_util.h"
#include "hostroute/kiv_hostroute.h"

namespace ovfuzz {

// host -> its destinations, as the table lists them.
using host_table = std::map<std::string, std::multiset<std::string>>;

// The table, after checking that each host counts the rules it lists, that the hosts counted
// are the hosts listed, and that no host is listed twice.
inline host_table hostroute_snapshot() {
  host_table out;
  int hosts = 0;
  for (host_list_t *h = host_list_get(); h != nullptr; h = h->e_next) {
    hosts++;
    auto &set = out[h->hostvalue];
    destination_t *list = host_routing_get(h->hostvalue);
    for (destination_t *d = list; d != nullptr; d = d->e_next) set.insert(d->destination);
    rest_free_destinations(list);
    FUZZ_CHECK(static_cast<int>(set.size()) == h->destination_count, "host %s counts %d rules, lists %zu",
               h->hostvalue, h->destination_count, set.size());
  }
  FUZZ_CHECK(hosts == _dynamic_host_count, "%d hosts listed, %d counted", hosts, _dynamic_host_count);
  FUZZ_CHECK(out.size() == static_cast<size_t>(hosts), "a host is listed twice");
  return out;
}

// The table prints as a document that reads back into the same rules; the table is left empty.
inline void hostroute_check_round_trip() {
  const host_table before = hostroute_snapshot();
  char *text = get_json_routing_config();
  FUZZ_CHECK(text != nullptr, "the table did not print");
  rest_delete_all_routing_configs();
  FUZZ_CHECK(_dynamic_host_count == 0 && host_list_get() == nullptr, "hosts left after emptying");
  FUZZ_CHECK(apply_to_host_routing(text) == 0, "the printed table does not read back: %s", text);
  cJSON_free(text);
  FUZZ_CHECK(hostroute_snapshot() == before, "the printed table reads back different rules");
  rest_delete_all_routing_configs();
}

}  // namespace ovfuzz
