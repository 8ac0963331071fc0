// Argument texts of the programs the boot tool starts, and the preceding-command rule that puts
// another program in front of them.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stenk.h"

namespace {

// Builds a string of any length in two passes: the first only measures, the second writes. A
// negative or zero length from the measuring pass gives an empty string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  // The measuring call uses up ap, so the writing pass needs a copy taken before it.
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? (size_t)n : 0, '\0');
  // The size counts the terminating null, which lands on the string's own terminator just past its
  // n characters.
  if (n > 0) std::vsnprintf(s.data(), (size_t)n + 1, fmt, ap2);
  va_end(ap2);
  return s;
}

// The trailing space belongs to the option, so the formats put the next option straight after its
// %s and no gap is left when it is off.
const char *dopt(bool on) { return on ? "-D " : ""; }
const char *lopt(bool on) { return on ? "-L" : ""; }

// Appends to out and keeps what is already there. Runs of separators give no empty words, and
// quotes have no meaning, so an argument can't contain a blank.
void split_words(const std::string &text, std::vector<std::string> *out) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const size_t s = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > s) out->emplace_back(text, s, i - s);
  }
}

}  // namespace

std::string stenk_mox_text(const stenk_engine_args &a, int level) {
  // Both formats take the same arguments in the same order and differ only in -z. Level 2, domain
  // d and pid 77 with no flags give "-l 0x2 -I d_77 -b 77 " followed by moxopt.
  std::string t = format(a.zflag_one_kiv ? "-l 0x%x -I %s_%d %s-z -b %d %s %s" : "-l 0x%x -I %s_%d %s-b %d %s %s",
                         (unsigned)level, a.domain, a.pid, dopt(a.dflag), a.pid, a.moxopt, lopt(a.verbose_log));
  if (a.mox_name != nullptr) {
    t += " -N ";
    t += a.mox_name;
  }
  return t;
}

std::string stenk_pyl_text(const stenk_engine_args &a, int level) {
  return format("-l 0x%x -I %s_%d %s%s-b %d ", (unsigned)level, a.domain, a.pid, dopt(a.dflag), a.block ? "-B " : "",
                a.pid);
}

std::string stenk_kiv_text(const stenk_engine_args &a, int level) {
  return format(a.zflag_one_kiv ? "-l 0x%x -I %s_%d %s-z -b %d %s %s %s" : "-l 0x%x -I %s_%d %s-b %d %s %s %s",
                (unsigned)level, a.domain, a.pid, dopt(a.dflag), a.pid, a.kivopt, a.debug_kiv_memory ? "-m " : "",
                lopt(a.verbose_log));
}

// With otext "x", "-a" becomes "-a -- x" and "-a -- b" becomes "-a -- b x".
std::string stenk_clopt_text(const char *clopt, bool oflag, const std::string &otext) {
  std::string t = clopt;
  if (oflag) {
    // The -o text always lands behind the "--" that ends the server's own options.
    if (t.empty()) t = "-- ";
    else if (t.find("--") != std::string::npos) t += " ";
    else t += " -- ";
    t += otext;
  }
  // The cut comes after the join, so the end of the -o text is lost first.
  if (t.size() > (size_t)STENK_ARG_MAX) t.resize(STENK_ARG_MAX);
  return t;
}

std::string stenk_svr_text(int level, const char *domain, int pid, bool dflag, const char *svrname, bool with_group,
                           int svgno) {
  // Level -1 means the program takes no level, and -l is left out. Both forms below end in a space
  // so that the caller can append the server's own options directly.
  std::string t = level != -1 ? format("-l 0x%x ", (unsigned)level) : "";
  if (with_group) t += format("-I %s_%d %s-b %d -s %s -g %d ", domain, pid, dopt(dflag), pid, svrname, svgno);
  else t += format("-I %s_%d %s-b %d -s %s ", domain, pid, dopt(dflag), pid, svrname);
  return t;
}

// A preceding command "wrap -x" before mox gives path "wrap" and arguments wrap, -x, mox, then the
// words of text. default_path is then unused, and the preceding command gets only progname. A null
// or blank precmd counts as none.
stenk_cmd stenk_compose(const std::string &default_path, const char *progname, const char *precmd,
                        const std::string &text) {
  stenk_cmd c;
  std::vector<std::string> pre;
  if (precmd != nullptr) split_words(precmd, &pre);
  if (pre.empty()) {
    c.path = default_path;
    c.argv.emplace_back(progname);
  } else {
    c.path = pre[0];
    c.argv = pre;
    c.argv.emplace_back(progname);
  }
  split_words(text, &c.argv);
  return c;
}
