// Commands whose work the handlers do, answered in JSON: logsync, cachelist, clilisten, restat,
// discon, cacherefresh.
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "korad.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "ovstr.h"
#include "peltra.h"

namespace {


// Tests curkiv, not the configured count in kiv: a node may have handlers configured while none is
// running.
bool kiv_running() { return _shmc.node != nullptr && _shmc.node->curkiv > 0; }

// Status of this node only, or 0 when the statistics segment is not attached.
int node_status() { return _shms.node != nullptr ? _shms.node[adm.my_nodeno].status : 0; }

// Sends a request without data to MOX and waits for its reply through pel_exchange. A negative
// result means failure, and pel_clilisten shows the two kinds: -1 not sent, -2 no response. On
// success the caller gets the reply header through reply.
int ask(int msgtype, int data1, int data2, int flags, header_t **reply) {
  return pel_exchange(_ovsend_procmsg_nodata(adm.moxfd, msgtype, data1, data2, flags), msgtype, reply);
}

}  // namespace

int pel_logsync(int, char **, const char *) {
  if (!kiv_running()) {
    pel_log("[WEBADM-00051] logsync: There are no running KIV processes. ");
    error_msg(500, "no running KIV processes");
    return -1;
  }
  header_t *hp = nullptr;
  const int r = ask(LOGSYNC, 0, 0, 0, &hp);
  // Wrapped straight after the exchange, so the reply is held by one object across the different
  // returns below.
  adm_msg reply(hp);
  // The result is tested before reply is used, because hp may still be null after a failed
  // exchange.
  if (r < 0) {
    pel_log("[WEBADM-00052] logsync: LOGSYNC to MOX failed. ");
    error_msg(500, "failed to send LOGSYNC to MOX");
    return -1;
  }
  // The exchange can succeed while the request was refused; only the matching ok type means the
  // logs were synced.
  if (reply->msgtype != ovmsg_reply_ok(LOGSYNC)) {
    error_msg(400, "MOX indicates LOGSYNC failed");
    return -1;
  }
  success_msg("all logs are synced");
  return 1;
}

int pel_cachelist(int argc, char **, const char *) {
  if (!kiv_running()) {
    error_msg(500, "no running KIV processes");
    return -1;
  }
  // The command takes no arguments, and an extra word is refused before anything is sent to MOX.
  if (argc > 1) {
    error_msg(400, "invalid cachelist command");
    return -1;
  }
  header_t *hp = nullptr;
  const int r = ask(DUMP_KIVINFO, 0, 0, 0, &hp);
  adm_msg reply(hp);
  if (r < 0) {
    error_msg(500, "failed to send DUMP_KIVINFO to MOX");
    return -1;
  }
  // A reply of a different type is a refusal by MOX, reported apart from a failed exchange.
  if (reply->msgtype != ovmsg_reply_ok(DUMP_KIVINFO)) {
    error_msg(500, "failed to dump KIV cache content to a file");
    return -1;
  }
  success_msg("dump files are created in the Orvane directory");
  return 1;
}

int pel_clilisten(int argc, char **argv, const char *) {
  if (!kiv_running()) {
    pel_log("[WEBADM-00044] clilisten: There are no running KIV processes. ");
    error_msg(500, "no running KIV processes");
    return -1;
  }
  const int status = node_status();
  // Without an argument the command only reports the node's status and changes nothing.
  if (argc < 2) {
    success_msg("current clilisten status is %s", status >= 0 && status < OVST_STR_COUNT ? _status_str_tab[status] : "");
    return 1;
  }
  const bool on = strcasecmp(argv[1], "on") == 0;
  if (!on && strcasecmp(argv[1], "off") != 0) {
    error_msg(400, "unknown clilisten command option (%s)", argv[1]);
    return -1;
  }
  const bool blocked = status == OVST_BLOCK_LISTEN;
  // Only a real change is sent. "on" needs a blocked node and "off" an unblocked one; if on is
  // true and blocked is false, the node is already listening, and in the opposite case it is
  // already blocked.
  if (on != blocked) {
    error_msg(400, on ? "clilisten is already resumed" : "clilisten is already blocked");
    return -1;
  }
  header_t *hp = nullptr;
  // The flag carries the wanted state: 1 resumes listening and 0 blocks it.
  const int r = ask(CLILISTEN, 0, -1, on ? 1 : 0, &hp);
  adm_msg reply(hp);
  if (r == -1) {
    pel_log("[WEBADM-00045] clilisten: Failed to send CLILISTEN to MOX. ");
    error_msg(500, "failed to send CLILISTEN to MOX");
    return -1;
  }
  if (r == -2) {
    pel_log("[WEBADM-00046] clilisten: No response from MOX regarding CLILISTEN. ");
    error_msg(500, "no response from MOX regarding CLILISTEN");
    return -1;
  }
  if (reply->msgtype == ovmsg_reply_err(CLILISTEN)) {
    pel_log("[WEBADM-00047] clilisten: MOX indicates CLILISTEN failed. ");
    error_msg(500, "MOX indicates CLILISTEN failed");
    return -1;
  }
  success_msg(on ? "clilisten is resumed" : "clilisten is blocked");
  return 1;
}

int pel_restat(int argc, char **argv, const char *) {
  // Accepts "-a", "-a name" and "-v name". From here on argv[1] is exactly one of the two options,
  // so its second character is enough to tell them apart.
  if (argc < 2 || argc > 3 || (std::strcmp(argv[1], "-a") != 0 && std::strcmp(argv[1], "-v") != 0) ||
      (argv[1][1] == 'v' && argc == 2)) {
    error_msg(400, "invalid restat command");
    return -1;
  }
  // -a with a name clears nothing, as the console does.
  if (argv[1][1] == 'a' && argc == 3) return 1;
  const char *name = nullptr;
  int svri = -1;
  if (argv[1][1] == 'v') {
    // The search starts at server 0. It returns the index of a match, with its name in name, or a
    // negative number when nothing matches.
    svri = _find_svri_by_svr_pattern(argv[2], 0, &name);
    if (svri < 0) {
      error_msg(400, "invalid server name (%s)", argv[2]);
      return -1;
    }
  }
  // Kind 4 clears everything and goes out with server -1; kind 1 clears the one server whose index
  // is sent.
  const int kind = argv[1][1] == 'a' ? 4 : 1;
  // Each matching server gets its own CLEAR and its own message. A failure stops the loop, but
  // servers cleared before it stay cleared.
  do {
    header_t *hp = nullptr;
    const int r = ask(CLEAR, kind == 4 ? -1 : svri, kind, 0, &hp);
    adm_msg reply(hp);
    if (r < 0) {
      pel_log("[WEBADM-00058] CLEAR to MOX failed. ");
      error_msg(500, "failed to sedn CLEAR to MOX");
      return -1;
    }
    if (reply->msgtype != ovmsg_reply_ok(CLEAR)) {
      error_msg(500, "MOX indicates CLEAR failed");
      return -1;
    }
    success_msg("%s", adm_clear_text(kind, name, svri, reply->rcode).c_str());
    if (kind == 4) break;
    // Continues behind the last match. If the pattern fits servers 2 and 5, the searches start at
    // 0, 3 and 6, and the last one ends the loop.
    svri = _find_svri_by_svr_pattern(argv[2], svri + 1, &name);
  } while (svri >= 0);
  return 1;
}

namespace {

// Null and the empty string are refused first, so that atoi is given at least one character to
// convert.
bool digits(const char *s) { return s != nullptr && s[0] != '\0' && _is_all_digit(s); }

// One handler's DISCON: 1 answered (done or refused, each written), -1 the request failed.
int discon_one(int kivno, int value, int flags) {
  header_t *hp = nullptr;
  const int r = ask(DISCON, kivno, value, flags, &hp);
  adm_msg reply(hp);
  if (r < 0) {
    pel_log("[WEBADM-00057] discon: DISCON to MOX failed. ");
    error_msg(500, "failed to send DISCON to MOX");
    return -1;
  }
  if (reply->msgtype != ovmsg_reply_ok(DISCON)) {
    // A refusal is written as an error but still returns 1, because MOX did answer. pel_discon
    // therefore counts only failed exchanges.
    switch (reply->rcode) {
      case 103: error_msg(500, "invalid client index: kiv=%d, clino=%d)", kivno, value); break;
      case 113: error_msg(500, "KIV(%d) is not ready", kivno); break;
      case 153: error_msg(500, "client(%d:%d) is not ready", kivno, value); break;
      case 154: error_msg(500, "client(%d:%d) is running: cannot disconnect client", kivno, value); break;
      default: error_msg(500, "failed to disconnect client(%d:%d): unknown error (%d)", kivno, value, reply->rcode);
    }
    return 1;
  }
  // Bit 2 is tested before bit 1, so when both are set the message names the idle time held in
  // value.
  if (flags & 2)
    success_msg("client(kiv%d, idletime>%d) are disconnected", kivno, value);
  else if (flags & 1)
    success_msg("client(kiv%d) are disconnected", kivno);
  else
    success_msg("client(kiv%d:%d) is disconnected", kivno, value);
  return 1;
}

}  // namespace

int pel_discon(int argc, char **argv, const char *) {
  if (argc < 2) {
    error_msg(400, "invalid discon command");
    return -1;
  }
  // A kivno of -1 means no handler was chosen and the request goes to each one. value holds either
  // the idle time of -i or the client id of -c, so these two options cannot be combined.
  int flags = 0, value = 0, kivno = -1;
  // Options in the order given: -h, -i and -c take the next word; -a and -f stand alone.
  for (int k = 1; k < argc; k++) {
    const std::string w = argv[k];
    const char *next = k + 1 < argc ? argv[k + 1] : nullptr;
    if (w == "-a") {
      // The comma expression writes the error and then returns -1. The conflict is tested under
      // both options, since they may come in either order.
      if (flags & OVADM_DISCON_CLIENT) return error_msg(400, "conflict options: -a and -c options cannot be used at the same time"), -1;
      flags |= OVADM_DISCON_ALL;
    } else if (w == "-f") {
      flags |= OVADM_DISCON_FORCE;
    } else if (w == "-h") {
      if (next == nullptr) return error_msg(400, "kiv # is missing for -h option"), -1;
      if (!digits(next)) return error_msg(400, "invalid kiv (%s)", next), -1;
      kivno = std::atoi(next);
      // Steps over the word just used as a value, which would otherwise be read as an option.
      k++;
    } else if (w == "-i") {
      if (flags & OVADM_DISCON_CLIENT) return error_msg(400, "conflict options: -i and -c options cannot be used at the same time"), -1;
      if (next == nullptr) return error_msg(400, "idle time value is missing for -i option"), -1;
      if (!digits(next)) return error_msg(400, "invalid idle time (%s)", next), -1;
      flags |= OVADM_DISCON_IDLE;
      value = std::atoi(next);
      k++;
    } else if (w == "-c") {
      if (flags & OVADM_DISCON_ALL) return error_msg(400, "conflict options: -c and -a options cannot be used at the same time"), -1;
      if (flags & OVADM_DISCON_IDLE) return error_msg(400, "conflict options: -c and -i options cannot be used at the same time"), -1;
      if (next == nullptr) return error_msg(400, "client id is missing for -c option"), -1;
      if (!digits(next)) return error_msg(400, "invalid client id (%s)", next), -1;
      flags |= OVADM_DISCON_CLIENT;
      value = std::atoi(next);
      k++;
    } else {
      error_msg(400, "unknown discon command option (%s)", argv[k]);
      return -1;
    }
  }
  // -h and -f only narrow or modify a request; they do not say which clients to disconnect.
  if (!(flags & (OVADM_DISCON_ALL | OVADM_DISCON_IDLE | OVADM_DISCON_CLIENT))) {
    error_msg(400, "invalid discon command: -a or -i or -c option is required");
    return -1;
  }
  const int running = _shmc.node != nullptr ? _shmc.node->curkiv : 0;
  // With 4 handlers running, 0 to 3 are accepted and 4 is refused. The default of -1 always passes
  // this test.
  if (kivno >= running) {
    pel_log("[WEBADM-00056] discon: KIV %d has not started. ", kivno);
    error_msg(400, "invalid kiv index (%d)", kivno);
    return -1;
  }
  int matched = 0, failed = 0;
  // Goes over the configured handlers, not just the running ones; for one that is not ready, MOX
  // can answer with code 113, which discon_one reports.
  for (int k = 0; _shmc.node != nullptr && k < _shmc.node->kiv; k++) {
    if (kivno >= 0 && k != kivno) continue;
    matched++;
    // A failed request does not stop the loop, so the remaining handlers are still asked and the
    // failure shows only in the final result.
    if (discon_one(k, value, flags) < 0) failed++;
  }
  // Reached when shared memory has no node or no handler is configured, so that the command does
  // not end without an answer.
  if (matched == 0) {
    error_msg(400, "discon request failed: invalid kivno(%d)", kivno);
    return -1;
  }
  return failed > 0 ? -1 : 1;
}

int pel_cacherefresh(int argc, char **argv, const char *) {
  if (!kiv_running()) {
    pel_log("[WEBADM-00049] cacherefresh: There are no running KIV processes. ");
    error_msg(500, "no running KIV processes");
    return -1;
  }
  if (argc < 2) {
    error_msg(400, "invalid cacherefresh command");
    return -1;
  }
  int flags = 0;
  const char *pattern = nullptr;
  for (int k = 1; k < argc; k++) {
    const std::string w = argv[k];
    // Each kind of cache has its own hex digit, so options can be combined. -a equals -d, -h, -i,
    // -j and -r together: 0x100 + 0x10 + 0x1 + 0x1000 + 0x10000 = 0x11111.
    if (w == "-a") flags |= 0x11111;
    else if (w == "-d") flags |= 0x100;
    else if (w == "-h") flags |= 0x10;
    else if (w == "-i") flags |= 0x1;
    else if (w == "-j") flags |= 0x1000;
    else if (w == "-r") flags |= 0x10000;
    else if (w == "-u") {
      if (k + 1 >= argc) {
        error_msg(400, "url argument is required");
        return -1;
      }
      flags |= 0x100000;
      // Takes the next word whatever it looks like, even one starting with '-'. If -u is repeated,
      // the last pattern is used.
      pattern = argv[++k];
    } else {
      error_msg(400, "unknown cacherefresh command option (%s)", argv[k]);
      return -1;
    }
  }
  // A pattern alone names every kind of cache.
  if (flags == 0x100000) flags = 0x111111;
  header_t *hp = nullptr;
  // The length includes the terminating null, so the pattern arrives as a complete C string. ask
  // cannot be used here because it sends requests without data.
  const int sent = pattern != nullptr ? _ovsend_procmsg_data(adm.moxfd, CACHEREFRESH, 0, 0, flags, (int)std::strlen(pattern) + 1, pattern)
                                      : _ovsend_procmsg_nodata(adm.moxfd, CACHEREFRESH, 0, 0, flags);
  const int r = pel_exchange(sent, CACHEREFRESH, &hp);
  adm_msg reply(hp);
  if (r < 0) {
    pel_log("[WEBADM-00050] cacherefresh: CACHEREFRESH to MOX failed. ");
    error_msg(500, "failed to send CACHEREFRESH to MOX");
    return -1;
  }
  if (reply->msgtype != ovmsg_reply_ok(CACHEREFRESH)) {
    error_msg(400, "MOX indicates CACHEREFRESH failed");
    return -1;
  }
  success_msg("%s", adm_cacherefresh_line(flags, pattern).c_str());
  return 1;
}
