// gaund's run: the local node, then one service-table source per user application server.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gaund.h"
#include "ovcfg_file.h"
#include "ovversion.h"

// Turns the configuration into one C source per user application server. main_gaund reads the
// configuration first, since the node, svr and svc tables and section_count feed every later step,
// then matches the host name to a NODE. write_svctab gets that node with each qualifying SERVER,
// collects the services, lets gaund_svctab build the text and writes it. The first failure ends
// the run with status 1, and sources already written stay.
void gaund_usage() {
  std::printf(
      "Usage: gaund [-hf]\n"
      "            -h: show command line help\n"
      "            -f config_file: use config_file\n"
      "                instead of the default ovconfig\n"
      "            -v: show version (also -V)\n");
}

int gaund_local_node(const char *hostname) {
  // The cut is at the first dot or the end: "web1.lan" compares as "web1". The nodename is not
  // cut, so a NODE named "web1.lan" never matches.
  const std::string host(hostname, std::strcspn(hostname, "."));
  for (int i = 0; i < section_count[SEC_NODE]; ++i)
    if (strcasecmp(node[i].nodename, host.c_str()) == 0) return i;
  return -1;
}

namespace {

// A name field of a record read from the file, never past its array.
template <size_t N>
std::string field(const char (&text)[N]) {
  // A name that fills its array has no NUL, so the length is bounded by N.
  return std::string(text, strnlen(text, N));
}

// Writes one server's file; 1, or -1 after a message.
int write_svctab(const node_config_s &n, const svr_config_s &s) {
  std::vector<std::string> services;
  for (int i = 0; i < section_count[SEC_SERVICE]; ++i) {
    const svc_config_s &c = svc[i];
    if (field(c.svrname) != field(s.name) || (c.flags & 0x1) != 0) continue;
    const std::string svc_name = field(c.name);
    // The name becomes a C function name in the generated file; anything else would make the
    // file fail to compile or, worse, compile into something else.
    if (!gaund_c_identifier(svc_name.c_str())) {
      GST_MSG("[GST-00005] Service name (%s) of server (%s) is not a C identifier. ", svc_name.c_str(),
              field(s.name).c_str());
      return -1;
    }
    services.push_back(svc_name);
  }
  const std::string dir = field(n.orvane_dir);
  // No slash is inserted after dir, so orvane_dir must end in one: "/opt/ov/" and server "pay"
  // give "/opt/ov/svct/pay_svctab.c".
  const std::string path = dir + "svct/" + field(s.name) + "_svctab.c";
  const std::string text = gaund_svctab(s.svrtype, dir + "usrinc", services);
  // Mode "w" empties an existing file, so this waits until every service name has passed; a bad
  // name leaves the earlier source intact.
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    GST_ERRNO("[GST-00004] Failed to open file. file=%s ", path.c_str());
    return -1;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the test so that the file is closed even after a short write; buffered
  // data may also fail only here.
  if (std::fclose(f) != 0 || !ok) {
    GST_ERRNO("[GST-00004] Failed to open file. file=%s ", path.c_str());
    return -1;
  }
  return 1;
}

}  // namespace

int main_gaund(int argc, char **argv) {
  const char *name = nullptr;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "hf:vV")) != -1) {
    if (c == 'f') {
      name = optarg;
    } else if (c == 'v' || c == 'V') {
      ov_print_version();
      return 0;
    } else {
      gaund_usage();
      return 0;
    }
  }
  // An empty -f argument is not null, so it skips ORVANE_CONFIG and ends up as "ovconfig".
  if (name == nullptr) name = std::getenv("ORVANE_CONFIG");
  if (name == nullptr || *name == '\0') name = "ovconfig";
  char path[4096];
  if (get_config_filename(path, name, sizeof path) < 0 || config_read(path) < 0) return 1;

  char host[256] = {};
  // A truncated host name may come back without a NUL; the zeroed last byte, kept out of the size,
  // supplies it.
  if (gethostname(host, sizeof host - 1) < 0) {
    GST_ERRNO("[GST-00001] Failed to get the host name. gethostname failed. ");
    return 1;
  }
  const int me = gaund_local_node(host);
  if (me < 0) {
    GST_MSG("[GST-00003] Cannot find NODE with the current host name (%s). Check the configuration file. ", host);
    return 1;
  }
  for (int i = 0; i < section_count[SEC_SERVER]; ++i)
    if ((svr[i].svrtype & GAUND_USER_TYPES) != 0 && write_svctab(node[me], svr[i]) < 0) return 1;
  if (section_count[SEC_SERVICE] > 0) GST_MSG("SVC tables are successfully generated ");
  GST_MSG("GST is successfully done ");
  return 0;
}
