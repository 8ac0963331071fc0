// Argument vectors the boot tool composes for the manager, the listener, the handlers and the
// server processes, with the -z rule, the preceding commands and the CLOPT rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "stenk.h"

namespace {

// Option texts are built for each kind of process, split into words and compared as one line of
// the form "path | words". The text functions turn a stenk_engine_args, or the single values of a
// server, into an option string, and stenk_compose() joins it with the program name and an
// optional preceding command. The preceding commands live in the global stenk, so the test that
// fills them clears the table before and after its work.
std::string joined(const stenk_cmd &c) {
  std::string s = c.path + " |";
  for (const std::string &w : c.argv) s += " " + w;
  return s;
}

// Domain and pid together give the "dom_4711" behind -I in the expected lines. The option texts
// start empty, and the rows change only what they test.
stenk_engine_args base() {
  stenk_engine_args a{};
  a.domain = "dom";
  a.pid = 4711;
  a.moxopt = "";
  a.kivopt = "";
  return a;
}

struct engine_row {
  const char *name;
  stenk_engine_args args;
  const char *mox, *pyl, *kiv;
};

TEST(StenkArgv, EngineCommandLines) {
  stenk_engine_args z = base();
  // The flag reaches the manager and the handler, while the listener's line stays as in the plain
  // row.
  z.zflag_one_kiv = true;
  stenk_engine_args flags = base();
  // The three flags spread differently: -D goes to all three processes, -B to the listener only,
  // and -L to the manager and the handler.
  flags.dflag = flags.block = flags.verbose_log = true;
  flags.mox_name = "nm";
  stenk_engine_args opts = base();
  // The two blanks must not produce an empty word: the expected line has "-x 9".
  opts.moxopt = "-x  9";
  opts.kivopt = "-k 1 -q";
  opts.debug_kiv_memory = true;
  const engine_row rows[] = {
      {"plain", base(), "/b/mox | mox -l 0x2 -I dom_4711 -b 4711", "/b/pyl | pyl -l 0x3 -I dom_4711 -b 4711",
       "/b/kiv | kiv -l 0x1 -I dom_4711 -b 4711"},
      {"one handler with -z", z, "/b/mox | mox -l 0x2 -I dom_4711 -z -b 4711", "/b/pyl | pyl -l 0x3 -I dom_4711 -b 4711",
       "/b/kiv | kiv -l 0x1 -I dom_4711 -z -b 4711"},
      {"-D -B -L -N", flags, "/b/mox | mox -l 0x2 -I dom_4711 -D -b 4711 -L -N nm",
       "/b/pyl | pyl -l 0x3 -I dom_4711 -D -B -b 4711", "/b/kiv | kiv -l 0x1 -I dom_4711 -D -b 4711 -L"},
      {"node options and handler memory debugging", opts, "/b/mox | mox -l 0x2 -I dom_4711 -b 4711 -x 9",
       "/b/pyl | pyl -l 0x3 -I dom_4711 -b 4711", "/b/kiv | kiv -l 0x1 -I dom_4711 -b 4711 -k 1 -q -m"},
  };
  for (const engine_row &r : rows) {
    // The levels 2, 3 and 1 differ on purpose in these three calls, so a mixed-up level shows in
    // the -l word.
    EXPECT_EQ(joined(stenk_compose("/b/mox", "mox", nullptr, stenk_mox_text(r.args, 2))), r.mox) << r.name;
    EXPECT_EQ(joined(stenk_compose("/b/pyl", "pyl", nullptr, stenk_pyl_text(r.args, 3))), r.pyl) << r.name;
    EXPECT_EQ(joined(stenk_compose("/b/kiv", "kiv", nullptr, stenk_kiv_text(r.args, 1))), r.kiv) << r.name;
  }
}

TEST(StenkArgv, HandlerMUsesPrecedingCommandMModuloTheirCount) {
  std::memset(stenk.precmd, 0, sizeof stenk.precmd);
  std::strcpy(stenk.precmd[2].command[0], "/usr/bin/env A=1");
  std::strcpy(stenk.precmd[2].command[1], "/opt/wrap  --trace x");
  stenk.precmd[2].command_entries = 2;
  const char *expected[] = {
      "/usr/bin/env | /usr/bin/env A=1 kiv -l 0x2 -I dom_4711 -b 4711",
      "/opt/wrap | /opt/wrap --trace x kiv -l 0x2 -I dom_4711 -b 4711",
      "/usr/bin/env | /usr/bin/env A=1 kiv -l 0x2 -I dom_4711 -b 4711",
  };
  // With two commands, handler 2 gets 2 % 2 = 0 and so the first one again. The path becomes the
  // first word of the preceding command, and the handler appears behind it under its short name.
  for (int m = 0; m < 3; ++m)
    EXPECT_EQ(joined(stenk_compose("/b/kiv", "kiv", stenk_precmd_text(2, m), stenk_kiv_text(base(), 2))), expected[m])
        << "handler " << m;
  EXPECT_EQ(stenk_precmd_text(0, 0), nullptr) << "a kind without an entry has no command";
  std::memset(stenk.precmd, 0, sizeof stenk.precmd);
}

TEST(StenkArgv, ClientOptionsLandBehindTheSeparator) {
  const struct {
    const char *clopt;
    bool oflag;
    const char *otext;
    const char *expected;
  } rows[] = {
      {"-x 1", false, "", "-x 1"},
      {"-x 1", true, "a b", "-x 1 -- a b"},
      {"-x 1 -- c", true, "a b", "-x 1 -- c a b"},
      {"", true, "a b", "-- a b"},
      {"", false, "", ""},
  };
  for (const auto &r : rows) EXPECT_EQ(stenk_clopt_text(r.clopt, r.oflag, r.otext), r.expected) << r.clopt;
  // The whole part stays within 255 characters; the -o text is what is cut.
  const std::string clopt(250, 'c');
  // 250 characters and the four of " -- " make 254, which leaves room for one character of the -o
  // text.
  const std::string cut = stenk_clopt_text(clopt.c_str(), true, "abcdefgh");
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut, clopt + " -- a");
}

TEST(StenkArgv, ServerCommandLines) {
  const struct {
    int level;
    bool dflag, group;
    const char *precmd;
    const char *expected;
  } rows[] = {
      {2, false, false, nullptr, "/b/cravel | cravel -l 0x2 -I dom_9 -b 9 -s cgi -x 1"},
      {-1, true, true, nullptr, "/b/cravel | cravel -I dom_9 -D -b 9 -s cgi -g 3 -x 1"},
      {-1, false, false, "/bin/nice -n 5", "/bin/nice | /bin/nice -n 5 cravel -I dom_9 -b 9 -s cgi -x 1"},
  };
  for (const auto &r : rows) {
    // The options are appended without a blank, so the server text has to end with one. Level -1
    // leaves out -l, and group number 3 is passed in each row but appears only when the group flag
    // is set.
    const std::string text = stenk_svr_text(r.level, "dom", 9, r.dflag, "cgi", r.group, 3) + "-x 1";
    EXPECT_EQ(joined(stenk_compose("/b/cravel", "cravel", r.precmd, text)), r.expected);
  }
}

}  // namespace
