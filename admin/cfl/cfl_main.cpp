// gramc: compiles the operator's configuration source into the compiled configuration file.
// Exit status: 16 success, 1 error, 0 after help, version or an unrecognised option.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cfl.h"
#include "cfl_backend.h"
#include "cfl_middle.h"
#include "ovmsg.h"
#include "ovnet.h"
#include "ovversion.h"

namespace {

constexpr size_t NAME_SIZE = 256;

const char usage_text[] =
    "Usage: gramc -i file_name1 [-n node_name] [-o file_name2] [-b] [-p] | -v | -h\n"
    "            -h: show command line help\n"
    "            -v: show version (also -V)\n"
    "            -i file_name1: source configuration file\n"
    "            -n node_name: gramc for only one node\n"
    "            -o file_name2: output configuration file (default = ovconfig)\n"
    "            -b: backup the configuration file\n"
    "            -p: print the image of every node while it is built\n"
    "            -d: accepted, no effect\n"
    "        Exit status 16: the configuration file was written; any other: it was not.\n"
    "        Compile and boot: gramc -i orvane.m; [ $? -eq 16 ] && stenk";

// Run-wide state of one compile.
struct cfl_run_s {
  std::string source_name;
  std::string output_name;
  std::string source_path;
  std::string output_path;
  std::string backup_path;
  std::string node_name;
  int backup_flag = 0;
  int print_flag = 0;
  int node_flag = 0;
  int input_flag = 0;
  int output_flag = 0;
  int debug_flag = 0;  // -d: accepted, nothing reads it
  FILE *source = nullptr;
};
cfl_run_s run;

void usage() {
  std::printf("%s\n", usage_text);
  std::fflush(stdout);
}

[[noreturn]] void finish(int status) {
  std::fflush(stdout);
  std::exit(status);
}

// An absolute name stays; any other lies in the config directory of the installation.
std::string config_path(const char *orvanedir, const std::string &name) {
  if (!name.empty() && name[0] == '/') return name;
  std::string path = orvanedir;
  if (path.empty() || path.back() != '/') path.push_back('/');
  return path + "config/" + name;
}

std::string base_name(const std::string &name) {
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) return name.substr(slash + 1);
  size_t back = name.rfind('\\');
  if (back != std::string::npos) return name.substr(back + 1);
  return name;
}

// Paths are kept in 256-byte fields of the run; a longer one is refused rather than cut, since a
// cut path would read or replace some other file.
bool path_fits(const std::string &path) {
  if (path.size() < NAME_SIZE) return true;
  CFL_F("[CFL-00600] File name is too long. The maximum allowed length is %d. name=%s", (int)NAME_SIZE - 1,
        path.c_str());
  return false;
}

void parse_options(int argc, char **argv) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "hvVdi:o:n:pb")) != -1) {
    switch (c) {
      case 'h':
        usage();
        finish(CFL_EXIT_INFO);
      case 'v':
      case 'V':
        ov_print_version();
        finish(CFL_EXIT_INFO);
      case 'd':
        run.debug_flag = 1;
        break;
      case 'i':
        run.source_name = optarg;
        run.input_flag = 1;
        break;
      case 'o':
        run.output_name = optarg;
        run.output_flag = 1;
        break;
      case 'n':
        if (std::strlen(optarg) >= NAME_SIZE) {
          CFL_F("[CFL-00066] Node name (-n option) is too long. The maximum allowed length is %d.",
                (int)NAME_SIZE - 1);
          break;
        }
        run.node_name = optarg;
        run.node_flag = 1;
        break;
      case 'p':
        run.print_flag = 1;
        break;
      case 'b':
        run.backup_flag = 1;
        break;
      default:
        CFL_F("[CFL-00067] Unrecognized option %c", optopt);
        usage();
        finish(CFL_EXIT_INFO);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  _orvane_my_tproc = TPROC_CFL;
  ovlog_set_profile(OVLOG_PROFILE_COMPILER, OVLOGGER_NONE);
  // The runtime's own hooks serve: the compiler has nothing to undo when it is ended abnormally.

  // 1. Installation directory, options, paths, the source file.
  const char *orvanedir = _set_orvanedir();
  parse_options(argc, argv);
  if (!run.input_flag) {
    usage();
    finish(CFL_EXIT_ERROR);
  }
  if (orvanedir == nullptr) {
    CFL_F("[CFL-00068] Environment variable ORVANEDIR is not set. Set it to the Orvane installation path.");
    finish(CFL_EXIT_ERROR);
  }
  if (!path_fits(run.source_name) || !path_fits(orvanedir)) finish(CFL_EXIT_ERROR);
  run.source_path = config_path(orvanedir, run.source_name);
  if (!path_fits(run.source_path)) finish(CFL_EXIT_ERROR);
  run.source = std::fopen(run.source_path.c_str(), "r");
  if (run.source == nullptr) {
    CFL_F("[CFL-00005] Failed to open file. file name=%s", run.source_path.c_str());
    finish(CFL_EXIT_ERROR);
  }
  if (!run.output_flag) {
    const char *env = std::getenv("ORVANE_CONFIG");
    run.output_name = env != nullptr ? env : "ovconfig";
  }
  if (!path_fits(run.output_name)) finish(CFL_EXIT_ERROR);
  run.output_path = config_path(orvanedir, run.output_name);
  if (!path_fits(run.output_path)) finish(CFL_EXIT_ERROR);
  if (run.backup_flag) {
    char stamp[16];
    std::snprintf(stamp, sizeof stamp, "%08X", (unsigned)std::time(nullptr));
    run.backup_path = config_path(orvanedir, std::string(".ORVANE/") + stamp + "." + base_name(run.source_name));
    if (!path_fits(run.backup_path)) finish(CFL_EXIT_ERROR);
  }

  // 2. Prefer-IPv6 switch.
  _orvane_prefer_ipv6_init();

  // 3. Host name; the NODE match and NODENAME use the part before the first ".".
  if (gethostname(cfl_hostname, sizeof cfl_hostname) != 0) {
    CFL_F_ERRNO("[CFL-00007] Internal error. gethostname failed.");
    finish(CFL_EXIT_ERROR);
  }
  cfl_hostname[sizeof cfl_hostname - 1] = '\0';
  std::snprintf(cfl_short_hostname, sizeof cfl_short_hostname, "%s", cfl_hostname);
  if (char *dot = std::strchr(cfl_short_hostname, '.')) *dot = '\0';

  // 4. Keyword tables.
  if (init_section() < 0) finish(CFL_EXIT_ERROR);

  // 5. The whole source.
  if (cfl_parse(run.source) < 0) finish(CFL_EXIT_ERROR);

  // 6. Required sections.
  for (int s = 0; s < SEC_EOF; s++) {
    if (section[s].must && !section[s].defined) {
      CFL_F("[CFL-00002] Required section is not defined. section name=%s", sec_name_tab[s]);
      finish(CFL_EXIT_ERROR);
    }
  }

  // 7. Any error so far ends the run.
  if (errsw) finish(CFL_EXIT_ERROR);

  // 8 to 12: the NODE of this host, default entries, the NODE limit, binding and the
  // cross-section checks.
  const int own_nodeno = cfl_middle_run();
  if (own_nodeno < 0 || errsw) finish(CFL_EXIT_ERROR);
  const std::string own_node = cfl_own_node;

  // 13 to 18: the compiled file, its backup copy and the remote compile.
  cfl_run.argc = argc;
  cfl_run.argv = argv;
  cfl_run.source = run.source;
  cfl_run.source_name = run.source_name;
  cfl_run.source_path = run.source_path;
  cfl_run.output_name = run.output_name;
  cfl_run.output_path = run.output_path;
  cfl_run.backup_path = run.backup_path;
  cfl_run.backup_flag = run.backup_flag;
  cfl_run.print_flag = run.print_flag;
  cfl_run.node_flag = run.node_flag;
  cfl_run.node_name = run.node_name;
  cfl_run.own_node = own_node;
  cfl_run.own_nodeno = own_nodeno;
  cfl_run.hostname = cfl_hostname;
  run.source = nullptr;
  const int status = cfl_backend_run();
  cfl_free_sections();
  finish(status);
}
