// Commands that act on server queues, loggers and server programs: qpurge, ll and rebootsvr,
// answered with the web texts (the console prints its own lines for the same work).
#include <unistd.h>

#include <cstdint>
#include <string>

#include "korad.h"
#include "ovcfg_lookup.h"
#include "ovconfig.h"
#include "ovipc.h"
#include "ovlog.h"
#include "ovmsg.h"
#include "ovsection.h"
#include "ovshm.h"
#include "peltra.h"

namespace {

// The manager's processes of a stopped server need a moment to leave before the copy replaces
// the program they were started from.
constexpr unsigned REBOOT_SETTLE_SECONDS = 3;

// The option names of a set of logger option bits, comma-separated.
std::string option_names(int bits) {
  // Walks the bits 1, 2, 4 and 8 in that order: 5 gives the names of 1 and 4 with a comma between
  // them. Higher bits are ignored.
  std::string text;
  for (int bit = 1; bit <= 8; bit <<= 1) {
    if (!(bits & bit)) continue;
    if (!text.empty()) text += ",";
    const char *name = ovlog_get_options_str(bit);
    text += name != nullptr ? name : "";
  }
  return text;
}

// One request to the manager answered by its N+1000 reply: 1 done, -1 refused or failed (the
// error object written by the caller's texts).
// Each case has its answer text and, where the command logs it, its coded line (or null).
struct mox_texts {
  const char *send_failed, *send_failed_log;
  const char *no_reply, *no_reply_log;
  const char *unexpected, *unexpected_log;  // the answer holds one %x for the reply's type
};

// Turns the three ways a request can fail into the caller's texts. *hp may be set even when -1 is
// returned, because a reply of the wrong type has arrived by then, so the caller has to take
// charge of it on every path.
int ask_mox(int sent, int msgtype, const mox_texts &t, header_t **hp) {
  const int r = pel_exchange(sent, msgtype, hp);
  if (r == -1) {
    if (t.send_failed_log != nullptr) pel_log("%s", t.send_failed_log);
    error_msg(500, "%s", t.send_failed);
    return -1;
  }
  if (r == -2) {
    if (t.no_reply_log != nullptr) pel_log("%s", t.no_reply_log);
    error_msg(500, "%s", t.no_reply);
    return -1;
  }
  if ((*hp)->msgtype != ovmsg_reply_ok(msgtype)) {
    if (t.unexpected_log != nullptr) pel_log("%s", t.unexpected_log);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The texts are this file's constants, each with one %x.
    error_msg(500, t.unexpected, (unsigned)(*hp)->msgtype);
#pragma GCC diagnostic pop
    return -1;
  }
  return 1;
}

}  // namespace

int pel_qpurge(int argc, char **argv, const char *) {
  if (argc < 3) {
    error_msg(400, "invalid qpurge command");
    return -1;
  }
  const int kind = adm_option_code(argv[1]);
  // A word that is no option at all is answered here; a known option of another kind gets the
  // "invalid" answer further down.
  if (kind < 0) {
    error_msg(400, "unknown qpurge command option (%s)", argv[1]);
    return -1;
  }
  int index = -1;
  if (kind == OVADM_KIND_SERVER) {
    index = _get_svri_by_svrname(argv[2]);
    if (index < 0) {
      error_msg(400, "invalid server name (%s)", argv[2]);
      return -1;
    }
  } else if (kind == OVADM_KIND_SERVICE) {
    index = _find_svci_by_svc(argv[2]);
    if (index < 0) {
      error_msg(400, "invalid service name");
      return -1;
    }
  } else {
    error_msg(400, "invalid qpurge command option (%s)", argv[1]);
    return -1;
  }
  header_t *hp = nullptr;
  const mox_texts texts{"failed to send QPURGE to MOX",
                        "[WEBADM-00053] qpurge: Failed to send QPURGE to MOX. ",
                        "no response from MOX regarding QPURGE",
                        "[WEBADM-00054] qpurge: No response from MOX regarding QPURGE. ",
                        "unexpected response (msgtype=0x%x) from MOX",
                        "[WEBADM-00055] qpurge: Unexpected response from MOX regarding QPURGE. "};
  const int r = ask_mox(_ovsend_procmsg_nodata(adm.moxfd, QPURGE, kind, index, 0), QPURGE, texts, &hp);
  // Takes the reply before r is tested, so that one of an unexpected type is held too and not just
  // dropped by the early return.
  adm_msg reply(hp);
  if (r < 0) return -1;
  const std::string what = std::string(kind == OVADM_KIND_SERVER ? "server(" : "service(") + argv[2] + ")";
  // The number of purged requests comes back in the svci.cd field of the manager's reply.
  success_msg("q for %s is purged: purged_count=%d", what.c_str(), reply->svci.cd);
  return 1;
}

int pel_ll(int argc, char **argv, const char *) {
  if (argc != 4) {
    error_msg(400, "invalid loglevel command");
    return -1;
  }
  const int logger = ovlog_get_logger(argv[1]);
  if (logger < 0) {
    error_msg(400, "invalid logger name (%s)", argv[1]);
    return -1;
  }
  const std::string flag = argv[2];
  const char *text = argv[3];
  const char *lname = ovlog_get_logger_str(logger);
  // Tells the manager which setting of the logger changes: 1 for the level, 5 for the options, 6
  // for rotation by seconds and 7 for rotation by file size. Each branch also writes into done the
  // text that the success answer shows.
  int key;
  int64_t value = 0;
  std::string done;
  if (flag == "-l") {
    key = 1;
    value = ovlog_get_level(text);
    if (value < 0) {
      error_msg(400, "invalid log level (%s)", text);
      return -1;
    }
    done = std::string("level=") + text;
  } else if (flag == "-o") {
    // The set given replaces the logger's options; "-name" is no option list here.
    key = 5;
    const int bits = text[0] == '-' ? -1 : ovlog_get_options(text);
    if (bits < 0) {
      error_msg(400, "invalid logger option");
      return -1;
    }
    value = bits;
    // Built from the parsed bits, not from the text typed, so the answer shows the set that was
    // sent.
    done = "options=" + option_names(bits);
  } else if (flag == "-rs" || flag == "-rf") {
    const bool rs = flag == "-rs";
    key = rs ? 6 : 7;
    // Zero is accepted for both. Seconds must also fit 32 bits: 2147483647 passes and 2147483648
    // is refused with -rs, while -rf takes it as a file size.
    if (text[0] == '\0' || change_to_numeric(text, &value) < 0 || value < 0 || (rs && value > INT32_MAX)) {
      error_msg(400, rs ? "invalid logger rotatebyseconds" : "invalid logger rotatebyfilesize");
      return -1;
    }
    done = (rs ? "RotatebySeconds=" : "RotatebyFileSize=") + std::to_string(value);
  } else {
    error_msg(400, "unknown loglevel command option (%s)", argv[2]);
    return -1;
  }
  header_t *hp = nullptr;
  const mox_texts texts{"failed to send SET LOGLEVEL request to MOX", nullptr,
                        "no response from MOX regarding SET LOGLEVEL", nullptr,
                        "unexpected response (msgtype=0x%x) from MOX regarding SET LOGLEVEL", nullptr};
  // A log setting travels as an ordinary SET, with the logger number where other sections put
  // their record index.
  const int r = ask_mox(_ovsend_procmsg_nodata_3(adm.moxfd, SET, SEC_LOGLEVEL, logger, key, value), SET, texts, &hp);
  adm_msg reply(hp);
  if (r < 0) return -1;
  success_msg("loglevel changed for logger(%s): %s", lname != nullptr ? lname : argv[1], done.c_str());
  return 1;
}

// Names and program are checked first, so bad input changes nothing on the node. After that the
// order is fixed: suspend keeps new work away, down stops the server, the copy replaces its
// program, and only then is it booted and resumed.
int pel_rebootsvr(int argc, char **argv, const char *) {
  if (argc != 3) {
    error_msg(400, "server program path and server name are required");
    return -1;
  }
  const int svri = _get_svri_by_svrname(argv[2]);
  if (svri < 0) {
    error_msg(400, "invalid server name (%s)", argv[2]);
    return -1;
  }
  std::string from;
  const int found = adm_rbs_program(argv[1], &from);
  // Only -1 means that the file was not found; any other negative result is answered as not
  // executable.
  if (found == -1) {
    error_msg(400, "server program (%s) not found", argv[1]);
    return -1;
  }
  if (found < 0) {
    error_msg(400, "server program (%s) not executable", argv[1]);
    return -1;
  }
  std::string steps;
  {
    // The inner block ends the life of this reply before the slow steps begin and frees the names
    // hp, r and reply for the RESUME at the end.
    header_t *hp = nullptr;
    const int r = pel_exchange(_ovsend_procmsg_nodata(adm.moxfd, SUSPEND, OVADM_KIND_SERVER, svri, 0), SUSPEND, &hp);
    adm_msg reply(hp);
    if (r < 0 || reply->msgtype != ovmsg_reply_ok(SUSPEND)) {
      pel_log("[WEBADM-00025] Failed to send SUSPEND to MOX while processing reboot command. ");
      error_msg(500, "failed to send SUSPEND to MOX while processing reboot command");
      return -1;
    }
  }
  steps = "suspend ok";
  if (adm_rbs_down(svri) < 0) {
    // The server is already suspended here, so each failure from now until the boot first tries to
    // undo that. A failed SUSPEND above needs no such step.
    adm_rbs_resume_quietly(svri);
    error_msg(500, "failed to send DOWN to MOX while processing reboot command");
    return -1;
  }
  // The whole program stands still for these seconds; no other command is read or answered
  // meanwhile.
  sleep(REBOOT_SETTLE_SECONDS);
  steps += ", down ok";
  // The place to copy to is derived from the server's index; argv[1] only decides the source.
  const std::string to = adm_rbs_target(svri);
  if (!adm_rbs_copy(from, to)) {
    adm_rbs_resume_quietly(svri);
    error_msg(500, "failed to execute \"%s\" command while processing reboot command", ("cp " + from + " " + to).c_str());
    return -1;
  }
  steps += ", cp ok";
  adm_rbs_boot(svri);
  steps += ", boot ok";
  header_t *hp = nullptr;
  // Sent last, so that the server takes work again only after the new program has been booted.
  const int r = pel_exchange(_ovsend_procmsg_nodata(adm.moxfd, RESUME, OVADM_KIND_SERVER, svri, 0), RESUME, &hp);
  adm_msg reply(hp);
  if (r < 0 || reply->msgtype != ovmsg_reply_ok(RESUME)) {
    pel_log("[WEBADM-00026] Failed to send RESUME to MOX while processing reboot command. ");
    error_msg(500, "failed to send RESUME to MOX while processing reboot command");
    return -1;
  }
  steps += ", resume ok";
  // The collected steps appear in this answer only; a failed step is named by its own error text
  // instead.
  success_msg("%s, server (%s) is rebooted", steps.c_str(), argv[2]);
  return 1;
}
