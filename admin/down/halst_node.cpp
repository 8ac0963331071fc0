// The shutdown of a node: confirmation, optional countdown, registration as the shutdown tool,
// LOGSYNC and the DOWN request with its 1108 stream, and the shutdown of other nodes through
// their remote administration daemons.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boottool.h"
#include "halst.h"
#include "ovcfg_file.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovipc_register.h"
#include "ovmem.h"
#include "ovnet.h"
#include "ovproc.h"
#include "ovshm_attach.h"

namespace {

// Stops the servers of a node, or parts of them, and relays the job to other nodes. halst_main
// parses the options into the shared opts, reads the configuration, asks and counts down, then
// hands local_down and remote_down to boottool_run_nodes. Those two get just a node index, so they
// and scoped_down take the rest from opts, tool_argc and tool_argv, which must be filled first.
// local_down registers with the manager, sends the DOWN request, prints the replies as they stream
// in and unregisters. remote_down sends the command line to the other node and prints its answer.
halst_opts opts;
int tool_argc = 0;
char **tool_argv = nullptr;

// Frees a message when the scope ends, so each early return in the reply loop releases what it
// read. A null message is allowed. Keep each message in exactly one owner, as the destructor frees
// it unconditionally otherwise.
struct msg_owner {
  header_t *hp;
  ~msg_owner() {
    if (hp != nullptr) OVMEM_FREE(hp);
  }
};

// The range test guards the table index, because the kind comes from a received reply.
const char *kind_name(int kind) { return kind >= 0 && kind < TPROC_COUNT ? _ovtproc_name[kind] : "UNKNOWN"; }

}  // namespace

// index means something different per scope: a server or group index, a slot number, the time
// limit of -G, or 0. With -N the name travels as data including its NUL, so "abc" gives a length
// of 4; without it the length is 0.
header_t *halst_down_msg(const halst_opts &o, int index) {
  const int len = o.Nflag ? (int)o.down_name.size() + 1 : 0;
  header_t *hp = _ovheader_msg_make_with_data(DOWN, index, len, o.Nflag ? o.down_name.c_str() : nullptr);
  if (hp == nullptr) return nullptr;
  hp->type = TPROC_DOWN;
  hp->etc = (int)getpid();
  // The count matters for the two server scopes. With -S it stays at the default 1, since the
  // parser refuses -k without -s.
  hp->svci.cd = o.opt_flag == HALST_SOME_OF_SERVER || o.opt_flag == HALST_ALL_OF_SERVER ? o.kserver : 0;
  hp->svci.flags = o.opt_flag;
  hp->txclii = o.immediate ? 1 : 0;
  hp->svci.len = len;
  return hp;
}

// Only the first character counts, in lower case: "yes" confirms, "Y" is invalid. A failed read or
// an empty line also uses up a try, so a closed input cannot loop forever.
bool halst_confirm(int scope, int in) {
  const char *question = scope == HALST_GROUP ? "Do you really want to shut down all servers of the group? (y : n): "
                         : scope == HALST_SOME_OF_SERVER || scope == HALST_ALL_OF_SERVER
                             ? "Do you really want to shut down server(s)? (y : n): "
                             : "Do you really want to shut down Orvane? (y : n): ";
  for (int invalid = 1;; ++invalid) {
    std::printf("%s", question);
    std::fflush(stdout);
    std::string line;
    const bool got = boottool_read_line(in, &line);
    if (got && !line.empty() && line[0] == 'y') return true;
    if (got && !line.empty() && line[0] == 'n') {
      std::printf("halst is canceled.\n");
      return false;
    }
    // Counting starts at 1, so the third invalid answer ends the dialogue as a refusal.
    if (invalid == 3) {
      std::printf("\nInvalid input.\n");
      return false;
    }
    std::printf("Invalid input, please try again.\n");
  }
}

int halst_down_request(int fd, const halst_opts &o, int index) {
  // The logs of the node are flushed first so that the shutdown's own lines follow them.
  if (_ovsend_procmsg_nodata(fd, LOGSYNC, 0, 0, 0) > 0) {
    // The reply is read just to take it off the connection. Left there, the loop below would get
    // it as the first answer to DOWN and treat it as an error.
    msg_owner r{_ovread_procmsg_sync(fd)};
  }
  msg_owner down{halst_down_msg(o, index)};
  if (down.hp == nullptr || _ovwrite_procmsg_sync(fd, down.hp) < 0) {
    DOWN_MSG("[DOWN-00008] Failed to send DOWN request message to MOX. ");
    std::fflush(stdout);
    std::exit(1);
  }
  for (;;) {
    msg_owner r{_ovread_procmsg_sync(fd)};
    if (r.hp == nullptr) {
      DOWN_MSG("[DOWN-00009] Failed to read response to DOWN request from MOX. ");
      std::fflush(stdout);
      std::exit(1);
    }
    const header_t &h = *r.hp;
    // Anything but the positive DOWN reply ends the exchange, with the reason in rcode.
    if (h.msgtype != ovmsg_reply_ok(DOWN)) {
      switch (h.rcode) {
        case 152: std::printf("korad has started\n"); break;
        case 155: std::printf("DOWN request is cancelled\n"); break;
        case 151: std::printf("No servers have started\n"); break;
        default:
          DOWN_MSG("[DOWN-00010] Unknown error code from MOX. msgtype=0x%x, code=%d ", (unsigned)h.msgtype, h.rcode);
      }
      return -1;
    }
    // In a positive reply rcode carries the kind of process that went down, and -1 is the end
    // mark. Other kinds are skipped without a line and the loop reads on.
    switch (h.rcode) {
      case TPROC_MOX:
      case TPROC_PYL:
      case TPROC_KIV:
        std::printf("\tHALST: %s downed: %s\n", kind_name(h.rcode), boottool_time_text().c_str());
        break;
      case TPROC_SVR:
        // The precision stops the print after 16 characters even if the name has no NUL. Here
        // svci.flags is the number shown after the server name, not a scope.
        std::printf("\tHALST: SERVER(%.16s:%d) downed: %s\n", h.svci.name, h.svci.flags, boottool_time_text().c_str());
        break;
      case -1: return 1;
      default: break;
    }
    // Flushed per reply, so progress shows while the next read blocks.
    std::fflush(stdout);
  }
}

namespace {

// A base port of 0 or less leaves ORVANE_IPCBASEPORT as the caller's environment had it.
int set_environment(const node_config_s &n) {
  if (boottool_setenv("ORVANE_PATHDIR", n.pathdir) < 0) {
    DOWN_MSG("[DOWN-00004] Internal error. putenv (%s) failed.", "ORVANE_PATHDIR");
    return -1;
  }
  if (n.ipc_base_port > 0 && boottool_setenv("ORVANE_IPCBASEPORT", std::to_string(n.ipc_base_port)) < 0) {
    DOWN_MSG("[DOWN-00004] Internal error. putenv (%s) failed.", "ORVANE_IPCBASEPORT");
    return -1;
  }
  return 1;
}

// The answer to UNREGISTER is read before the descriptor is closed. attached must be true only
// after a successful attach, as it decides whether the shared memory is detached.
void mox_close(mox_reg_t &reg, bool attached) {
  if (_ovsend_procmsg_nodata(reg.moxfd, UNREGISTER, 0, 0, 0) < 0) {
    DOWN_MSG("[DOWN-00013] Failed to unregister from MOX. ");
    std::fflush(stdout);
    ovlog_quit();
  }
  msg_owner r{_ovread_procmsg_sync(reg.moxfd)};
  close(reg.moxfd);
  reg.moxfd = -1;
  if (attached) _shm_detach_sub();
}

// The scope's DOWN request on a registered, attached connection: 1 or -1.
int scoped_down(int fd) {
  const halst_opts &o = opts;
  switch (o.opt_flag) {
    case HALST_SOME_OF_SERVER:
    case HALST_ALL_OF_SERVER: {
      // A 3 in opt_flag2 says that a group was given too. The parser puts the server in opt_name
      // and the group in opt_name2 whichever option came first.
      const int svri = o.opt_flag2 == 3 ? _find_svri_by_svr_svg(o.opt_name.c_str(), o.opt_name2.c_str())
                                        : _get_svri_by_svrname(o.opt_name.c_str());
      if (svri < 0) {
        std::printf("Server(%s) is not in config\n", o.opt_name.c_str());
        return -1;
      }
      // With no running process nothing is sent, and the user gets the reason at once.
      if (_shmc.svr[svri].curproc <= 0) {
        std::printf("Server(%s) is not active\n", o.opt_name.c_str());
        return -1;
      }
      return halst_down_request(fd, o, svri);
    }
    case HALST_GROUP: {
      const int svgi = _get_svgi_by_svgname(o.opt_name.c_str());
      if (svgi < 0) {
        std::printf("Group (%s) is not in config\n", o.opt_name.c_str());
        return -1;
      }
      if (halst_down_request(fd, o, svgi) < 0) return -1;
      std::printf("\tHALST: group(%s) servers are down \n", o.opt_name.c_str());
      return 1;
    }
    case HALST_ALL_SERVERS:
      if (halst_down_request(fd, o, 0) < 0) return -1;
      std::printf("\tHALST: all ap servers are down \n");
      return 1;
    case HALST_SLOT: {
      // The parser admits at most 9 digits here, so the largest value, 999999999, fits an int.
      const int slot = std::atoi(o.opt_name.c_str());
      const int svri = _find_svri_by_spri(slot);
      if (svri < 0) {
        std::printf("spr_id(%d) is invalid\n", slot);
        return -1;
      }
      if (_shmc.svr[svri].curproc <= 0) {
        std::printf("spr_id(%s) is not active\n", o.opt_name.c_str());
        return -1;
      }
      // The slot itself is sent; the server index served only for the checks above.
      return halst_down_request(fd, o, slot);
    }
    case HALST_GRACEFUL:
      // The time limit takes the place of the index: -G 30 sends 30.
      if (halst_down_request(fd, o, o.opt_flag2) < 0) return -1;
      std::printf("\tHALST: Graceful Down \n");
      return 1;
    default: return -1;
  }
}

int local_down(int nodei) {
  const node_config_s &n = node[nodei];
  std::printf("\nHALST for node(%s) is starting: \n", n.name);
  std::fflush(stdout);
  if (set_environment(n) < 0) return -1;
  mox_reg_t reg;
  std::memset(&reg, 0, sizeof reg);
  reg.procname = "DOWN";
  const int r = _register_to_mox_once(&reg);
  if (r < 0) {
    // What a crashed run left behind is cleared here as well.
    if (_orvane_boot_check(nodei) == 1) return -1;
    // Of the registration failures, -2 alone is reported here as a system that is not running.
    if (r == -2) DOWN_MSG("[DOWN-00011] Orvane is not running. ");
    return -1;
  }
  _ovset_fd(reg.moxfd, 1);
  int result;
  bool attached = false;
  // A whole-node shutdown needs no lookup and so no shared memory. The other scopes go through
  // scoped_down, which reads _shmc, so they attach first. Either way mox_close runs afterwards.
  if (opts.opt_flag == HALST_NODE) {
    result = halst_down_request(reg.moxfd, opts, 0);
    std::printf(result > 0 ? "\tHALST: Orvane is down \n" : "down request failed\n");
  } else if (_init_shm_sub(reg.shmkey, reg.shmkey2, reg.shmsize) < 0) {
    DOWN_MSG("[DOWN-00012] Failed to attach to the shared memory segment. ");
    result = -1;
  } else {
    attached = true;
    result = scoped_down(reg.moxfd);
  }
  mox_close(reg, attached);
  return result;
}

int remote_down(int nodei) {
  const node_config_s &n = node[nodei];
  // With -n the command line already names the node; otherwise this node's name is passed along.
  const std::string text = boottool_remote_args(tool_argc, tool_argv, opts.nflag ? nullptr : n.name);
  std::printf("HALST: rdown start for rnode (%s)\n", n.name);
  std::fflush(stdout);
  int type = 0;
  std::string reply;
  switch (boottool_remote_exchange(n, RDOWN, text, 1, &type, &reply)) {
    case BOOTTOOL_REMOTE_CONNECT:
      DOWN_MSG("[DOWN-00005] Failed to connect to remote node. node=%s, racport=%d ", n.name,
               n.racport > 0 ? n.racport : BOOTTOOL_RAC_PORT);
      return -1;
    case BOOTTOOL_REMOTE_SEND: DOWN_MSG("[DOWN-00006] Failed to send message to remote node. "); return -1;
    case BOOTTOOL_REMOTE_HEADER:
    case BOOTTOOL_REMOTE_BODY: DOWN_MSG("[DOWN-00007] Failed to receive message from remote node. "); return -1;
    default: break;
  }
  if (!reply.empty()) std::printf("%s \n", reply.c_str());
  else std::printf("No message from rnode (%s) \n", n.name);
  // Success rests on the reply type alone; the text, empty or not, is just shown.
  return type == ovmsg_reply_ok(RDOWN) ? 1 : -1;
}

// Waits before the shutdown, printing the seconds left.
void countdown(int seconds) {
  // For 12 seconds this prints 12, waits 7, and the loop then prints 5 to 1 with a second each, 12
  // in total. Values up to 5 go straight to the loop.
  if (seconds > 5) {
    std::printf("Will be down after %d seconds\n", seconds);
    std::fflush(stdout);
    _orvane_real_wait(seconds - 5);
    seconds = 5;
  }
  for (; seconds >= 1; --seconds) {
    std::printf("Will be down after %d seconds\n", seconds);
    std::fflush(stdout);
    _orvane_real_wait(1);
  }
}

}  // namespace

int halst_main(int argc, char **argv) {
  _orvane_my_tproc = TPROC_DOWN;
  ovlog_set_profile(OVLOG_PROFILE_TOOL, OVLOGGER_NONE);
  // Kept for remote_down, which builds its request from the original command line.
  tool_argc = argc;
  tool_argv = argv;
  halst_opts &o = opts;
  _set_orvanedir();
  const int parsed = halst_parse_options(argc, argv, &o);
  if (parsed != HALST_PARSE_GO) return parsed == HALST_PARSE_DONE ? 0 : 1;
  std::string path;
  if (boottool_read_config(o.fflag ? &o.config_name : nullptr, &path) < 0) return 1;
  _orvane_prefer_ipv6_init();

  char host[256];
  if (boottool_short_hostname(host, sizeof host) < 0) {
    DOWN_MSG("[DOWN-00001] Failed to get the host name. gethostname failed. ");
    return 1;
  }
  // This host must be in the configuration even when -n names another node.
  const int local = boottool_node_by_host(host);
  if (local < 0) {
    DOWN_MSG("[DOWN-00002] Cannot find NODE with the current host name (%s). Check the configuration file. ", host);
    return 1;
  }
  const int nodes = section_count[SEC_NODE];
  // Stays -1 without -n; a negative value after a lookup means an unknown name, refused before the
  // countdown starts.
  int chosen = -1;
  if (o.nflag) chosen = boottool_node_by_name(o.node_name.c_str());
  if (!o.zflag) {
    // A bare call asks, and so does -i when it would reach several nodes. With three nodes "-i"
    // asks, while "-i -n a" does not. -z skips the question altogether.
    bool ask = o.noflag || (nodes > 1 && o.immediate && !o.nflag);
    if (ask && !halst_confirm(o.opt_flag, 0)) return 1;
  }
  if (o.nflag && chosen < 0) {
    DOWN_MSG("[DOWN-00003] Cannot find NODE with the name specified by -n option (%s). Check the configuration file.",
             o.node_name.c_str());
    return 1;
  }
  if (o.wait_seconds > 0) countdown(o.wait_seconds);

  // A node that could not be stopped makes the run fail, so that a caller can tell.
  const int result = boottool_run_nodes(local, o.nflag ? chosen : -1, local_down, remote_down);
  std::printf("\n");
  std::fflush(stdout);
  return result < 0 ? 1 : 0;
}
