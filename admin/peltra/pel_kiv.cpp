// Commands whose work the handlers do, answered in JSON: logsync, cachelist, clilisten.
#include <strings.h>

#include "korad.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovmsg.h"
#include "ovshm.h"
#include "ovstatus.h"
#include "peltra.h"

namespace {

constexpr int STATUS_BLOCK_LISTEN = 25;

bool kiv_running() { return _shmc.node != nullptr && _shmc.node->curkiv > 0; }

int node_status() { return _shms.node != nullptr ? _shms.node[adm.my_nodeno].status : 0; }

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
  adm_msg reply(hp);
  if (r < 0) {
    pel_log("[WEBADM-00052] logsync: LOGSYNC to MOX failed. ");
    error_msg(500, "failed to send LOGSYNC to MOX");
    return -1;
  }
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
  if (argc < 2) {
    success_msg("current clilisten status is %s", status >= 0 && status < OVST_STR_COUNT ? _status_str_tab[status] : "");
    return 1;
  }
  const bool on = strcasecmp(argv[1], "on") == 0;
  if (!on && strcasecmp(argv[1], "off") != 0) {
    error_msg(400, "unknown clilisten command option (%s)", argv[1]);
    return -1;
  }
  const bool blocked = status == STATUS_BLOCK_LISTEN;
  if (on != blocked) {
    error_msg(400, on ? "clilisten is already resumed" : "clilisten is already blocked");
    return -1;
  }
  header_t *hp = nullptr;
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
