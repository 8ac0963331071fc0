// Links to the other nodes' remote administration daemons (WEBADMIN_REGISTER 230), a command
// sent to one node (WEBADMIN_REQUEST 232) with its answer taken in as JSON, and nodeset/nodeunset.
#include <sys/select.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstring>
#include <string>
#include <vector>

#include "boottool.h"
#include "korad.h"
#include "ovcfg_file.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "peltra.h"

namespace {

// Indexed by node number and empty until pel_relay_open sizes it, so code that may run earlier
// must test opened before it reads an element.
std::vector<int> links;  // descriptor per node, -1 without
bool opened = false;     // links are kept in this mode
int wait_seconds = 60;
int set_nodeno = -1;

const char *name_of(int i) { return node[i].name; }

// Setting -1 makes a second drop harmless and lets send_cmd_to_onenode open the link again.
void drop(int i) {
  if (links[i] >= 0) close(links[i]);
  links[i] = -1;
}

// True means links[i] is usable. A failure is only logged here, with stage choosing the line;
// callers that must report it add their own error object.
bool open_link(int i) {
  int stage = 0;
  const int fd = adm_rac_link(i, WEBADMIN_REGISTER, "peltra -r", wait_seconds, &stage);
  if (fd < 0) {
    switch (stage) {
      case 1: pel_log("[WEBADM-00013] Failed to connect to the remote admin. name=%s(%s) ", name_of(i), node[i].nodename); break;
      case 2: pel_log("[WEBADM-00014] Failed to send message to the remote admin. pel_relay.cpp:%d", __LINE__); break;
      case 3: pel_log("[WEBADM-00015] Failed to read message from the remote admin. pel_relay.cpp:%d", __LINE__); break;
      default: pel_log("[WEBADM-00016] Failed to register with the remote admin. ");
    }
    return false;
  }
  // A link already in place wins: the new descriptor is closed so that it does not leak.
  if (links[i] >= 0) {
    pel_log("[WEBADM-00032] RAC is already registered. ");
    close(fd);
    return true;
  }
  links[i] = fd;
  return true;
}

void add_error(std::vector<json_object *> *objs, int code, const std::string &text) {
  objs->push_back(pel_error_object(code, text.c_str()));
}

}  // namespace

// The answer is a comma-separated list without brackets, so it is wrapped to parse as one array:
// two objects {..},{..} become [{..},{..}].
bool pel_take_answer(const std::string &text, std::vector<json_object *> *objs) {
  if (text == "[]") return true;
  // The whole text must be the node objects: a body that closes the list early and goes on
  // does not pass as its first part.
  const std::string list = "[" + text + "]";
  json_tokener *tok = json_tokener_new();
  json_object *all = json_tokener_parse_ex(tok, list.c_str(), (int)list.size());
  // Success alone is not enough, since the parser stops at the first complete value: the body
  // {}],[{} becomes [{}],[{}], where parsing ends at 4 of 9 bytes.
  const bool whole = json_tokener_get_error(tok) == json_tokener_success && json_tokener_get_parse_end(tok) == list.size();
  json_tokener_free(tok);
  bool ok = whole && all != nullptr && json_object_is_type(all, json_type_array);
  const size_t n = ok ? json_object_array_length(all) : 0;
  // All elements are checked before the next loop takes any, so {},5 fails with objs unchanged.
  for (size_t k = 0; ok && k < n; k++) ok = json_object_is_type(json_object_array_get_idx(all, k), json_type_object);
  // The array owns its elements and releases them with the put below; the extra reference keeps
  // them alive in objs.
  for (size_t k = 0; ok && k < n; k++) objs->push_back(json_object_get(json_object_array_get_idx(all, k)));
  if (all != nullptr) json_object_put(all);
  return ok;
}


void pel_relay_open() {
  links.assign((size_t)section_count[SEC_NODE], -1);
  opened = true;
  const int timeout = node[adm.my_nodeno].ipc_port_rcvtimeout;
  if (timeout > 0) wait_seconds = timeout;
  for (int i = 0; i < section_count[SEC_NODE]; i++) {
    // With nflag only the chosen node is linked. A node that fails here keeps -1 and is tried
    // again when a command needs it.
    if (i == adm.my_nodeno || (adm.nflag && i != adm.nnodeno)) continue;
    open_link(i);
  }
}

bool pel_relay_linked() { return opened; }

int pel_set_node() { return set_nodeno >= 0 && set_nodeno != adm.my_nodeno ? set_nodeno : -1; }

// Failures are reported as one error object in objs, so the caller needs no status; an answer of
// "[]" adds nothing.
void send_cmd_to_onenode(int i, const std::string &command, std::vector<json_object *> *objs) {
  // This must come before name_of(i) and links[i], which both index by i unchecked.
  if (i < 0 || i >= section_count[SEC_NODE] || i == adm.my_nodeno) {
    add_error(objs, 400, "failed to send cmd(" + command + ") to remote node: invalid nodeno (" + std::to_string(i) + ")");
    return;
  }
  const std::string name = name_of(i);
  // A link lost since the last command is opened again.
  if (!opened || (links[i] < 0 && !open_link(i)) || links[i] < 0) {
    add_error(objs, 500, "remote node(" + name + ") is not connected");
    return;
  }
  if (send_nmsg_data(links[i], WEBADMIN_REQUEST, 0, 0, 0, (int)command.size() + 1, command.c_str()) != 1) {
    drop(i);
    add_error(objs, 500, "failed to send WEBADMIN request to remote node(" + name + ")");
    return;
  }
  header_t *hp = read_nmsg_header(links[i]) == 1 ? read_nmsg_data_with_header(links[i]) : nullptr;
  if (hp == nullptr) {
    pel_log("[WEBADM-00059] Failed to read message from remote RAC. remote node=%s ", name.c_str());
    // The link is not kept after a failed read: an answer arriving late on it would be taken for
    // that of the next command.
    drop(i);
    add_error(objs, 500, "no response from remote node(" + name + ")");
    return;
  }
  // Type, length and body are copied out because hp is freed before they are judged.
  const int type = hp->msgtype;
  const int len = hp->svci.len;
  std::string body;
  if (len > 0) body.assign(reinterpret_cast<const char *>(hp + 1), (size_t)len);
  OVMEM_FREE(hp);
  // Cuts at the first NUL: a 3-byte body of "[]" and its NUL shrinks to 2 characters, which
  // pel_take_answer can compare with "[]".
  body.resize(std::strlen(body.c_str()));
  // With WEBADMIN_REQUEST 232, the types 1232 and 2232 are accepted and treated alike. From here
  // on errors keep the link, since a whole message was read from it.
  if (type != WEBADMIN_REQUEST + 1000 && type != WEBADMIN_REQUEST + 2000) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", (unsigned)type);
    add_error(objs, 500, std::string("unexpected response(0x") + hex + ") from remote node(" + name + ")");
    return;
  }
  if (body.empty()) {
    add_error(objs, 500, "no message from remote node(" + name + ")");
    return;
  }
  if (!pel_take_answer(body, objs)) add_error(objs, 500, "invalid answer from remote node(" + name + ")");
}

// set must point to an fd_set; *maxfd is only ever raised, so the caller can enter its own
// descriptors first.
void pel_relay_fds(void *set, int *maxfd) {
  for (int fd : links) {
    if (fd < 0) continue;
    FD_SET(fd, static_cast<fd_set *>(set));
    if (fd > *maxfd) *maxfd = fd;
  }
}

// Requests read their own answer at once, so what arrives between them belongs to none; left
// unread, it would be taken for the next command's answer.
void pel_relay_readable(const void *set) {
  for (int i = 0; i < (int)links.size(); i++) {
    if (links[i] < 0 || !FD_ISSET(links[i], static_cast<const fd_set *>(set))) continue;
    header_t *hp = read_nmsg_header(links[i]) == 1 ? read_nmsg_data_with_header(links[i]) : nullptr;
    if (hp != nullptr) {
      OVMEM_FREE(hp);
      continue;
    }
    pel_log("[WEBADM-00060] Remote RAC has closed connection. remote node=%s ", name_of(i));
    drop(i);
  }
}

// opened stays true and links keeps its size, so a later command would open its link again.
void pel_relay_close() {
  for (int i = 0; i < (int)links.size(); i++) drop(i);
}

int pel_nodeset(int argc, char **argv, const char *) {
  if (adm.lflag) {
    error_msg(400, "node cannot be set with lflag");
    return -1;
  }
  if (pel.rflag && !pel.xflag) {
    error_msg(400, "node cannot be set with rflag");
    return -1;
  }
  if (set_nodeno >= 0) {
    error_msg(400, "node is already set: %s", name_of(set_nodeno));
    return -1;
  }
  if (argc != 2) {
    error_msg(400, "invalid nodeset command");
    return -1;
  }
  if (section_count[SEC_NODE] < 2) {
    error_msg(400, "node cannot be set with nodecount < 2");
    return -1;
  }
  const int i = boottool_node_by_name(argv[1]);
  if (i < 0) {
    error_msg(400, "invalid nodename (%s)", argv[1]);
    return -1;
  }
  // This node needs no link: setting it is allowed, and pel_set_node then returns -1. For another
  // node, opened is tested first because links may still be empty.
  if (i != adm.my_nodeno && (!opened || (links[i] < 0 && !open_link(i)))) {
    error_msg(500, "node(%s) is not connected", argv[1]);
    return -1;
  }
  // Set only after every check has passed, so a failed nodeset leaves no node set.
  set_nodeno = i;
  success_msg("node is set to %s", name_of(i));
  return 1;
}

// Only the choice is forgotten; the link to the node stays open for later commands.
int pel_nodeunset(int, char **, const char *) {
  if (set_nodeno < 0) {
    error_msg(400, "node is not set");
    return -1;
  }
  set_nodeno = -1;
  success_msg("node is unset");
  return 1;
}
