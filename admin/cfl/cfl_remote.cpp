// Remote compile: every other node of the domain gets the same source and command line through
// its remote administration daemon (message 210 on its RacPort), which runs the compiler there and
// answers with what it printed.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cfl_backend.h"
#include "ovipc.h"
#include "ovmem.h"
#include "ovmsg.h"
#include "ovnet.h"
#include "ovproc.h"

namespace {

// The daemon answers a request type with that type plus 1000.
constexpr int RCFL_OK = RCFL + 1000;
// Includes the closing NUL, so a command line has at most 1023 characters. The source size limit
// in remote_cfl_nodes subtracts it too.
constexpr int ARGS_SIZE = 1024;
constexpr int DEFAULT_RAC_PORT = 3333;
constexpr int CONNECT_SECONDS = 5;

// Closes the connection on every return path of remote_cfl; a negative fd, from a failed connect,
// is left alone.
struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Returns the text's length without its NUL, or -1 with out left untouched. The "-n" is appended
// with no blank before it, so the text built from argv has to end in one.
int remote_cfl_args(char *out, size_t size, int argc, char **argv, const char *node_name) {
  char *line = _make_string_from_argv(argc, argv);
  if (line == nullptr) return -1;
  std::string text = line;
  OVMEM_FREE(line);
  if (node_name != nullptr) {
    text += "-n ";
    text += node_name;
    text += " ";
  }
  // A cut command line would run some other compile on the remote node.
  if (text.size() >= size) {
    CFL_F("[CFL-00690] The command line is too long for a remote compile. The maximum length is %d.",
          (int)size - 1);
    return -1;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return (int)text.size();
}

// Sends one message to node[nodeno] and waits for its answer, returning 1 or -1. The node name is
// added to the command line just when the operator gave none, so the remote compiler knows which
// node it works for.
int remote_cfl(int argc, char **argv, int nodeno, const char *source, int source_len) {
  const node_config_s &n = node[nodeno];
  char args[ARGS_SIZE];
  const int arglen = remote_cfl_args(args, sizeof args, argc, argv, cfl_run.node_flag ? nullptr : n.name);
  if (arglen < 0) return -1;
  std::printf("\nRemote CFL starts for the remote node (%s)\n", n.name);
  std::fflush(stdout);

  const int port = n.racport > 0 ? n.racport : DEFAULT_RAC_PORT;
  fd_closer conn{_ovnetwork_connect_with_timeout(n.nodename, n.ip, port, CONNECT_SECONDS, 0, 0)};
  if (conn.fd < 0) {
    CFL_F_ERRNO("[CFL-00266] Network error. Connect failed to remote node.");
    return -1;
  }

  // The sum cannot overflow an int: arglen is below ARGS_SIZE, and remote_cfl_nodes refuses a
  // source that would not leave room for it and a header.
  const int body_len = arglen + source_len;
  char *body = static_cast<char *>(CFL_ALLOC((size_t)body_len + 1, "rcfl_body"));
  std::memcpy(body, args, (size_t)arglen);
  if (source_len > 0) std::memcpy(body + arglen, source, (size_t)source_len);
  // Command line and source travel back to back with no separator, so arglen goes in the header to
  // mark where the source begins.
  const int sent = send_nmsg_data(conn.fd, RCFL, arglen, 0, 0, body_len, body);
  cfl_free(body);
  if (sent < 0) {
    CFL_F("[CFL-00266] Network error. Failed to send nmsg to remote node.");
    return -1;
  }

  if (read_nmsg_header(conn.fd) != 1) {
    CFL_F("[CFL-00266] Network error. Failed to read nmsg from remote node.");
    return -1;
  }
  // Copied by value, so the type tested at the end does not depend on what the next read does to
  // the shared last header.
  const header_t reply = *_ovnmsg_last_header();
  if (reply.svci.len > 0) {
    header_t *hp = read_nmsg_data_with_header(conn.fd);
    if (hp == nullptr) {
      CFL_F("[CFL-00266] Network error. Failed to read nmsg from remote node.");
      return -1;
    }
    std::printf("%s \n", reinterpret_cast<char *>(hp + 1));
    OVMEM_FREE(hp);
  } else {
    std::printf("No message from remote node (%s) \n", n.name);
  }
  // The daemon's own text is out before the type is tested, so its explanation is seen on a
  // failure as well.
  std::fflush(stdout);
  // Only 1210 says the daemon ran the compile; a refusal there must not pass for a success here.
  if (reply.msgtype != RCFL_OK) {
    CFL_F("[CFL-00691] Remote compile failed on the remote node (%s). msgtype=%d", n.name, reply.msgtype);
    return -1;
  }
  return 1;
}

namespace {
int remote_cfl_nodes(int argc, char **argv);
}  // namespace

// Returns 1 at once when the operator named this very node, as there is nothing to send. Otherwise
// config_free runs here, after the call, so that each early return of remote_cfl_nodes is covered
// by the one release.
int remote_cfl_check(int argc, char **argv) {
  if (cfl_run.node_flag && strcasecmp(cfl_run.node_name.c_str(), cfl_run.own_node.c_str()) == 0) return 1;
  const int result = remote_cfl_nodes(argc, argv);
  config_free();
  return result;
}

namespace {

// The nodes of the compiled output file, read back with config_read.
int remote_cfl_nodes(int argc, char **argv) {

  char path[256];
  if (get_config_filename(path, cfl_run.output_name.c_str(), sizeof path) < 0) return -1;
  // Fills node[] and section_count, which the rest of this function and remote_cfl rely on.
  if (config_read(path) < 0) return -1;
  const int nodes = section_count[SEC_NODE];
  int own = -1;
  for (int i = 0; i < nodes; i++)
    if (strcasecmp(node[i].name, cfl_run.own_node.c_str()) == 0) own = i;
  if (own < 0) {
    CFL_F("[CFL-00267] Cannot find node (%s) in the configuration.", cfl_run.own_node.c_str());
    return -1;
  }
  if (nodes < 2) return 1;

  char inpath[256];
  if (get_config_infilename(inpath, cfl_run.source_name.c_str(), sizeof inpath) < 0) return -1;
  FILE *fp = std::fopen(inpath, "rb");
  if (fp == nullptr) {
    CFL_F_ERRNO("[CFL-00005] Failed to open file. file name=%s", inpath);
    CFL_F("[CFL-00268] Error while reading the configuration file. file name=%s", inpath);
    return -1;
  }
  std::string source;
  char buf[8192];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) source.append(buf, got);
  const bool failed = std::ferror(fp) != 0;
  std::fclose(fp);
  // The whole body's length must fit in an int, so the source may use what INT32_MAX leaves after
  // the command line and the header.
  if (failed || source.size() > (size_t)(INT32_MAX - ARGS_SIZE - (int)sizeof(header_t))) {
    CFL_F_ERRNO("[CFL-00265] Error while reading a file. file name=%s", inpath);
    CFL_F("[CFL-00268] Error while reading the configuration file. file name=%s", inpath);
    return -1;
  }

  my_nodeno = own;
  // A named node gets the source alone, at its first match; a name that is not in the
  // configuration fails the run.
  if (cfl_run.node_flag) {
    for (int i = 0; i < nodes; i++)
      if (strcasecmp(node[i].name, cfl_run.node_name.c_str()) == 0)
        return remote_cfl(argc, argv, i, source.data(), (int)source.size());
    CFL_F("[CFL-00267] Cannot find node (%s) in the configuration.", cfl_run.node_name.c_str());
    return -1;
  }
  // Every other node is tried and prints its own outcome; one failure fails the run.
  int result = 1;
  for (int i = 0; i < nodes; i++) {
    if (i == own) continue;
    if (remote_cfl(argc, argv, i, source.data(), (int)source.size()) < 0) result = -1;
  }
  return result;
}

}  // namespace
