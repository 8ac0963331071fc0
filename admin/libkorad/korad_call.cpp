// The call `korad`: one row per command code, and the helpers the commands share (handler range,
// name patterns, method and options texts).
#include <iterator>

#include "korad_int.h"
#include "ovfnmatch.h"
#include "ovshm.h"
#include "ovshm_attach.h"
#include "ovstatus.h"

namespace {

using cmd_fn = int (*)(void *buf, int opt);

// Serves administration commands through one entry point: korad finds the row for the code, checks
// the attachment, and passes buf and opt on, returning the handler's result unchanged. Since the
// rows share one signature, each handler must check and interpret buf itself. The functions after
// korad give handlers their name filters, running-handler lists and display texts.
struct cmd_row {
  int code;
  cmd_fn fn;
};

const cmd_row commands[] = {
    {KORAD_CLIINFO,     korad_cmd_cliinfo},
    {KORAD_QPURGE,      korad_cmd_qpurge},
    {KORAD_SUSPEND,     korad_cmd_suspend},
    {KORAD_RESUME,      korad_cmd_resume},
    {KORAD_CLEAR,       korad_cmd_clear},
    {KORAD_SVC_STAT,    korad_cmd_svc_stat},
    {KORAD_SPR_STAT,    korad_cmd_spr_stat},
    {KORAD_SVR_STAT,    korad_cmd_svr_stat},
    {KORAD_ORVANE_INFO, korad_cmd_orvane_info},
    {KORAD_DOMAIN_CONF, korad_cmd_domain_conf},
    {KORAD_NODE_CONF,   korad_cmd_node_conf},
    {KORAD_VHOST_CONF,  korad_cmd_vhost_conf},
    {KORAD_SVG_CONF,    korad_cmd_svg_conf},
    {KORAD_SVR_CONF,    korad_cmd_svr_conf},
    {KORAD_SVC_CONF,    korad_cmd_svc_conf},
};
static_assert(std::size(commands) == 15);

struct bit_name {
  unsigned bit;
  const char *name;
};

}  // namespace

// The row is looked up before the attachment is checked, so an unknown code gives KORAD_EBADARG
// even when detached.
extern "C" int korad(int cmd, void *buf, int opt) {
  for (const cmd_row &r : commands) {
    if (r.code != cmd) continue;
    // The segments and the manager connection go away on detaching; a call then must fail
    // rather than read unmapped memory.
    if (orvane_boot == 0 || _shmc.node == nullptr) return korad_fail(KORAD_ESYSTEM);
    return r.fn(buf, opt);
  }
  return korad_fail(KORAD_EBADARG);
}

// Null text accepts every name, while an empty pattern still goes through _match_wc.
bool korad_pattern::match(const char *name) const { return text == nullptr || _match_wc(name, text) == 1; }

korad_pattern korad_pattern_of(korad_header *h, int opt) {
  h->opt_char[sizeof h->opt_char - 1] = '\0';
  korad_pattern p;
  // This points into the caller's header rather than to a copy, so the pattern is valid only while
  // that buffer exists.
  if (opt & KORAD_OPT_NAME) p.text = h->opt_char;
  return p;
}

bool korad_kiv_running(int k) { return ovshm_kiv_row(_shms, k).status == OVST_READY; }

int korad_kiv_range(korad_header *h, int opt, std::span<int> out, int *n) {
  // The count is capped by the room in out: 120 handlers with room for 100 leave indexes 0 to 99,
  // and asking for 100 is a bad argument. The cast keeps the comparison signed, so a negative
  // count stays negative and lists nothing.
  const int kiv = _shmc.node->kiv < (int)out.size() ? _shmc.node->kiv : (int)out.size();
  *n = 0;
  if (opt & KORAD_OPT_KIV) {
    if (h->opt_int < 0 || h->opt_int >= kiv) return korad_fail(KORAD_EBADARG);
    if (!korad_kiv_running(h->opt_int)) return korad_fail(KORAD_ENOTRUNNING);
    out[(*n)++] = h->opt_int;
    return 1;
  }
  // Stopped handlers are skipped here, not reported as an error, so the result can be 1 with *n at
  // 0.
  for (int k = 0; k < kiv; k++)
    if (korad_kiv_running(k)) out[(*n)++] = k;
  return 1;
}

// Names follow table order, not bit order, and unlisted bits are ignored: 0x14 gives "PUT , HEAD",
// with the blank after PUT because it comes first.
std::string korad_method_text(int method) {
  static const bit_name words[] = {
      {0x1, "GET"},        {0x2, "POST"},      {0x10, "PUT"},     {0x4, "HEAD"},
      {0x20, "DELETE"},    {0x8000000, "CONNECT"}, {0x8, "OPTIONS"}, {0x40, "TRACE"},
  };
  std::string out;
  for (const bit_name &w : words) {
    if (((unsigned)method & w.bit) == 0) continue;
    if (!out.empty()) {
      out += ", ";
      out += w.name;
      continue;
    }
    out = w.name;
    // Readers of this text expect a blank after a first name other than GET and POST.
    if (w.bit != 0x1 && w.bit != 0x2) out += ' ';
  }
  return out;
}

std::string korad_options_text(int options) {
  // Only this exact value gives "ALL". It lacks the INDEX bit 0x8000000, so adding that bit yields
  // the separate names instead.
  if (options == 0x7FFFFFF) return "ALL";
  static const bit_name words[] = {
      {0x1, "HTML"}, {0x2, "CGI"}, {0x4, "SSI"}, {0x8000000, "INDEX"}, {0x8, "PHP"}, {0x10, "ZSV"}, {0xFF00, "USER"},
  };
  std::string out;
  for (const bit_name &w : words) {
    // One common bit is enough, so 0x0300 gives a single "USER" although it sets two bits of the
    // 0xFF00 mask.
    if (((unsigned)options & w.bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += w.name;
  }
  return out;
}

const char *korad_status_name(int status) {
  return status >= 0 && status < OVST_SHORTSTR_COUNT ? _status_shortstr_tab[status] : "UNKNOWN";
}
