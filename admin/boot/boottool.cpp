// Node choice, remote administration exchange and small helpers of the boot and shutdown tools.
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>

#include "boottool.h"
#include "ovcfg_file.h"
#include "ovlog.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovnet.h"
#include "ovproc.h"

int boottool_short_hostname(char *host, size_t size) {
  if (size == 0 || gethostname(host, size) != 0) return -1;
  // gethostname may leave a cut name without a NUL, so the last byte is set before strchr searches
  // the buffer.
  host[size - 1] = '\0';
  if (char *dot = std::strchr(host, '.')) *dot = '\0';
  return 1;
}

// Compares the host name field, while boottool_node_by_name compares the NODE's own name; when
// several NODEs share a host, the first in configuration order wins.
int boottool_node_by_host(const char *host) {
  for (int i = 0; i < section_count[SEC_NODE]; ++i)
    if (strcasecmp(node[i].nodename, host) == 0) return i;
  return -1;
}

int boottool_node_by_name(const char *name) {
  for (int i = 0; i < section_count[SEC_NODE]; ++i)
    if (strcasecmp(node[i].name, name) == 0) return i;
  return -1;
}

int boottool_read_config(const std::string *fname, std::string *path) {
  std::string name;
  if (fname != nullptr) {
    name = *fname;
  } else {
    const char *env = std::getenv("ORVANE_CONFIG");
    name = env != nullptr ? env : "ovconfig";
  }
  char buf[256];
  if (get_config_filename(buf, name.c_str(), sizeof buf) < 0 || config_read(buf) < 0) return -1;
  *path = buf;
  // *path is already filled when a file without a DOMAIN or NODE gives -1, but is left untouched
  // when the file could not be resolved or read.
  return section_count[SEC_DOMAIN] > 0 && section_count[SEC_NODE] > 0 ? 1 : -1;
}

int boottool_run_nodes(int local, int chosen, int (*local_fn)(int), int (*remote_fn)(int)) {
  const int nodes = section_count[SEC_NODE];
  // With a single NODE, chosen is not looked at, so the node runs locally whatever the caller
  // passed.
  if (nodes == 1) return local_fn(local) < 0 ? -1 : 1;
  if (chosen >= 0) return (chosen == local ? local_fn(chosen) : remote_fn(chosen)) < 0 ? -1 : 1;
  int result = 1;
  // A node that fails does not stop the others.
  for (int i = 0; i < nodes; ++i)
    if ((i == local ? local_fn(i) : remote_fn(i)) < 0) result = -1;
  return result;
}

// For example, the words "stenk" and "-A" with node_name "n2" give "stenk -A -n n2 ", with the
// trailing blank kept.
std::string boottool_remote_args(int argc, char **argv, const char *node_name) {
  std::string text;
  for (int i = 0; i < argc; ++i) {
    text += argv[i];
    text += ' ';
  }
  if (node_name != nullptr) {
    text += "-n ";
    text += node_name;
    text += ' ';
  }
  return text;
}

namespace {
// Closes the connection on every return path of the exchange; -1 means there is nothing to close.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};
}  // namespace

int boottool_remote_exchange(const node_config_s &n, int msgtype, const std::string &text, int attempts,
                             int *reply_type, std::string *reply_text) {
  const int port = n.racport > 0 ? n.racport : BOOTTOOL_RAC_PORT;
  fd_closer conn{-1};
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    conn.fd = _ovnetwork_connect_with_timeout(n.nodename, n.ip, port, BOOTTOOL_CONNECT_SECONDS, 0, 0);
    if (conn.fd >= 0) break;
    // The pause comes only between attempts: 3 failed attempts sleep twice, and the last failure
    // returns at once.
    if (attempt < attempts) sleep(1);
  }
  if (conn.fd < 0) return BOOTTOOL_REMOTE_CONNECT;
  _ovset_fd(conn.fd, 1);
  // The length counts the NUL that c_str() supplies, so an empty text still sends a body of one
  // byte.
  if (send_nmsg_data(conn.fd, msgtype, 0, 0, 0, (int)text.size() + 1, text.c_str()) < 0) return BOOTTOOL_REMOTE_SEND;
  if (read_nmsg_header(conn.fd) != 1) return BOOTTOOL_REMOTE_HEADER;
  const header_t reply = *_ovnmsg_last_header();
  *reply_type = reply.msgtype;
  // From here on the caller has the reply's number and an empty text, even if reading the body
  // then fails; earlier failures leave both outputs as they were.
  reply_text->clear();
  if (reply.svci.len > 0) {
    header_t *hp = read_nmsg_data_with_header(conn.fd);
    if (hp == nullptr) return BOOTTOOL_REMOTE_BODY;
    // The body is the far tool's output and its NUL; a body without the NUL is cut at its length.
    const char *body = reinterpret_cast<const char *>(hp + 1);
    reply_text->assign(body, strnlen(body, (size_t)hp->svci.len));
    OVMEM_FREE(hp);
  }
  return BOOTTOOL_REMOTE_OK;
}

bool boottool_arg_fits(const char *value, const char *fmt) {
  // The limit itself is accepted: 255 characters pass, 256 print the message.
  if (std::strlen(value) <= (size_t)BOOTTOOL_ARG_MAX) return true;
  // fmt is one of the option parser's fixed texts, each with one "%d" for the limit.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  ovlog(_orvane_my_logger, OVLOG_WARN, fmt, BOOTTOOL_ARG_MAX);
#pragma GCC diagnostic pop
  return false;
}

std::string boottool_time_text() {
  const time_t now = std::time(nullptr);
  struct tm tmv;
  char buf[128];
  if (localtime_r(&now, &tmv) == nullptr || std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0) return "";
  return buf;
}

int boottool_setenv(const char *name, const std::string &value) {
  // putenv keeps the text itself, so every text stays alive for the rest of the process.
  static std::list<std::string> kept;
  // A list never moves its elements when it grows, so the pointers already handed to putenv stay
  // valid; a vector could relocate them. Setting the same name again adds another entry and keeps
  // the old one.
  kept.push_back(std::string(name) + "=" + value);
  return putenv(kept.back().data()) == 0 ? 1 : -1;
}

// Reads byte by byte so that nothing after the newline is taken from fd. Of a longer line, the
// first 4,096 bytes are returned and the rest is left for the next call.
bool boottool_read_line(int fd, std::string *line) {
  line->clear();
  char c;
  bool any = false;
  while (line->size() < 4096) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  // Tells a blank line (true, empty text) from end of input (false); a last line without a newline
  // also gives true.
  return any;
}
