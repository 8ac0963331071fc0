// The requests of the TCP peers (208 to 240) and their replies.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovipc.h"
#include "ovmsg.h"
#include "rac.h"

namespace {

// Turns a peer's message into an action and a reply. rac_handle finds the row for the message type
// in handlers, checks the body length, the peer's state and its rights, and calls the row's
// function. Tool requests run a program to its end and send back its output, while console and web
// requests are passed to a long-lived child through rac_child_exchange. A web registration may
// leave its peer waiting until the back end connects and rac_answer_waiters replies. A handler or
// a failed reply can close the peer, so its slot must not be relied on afterwards.
const char *body_of(const header_t *hp) { return reinterpret_cast<const char *>(hp + 1); }
// rac_handle drops lengths of 0 or less before a handler runs, so the casts of this value to
// size_t cannot turn a negative number into a huge one.
int len_of(const header_t *hp) { return hp->svci.len; }
// The body as text: up to its NUL or its length.
std::string text_of(const header_t *hp) { return std::string(body_of(hp), strnlen(body_of(hp), (size_t)len_of(hp))); }

// The envelope wraps the result together with the command it answers. node_error and node_success
// build the bare result, which the webadmin handlers send.
std::string envelope_error(const char *command, int code, const char *message) {
  std::string j;
  rac_json_envelope_start(&j, command);
  rac_json_error(&j, rac.host, code, message);
  rac_json_envelope_end(&j);
  return j;
}

std::string envelope_success(const char *command, const char *message) {
  std::string j;
  rac_json_envelope_start(&j, command);
  rac_json_success(&j, rac.host, message);
  rac_json_envelope_end(&j);
  return j;
}

std::string node_error(int code, const char *message) {
  std::string j;
  rac_json_error(&j, rac.host, code, message);
  return j;
}

std::string node_success(const char *message) {
  std::string j;
  rac_json_success(&j, rac.host, message);
  return j;
}

void reply_json(int peer, int msgtype, const std::string &json, bool failure) {
  rac_reply_text(peer, msgtype, json.c_str(), failure);
}

// --- Short-lived tools ---

void on_rboot(int peer, const header_t *hp) {
  rac_run_tool(peer, RBOOT, "stenk", rac_words(body_of(hp), (size_t)len_of(hp)));
}

void on_rdown(int peer, const header_t *hp) {
  rac_run_tool(peer, RDOWN, "halst", rac_words(body_of(hp), (size_t)len_of(hp)));
}

void on_rcfl(int peer, const header_t *hp) {
  // The body holds the argument text and then the source, and rcode says where the first ends.
  // With rcode 20 and a length of 120, bytes 0 to 19 are arguments and up to 100 bytes of source
  // follow.
  const int alen = hp->rcode;
  // This bound keeps both parts inside the body. An alen equal to the length is accepted and means
  // an empty source.
  if (alen < 0 || alen > len_of(hp)) {
    RAC_MSG("[RAC-00027] Remote CFL message does not include -i argument. args=%s ", "");
    rac_reply_bare(peer, ovmsg_reply_err(RCFL));
    return;
  }
  const std::vector<std::string> words = rac_words(body_of(hp), (size_t)alen);
  std::string input;
  // The check also fills input, the name under which the source is stored in the config directory
  // before the compiler is started.
  if (!rac_cfl_args_ok(words, true, &input)) {
    const std::string args(body_of(hp), strnlen(body_of(hp), (size_t)alen));
    RAC_MSG("[RAC-00027] Remote CFL message does not include -i argument. args=%s ", args.c_str());
    rac_reply_bare(peer, ovmsg_reply_err(RCFL));
    return;
  }
  const std::string file = rac_path("config", input);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the write
  // cannot land in a file elsewhere through one.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    RAC_MSG("[RAC-00028] Cannot open file. file=%s ", file.c_str());
    rac_reply_bare(peer, ovmsg_reply_err(RCFL));
    return;
  }
  // The source ends at the body's NUL when the sender counted one.
  const char *src = body_of(hp) + alen;
  const int slen = (int)strnlen(src, (size_t)(len_of(hp) - alen));
  // A short write counts as a failure, so the compiler is not started on a source that was cut
  // off.
  const bool written = _ovwriten(fd, src, slen) == slen;
  close(fd);
  if (!written) {
    RAC_MSG("[RAC-00029] Write failed. ");
    rac_reply_bare(peer, ovmsg_reply_err(RCFL));
    return;
  }
  rac_run_tool(peer, RCFL, "gramc", words);
}

// --- Remote console ---

void on_radmin_register(int peer, const header_t *hp) {
  rac.peers[peer].nodeno = hp->type;
  // One console serves all registered peers. If it is running, the arguments in this body are not
  // used.
  if (rac_child_alive(RAC_ADMIN)) {
    rac_reply_bare(peer, ovmsg_reply_ok(RADMIN_REGISTER));
    return;
  }
  // A console that has died may leave its socket and state behind. They are cleared first, because
  // rac_child_accept refuses a new connection while the old fd is still set.
  if (rac.child[RAC_ADMIN].started) rac_child_close(RAC_ADMIN);
  std::vector<std::string> words = rac_words(body_of(hp), (size_t)len_of(hp));
  if (!rac_console_args_ok(words)) {
    RAC_MSG("[RAC-00021] exec failed. path=%s rac_msg.cpp:%d", rac_path("bin", "korad").c_str(), __LINE__);
    rac.peers[peer].nodeno = -1;
    rac_reply_bare(peer, ovmsg_reply_err(RADMIN_REGISTER));
    return;
  }
  // The program name is the daemon's choice, not the peer's.
  words[0] = "korad";
  if (rac_child_start(RAC_ADMIN, words) < 0) {
    rac.peers[peer].nodeno = -1;
    rac_reply_bare(peer, ovmsg_reply_err(RADMIN_REGISTER));
    return;
  }
  // This reply says only that the program was started. Its connection to the local socket may come
  // later, and console_connected waits for it at the first request.
  rac_reply_bare(peer, ovmsg_reply_ok(RADMIN_REGISTER));
}

// The reply must go out before the slot is closed. The console keeps running for other peers, and
// rnode_close stops it when the last one leaves.
void on_radmin_unregister(int peer, const header_t *) {
  rac_reply_bare(peer, ovmsg_reply_ok(RADMIN_UNREGISTER));
  rnode_close(peer);
}

// A console started a moment ago may not have connected yet: its connection is waited for.
bool console_connected() {
  rac_child_t &c = rac.child[RAC_ADMIN];
  if (c.fd >= 0) return true;
  if (!rac_child_alive(RAC_ADMIN)) return false;
  // Each turn waits up to a tenth of a second, so a limit of 30 seconds gives 300 turns. The loop
  // ends early when the console connects or dies.
  for (int tenth = 0; tenth < rac.wait_seconds * 10 && c.fd < 0 && rac_child_alive(RAC_ADMIN); ++tenth) {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(c.listenfd, &r);
    timeval tv{0, 100000};
    // select_loop is not running during this wait, so the connection has to be accepted here.
    // rac_child_accept may turn it down, which is why c.fd is tested and not the result of select.
    if (select(c.listenfd + 1, &r, nullptr, nullptr, &tv) > 0) rac_child_accept(RAC_ADMIN);
  }
  return c.fd >= 0;
}

void on_radmin_request(int peer, const header_t *hp) {
  if (!console_connected()) {
    RAC_MSG("[RAC-00022] Remote admin request arrived, but admin is not started. ");
    rac_reply_text(peer, ovmsg_reply_err(RADMIN_REQUEST), "Admin is not started\n", true);
    return;
  }
  std::string answer;
  // The exchange gives 1 for an answer, -3 or -4 when the request could not be written, -6 when
  // the console closed or sent a length of 0 or less, and -7 when the answer is too large or
  // cannot be allocated. The default case takes the remaining read errors, -5 and -8.
  const int r = rac_child_exchange(RAC_ADMIN, body_of(hp), len_of(hp), &answer);
  switch (r) {
    case 1: rac_reply_raw(peer, ovmsg_reply_ok(RADMIN_REQUEST), answer.data(), (int)answer.size()); return;
    case -3:
    case -4:
      RAC_MSG("[RAC-00023] Failed to send message to admin. rac_msg.cpp:%d", __LINE__);
      rac_reply_text(peer, ovmsg_reply_err(RADMIN_REQUEST), "Request to korad error\n", true);
      break;
    case -6:
      RAC_MSG("[RAC-00025] Failed to read message to admin. Admin closed connection. rac_msg.cpp:%d", __LINE__);
      rac_reply_text(peer, ovmsg_reply_err(RADMIN_REQUEST), "korad closed\n", true);
      break;
    case -7:
      RAC_MSG("[RAC-00002] Failed to allocate a buffer (malloc). size=%d rac_msg.cpp:%d", 0, __LINE__);
      rac_reply_text(peer, ovmsg_reply_err(RADMIN_REQUEST), "malloc error\n", true);
      return;
    default:
      RAC_MSG("[RAC-00024] Failed to read message to admin. rac_msg.cpp:%d", __LINE__);
      rac_reply_text(peer, ovmsg_reply_err(RADMIN_REQUEST), "Request to korad error\n", true);
      break;
  }
  // The console's stream can no longer be followed: the next registration starts a new one.
  rac_child_close(RAC_ADMIN);
}

// --- Web back ends ---

struct web_kind {
  // Index into rac.child, and also the value the handlers test to choose between the envelope and
  // the bare result.
  int kind;
  int reg;                     // 220 or 230
  int waiting;                 // peer status while the back end starts
  const char *flag;            // peltra's mode option
  const char *exec_error;
  const char *not_connected_log;
  const char *not_ready;
  const char *write_log;
  const char *read_log;
  const char *texts[6];        // 603 .. 608
};

const web_kind manager = {RAC_WEBMANAGER, WEBMANAGER_REGISTER, RNODE_WAIT_WEBMANAGER, "-x",
                          "Webadmin exec error: peltra -x", "[RAC-00039] Webmanager is not connected. ",
                          "Webmanager is not ready", "[RAC-00040] Failed to write to webmanager.",
                          "[RAC-00041] Failed to read from webmanager.",
                          {"Request to webmanager error: can't write command's size",
                           "Request to webmanager error: can't write command",
                           "Response from webmanager error: can't read response size",
                           "Response from webmanager error: response size is 0",
                           "Malloc error: can't allocate response message",
                           "Response from webmanager error: can't read response"}};
const web_kind admin = {RAC_WEBADMIN, WEBADMIN_REGISTER, RNODE_WAIT_WEBADMIN, "-r",
                        "Webadmin exec error: peltra -r", "[RAC-00042] Webadmin is not connected. ",
                        "Webadmin is not started", "[RAC-00043] Failed to write to webadmin.",
                        "[RAC-00044] Failed to read from webadmin.",
                        {"Request to webadmin error: can't write command's size",
                         "Request to webadmin error: can't write command", "Cannot read response size from webadmin",
                         "Response size is 0", "Malloc error: can't allocate response",
                         "Cannot read response from webadmin"}};

// A trusted peer skips the password for webadmin only; webmanager asks for it unless the daemon
// runs in anonymous mode. A try turned away during the wait is not counted as another failure,
// since it returns before rac_login_result.
bool login(int peer, const header_t *hp, const web_kind &w) {
  rnode_t &p = rac.peers[peer];
  if (rac.anonymous || (p.trusted && w.kind == RAC_WEBADMIN)) return true;
  // An address that keeps failing is not checked again until its wait is over: guessing then
  // costs time, and a flood of tries costs the loop nothing.
  if (rac_login_wait(p.fd, rac_now_ms()) > 0) return false;
  // The extra zero byte ends the name even when it fills the whole header field.
  char user[sizeof hp->svci.name + 1] = {};
  std::memcpy(user, hp->svci.name, sizeof hp->svci.name);
  std::string password = text_of(hp);
  const bool ok = rac_web_login(rac_path("config", "fenrod.passwd").c_str(), user, password.c_str()) == 1;
  // The password is overwritten before the string gives its memory back.
  std::fill(password.begin(), password.end(), '\0');
  // The check itself may take long (the password hash): a wait it earns starts when it is known,
  // or a short wait could be over before the next try arrives.
  rac_login_result(p.fd, ok, rac_now_ms());
  if (!ok) {
    RAC_MSG("[RAC-00049] Invalid User. Confirm the user exists or the password is correct. %s user %s.",
            w.kind == RAC_WEBMANAGER ? "Webmanager" : "Webadmin", user);
  }
  return ok;
}

void on_web_register(int peer, const header_t *hp, const web_kind &w) {
  rnode_t &p = rac.peers[peer];
  if (!login(peer, hp, w)) {
    rnode_close(peer);
    return;
  }
  // These flags are what allowed looks at for later messages. Each opens only its own group of
  // requests, so a peer that needs both has to register twice.
  if (w.kind == RAC_WEBMANAGER)
    p.web_manager = true;
  else
    p.web_admin = true;
  p.nodeno = hp->type;
  // The credential is not a command: the envelope never echoes it.
  const char *command = w.kind == RAC_WEBMANAGER ? "reg" : nullptr;
  if (rac_child_alive(w.kind) && rac.child[w.kind].fd < 0) {
    // Started for another peer and not connected yet: this one is answered with it.
    p.status = w.waiting;
    return;
  }
  // The case of a living but unconnected back end returned above, so here it is connected and the
  // peer can be answered at once.
  if (rac_child_alive(w.kind)) {
    if (w.kind == RAC_WEBMANAGER)
      reply_json(peer, ovmsg_reply_ok(w.reg), envelope_success(command, "Webmanager is ready"), false);
    else
      reply_json(peer, ovmsg_reply_ok(w.reg), node_success("Webadmin is already running"), false);
    return;
  }
  if (rac.child[w.kind].started) rac_child_close(w.kind);
  if (rac_child_start(w.kind, {"peltra", w.flag}) < 0) {
    const std::string j = w.kind == RAC_WEBMANAGER ? envelope_error(command, 601, w.exec_error)
                                                   : node_error(601, w.exec_error);
    reply_json(peer, ovmsg_reply_err(w.reg), j, true);
    // reply_json may already have closed the slot after a failed send. Clearing nodeno again does
    // no harm then, and rnode_close returns at once.
    p.nodeno = -1;
    rnode_close(peer);
    return;
  }
  // No reply is sent yet. When the back end connects, rac_child_accept calls rac_answer_waiters,
  // which answers this peer and makes it ready; until then rac_handle answers its messages with
  // error 600.
  p.status = w.waiting;
}

void on_web_unregister(int peer, const header_t *hp, int kind) {
  if (kind == RAC_WEBMANAGER)
    reply_json(peer, ovmsg_reply_ok(WEBMANAGER_UNREGISTER), envelope_success(text_of(hp).c_str(), "Webmanager closed"), false);
  else
    reply_json(peer, ovmsg_reply_ok(WEBADMIN_UNREGISTER), node_success("Webadmin closed"), false);
  // Only this peer's connection ends. The back end is stopped when no peer of any kind is left.
  rnode_close(peer);
}

void on_web_request(int peer, const header_t *hp, const web_kind &w, int msgtype) {
  const std::string command = text_of(hp);
  auto fail = [&](int code, const char *text) {
    const std::string j = w.kind == RAC_WEBMANAGER ? envelope_error(command.c_str(), code, text) : node_error(code, text);
    reply_json(peer, ovmsg_reply_err(msgtype), j, true);
    // These codes also stop the back end. That clears its pid and socket, so the next registration
    // starts a new one.
    if (code >= 602 && code <= 606) rac_child_close(w.kind);
  };
  // Without a process and without a connection the back end is gone, which is logged. The test
  // after it covers one that is running but not connected, where the peer gets the same answer
  // without a log line.
  if (rac.child[w.kind].fd < 0 && !rac_child_alive(w.kind)) {
    RAC_MSG("%s", w.not_connected_log);
    fail(602, w.not_ready);
    return;
  }
  if (rac.child[w.kind].fd < 0) {
    fail(602, w.not_ready);
    return;
  }
  std::string answer;
  const int r = rac_child_exchange(w.kind, body_of(hp), len_of(hp), &answer);
  if (r == 1) {
    rac_reply_raw(peer, ovmsg_reply_ok(msgtype), answer.data(), (int)answer.size());
    return;
  }
  const int code = 600 - r;  // -3 .. -8 give 603 .. 608
  if (code <= 604) RAC_MSG("%s", w.write_log);
  else if (code == 607) RAC_MSG("[RAC-00002] Failed to allocate a buffer (malloc). size=%d rac_msg.cpp:%d", 0, __LINE__);
  else RAC_MSG("%s", w.read_log);
  // The exchange fails with -3 to -8, so the index runs from 0 to 5. For example, -5 gives code
  // 605 and texts[2], the unreadable answer size.
  fail(code, w.texts[code - 603]);
}

void on_webmanager_register(int peer, const header_t *hp) { on_web_register(peer, hp, manager); }
void on_webadmin_register(int peer, const header_t *hp) { on_web_register(peer, hp, admin); }
void on_webmanager_unregister(int peer, const header_t *hp) { on_web_unregister(peer, hp, RAC_WEBMANAGER); }
void on_webadmin_unregister(int peer, const header_t *hp) { on_web_unregister(peer, hp, RAC_WEBADMIN); }
void on_webmanager_request(int peer, const header_t *hp) { on_web_request(peer, hp, manager, WEBMANAGER_REQUEST); }
void on_webadmin_request(int peer, const header_t *hp) { on_web_request(peer, hp, admin, WEBADMIN_REQUEST); }

void on_get_config(int peer, const header_t *hp) {
  const std::string command = text_of(hp);
  const std::string file = rac_path("config", "orvane.m");
  // An existing orvane.m is sent as it stands. Only when it cannot be opened is ungramc run to
  // make it from ovconfig.
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::string out;
    int status = 0;
    const std::vector<std::string> argv = {"ungramc", "-i", rac_path("config", "ovconfig"), "-o", file};
    if (rac_run_capture("ungramc", argv, false, &out, &status) < 0) {
      reply_json(peer, ovmsg_reply_err(WEBMANAGER_GET_CONFIG), envelope_error(command.c_str(), 601, "ungramc exec error"), true);
      return;
    }
    // The tool's exit status is not looked at: whether it worked is judged by opening the file a
    // second time.
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_GET_CONFIG), envelope_error(command.c_str(), 606, "Cannot open file: orvane.m"), true);
    return;
  }
  std::string text;
  char buf[8192];
  ssize_t k;
  while ((k = read(fd, buf, sizeof buf)) > 0 && text.size() < (size_t)OVPROCMSG_MAX_BODY) text.append(buf, (size_t)k);
  close(fd);
  if (k < 0) {
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_GET_CONFIG), envelope_error(command.c_str(), 607, "Cannot read from file: orvane.m"), true);
    return;
  }
  rac_reply_text(peer, ovmsg_reply_ok(WEBMANAGER_GET_CONFIG), text.c_str(), false);
}

// Replaces the whole of orvane.m with the body up to its first NUL, and on_get_config returns this
// text from then on. The body is the file and not a command, so the replies name the fixed word
// putconfig.
void on_put_config(int peer, const header_t *hp) {
  const std::string file = rac_path("config", "orvane.m");
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_PUT_CONFIG), envelope_error("putconfig", 606, "Cannot open file: orvane.m"), true);
    return;
  }
  const int n = (int)strnlen(body_of(hp), (size_t)len_of(hp));
  const bool ok = _ovwriten(fd, body_of(hp), n) == n;
  close(fd);
  if (!ok) {
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_PUT_CONFIG), envelope_error("putconfig", 607, "Cannot write to file: orvane.m"), true);
    return;
  }
  reply_json(peer, ovmsg_reply_ok(WEBMANAGER_PUT_CONFIG), envelope_success("putconfig", "Write to orvane.m file complete"), false);
}

// Unlike on_rcfl, no source comes with the message: the whole body is arguments, and the compiler
// works on files already in place.
void on_web_cfl(int peer, const header_t *hp) {
  const std::string command = text_of(hp);
  std::vector<std::string> words = rac_words(body_of(hp), (size_t)len_of(hp));
  if (words.empty() || !rac_cfl_args_ok(words, false, nullptr)) {
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_CFL), envelope_error(command.c_str(), 601, "gramc exec error"), true);
    return;
  }
  words[0] = "gramc";
  std::string out;
  int status = 0;
  // The true flag joins the error stream to the output, so the compiler's messages reach the front
  // end in either reply.
  if (rac_run_capture("gramc", words, true, &out, &status) < 0) {
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_CFL), envelope_error(command.c_str(), 601, "gramc exec error"), true);
    return;
  }
  // The compiler ends with 16 when it wrote the file.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 16)
    reply_json(peer, ovmsg_reply_ok(WEBMANAGER_CFL), envelope_success(command.c_str(), out.c_str()), false);
  else
    reply_json(peer, ovmsg_reply_err(WEBMANAGER_CFL), envelope_error(command.c_str(), 601, out.c_str()), true);
}

// The sender gets no reply: it sees its connection close, which is what send_down waits for. This
// handler does not return, so the steps that follow a handler in select_loop are not reached.
void on_shutdown(int, const header_t *) {
  for (int i = 0; i < RAC_MAX_PEERS; ++i)
    if (rac.peers[i].fd >= 0) rnode_close(i);
  for (int k = 0; k < RAC_CHILD_KINDS; ++k) {
    // Closing the last peer has already stopped the children. A second call finds fd and pid at -1
    // and does nothing, while the listening socket and its file are still left to remove.
    rac_child_close(k);
    close(rac.child[k].listenfd);
    unlink(rac_path("path", rac.child[k].sock).c_str());
  }
  close(rac.listenfd);
  std::printf("Fenrod downed by down request\n");
  std::fflush(stdout);
  std::exit(1);
}

// Who may send what: tools and consoles come from trusted peers; a web front end only after its
// login; a registration carries its own login.
enum need { TRUSTED, WEBMANAGER_LOGIN, WEBADMIN_LOGIN, ANYONE };

struct handler_row {
  int msgtype;
  // Checked by rac_handle before fn is called, so the handlers do not test the peer's rights
  // again.
  need who;
  void (*fn)(int peer, const header_t *hp);
};

// A message type has to have a row here to be served, since rac_handle closes a peer that sends
// one it cannot find. Types must not repeat: the search does not stop at a match, so a later row
// would win.
const handler_row handlers[] = {
    {RBOOT,                 TRUSTED,          on_rboot},
    {RDOWN,                 TRUSTED,          on_rdown},
    {RCFL,                  TRUSTED,          on_rcfl},
    {RADMIN_REGISTER,       TRUSTED,          on_radmin_register},
    {RADMIN_UNREGISTER,     TRUSTED,          on_radmin_unregister},
    {RADMIN_REQUEST,        TRUSTED,          on_radmin_request},
    {WEBMANAGER_REGISTER,   ANYONE,           on_webmanager_register},
    {WEBMANAGER_UNREGISTER, WEBMANAGER_LOGIN, on_webmanager_unregister},
    {WEBMANAGER_REQUEST,    WEBMANAGER_LOGIN, on_webmanager_request},
    {WEBMANAGER_GET_CONFIG, WEBMANAGER_LOGIN, on_get_config},
    {WEBMANAGER_PUT_CONFIG, WEBMANAGER_LOGIN, on_put_config},
    {WEBMANAGER_CFL,        WEBMANAGER_LOGIN, on_web_cfl},
    {WEBADMIN_REGISTER,     ANYONE,           on_webadmin_register},
    {WEBADMIN_UNREGISTER,   WEBADMIN_LOGIN,   on_webadmin_unregister},
    {WEBADMIN_REQUEST,      WEBADMIN_LOGIN,   on_webadmin_request},
    {RAC_SHUTDOWN,          TRUSTED,          on_shutdown},
};

// Trust alone does not open the web requests. A trusted peer still has to send its registration,
// which login lets through without a password for webadmin and which sets the flag tested here.
bool allowed(const rnode_t &p, need who) {
  if (rac.anonymous || who == ANYONE) return true;
  if (who == TRUSTED) return p.trusted;
  if (who == WEBMANAGER_LOGIN) return p.web_manager;
  return p.web_admin;
}

}  // namespace

// rac_child_accept calls this once the back end's socket is stored, so a peer told it is ready can
// send its request straight away.
void rac_answer_waiters(int kind) {
  const int status = kind == RAC_WEBMANAGER ? RNODE_WAIT_WEBMANAGER : RNODE_WAIT_WEBADMIN;
  const int reply = kind == RAC_WEBMANAGER ? ovmsg_reply_ok(WEBMANAGER_REGISTER) : ovmsg_reply_ok(WEBADMIN_REGISTER);
  const char *text = kind == RAC_WEBMANAGER ? "Webmanager is ready" : "Webadmin is ready";
  for (int i = 0; i < RAC_MAX_PEERS; ++i) {
    if (rac.peers[i].fd < 0 || rac.peers[i].status != status) continue;
    // The status changes before the reply because a failed send closes and empties the slot;
    // setting it afterwards would write into a free entry.
    rac.peers[i].status = RNODE_READY;
    reply_json(i, reply, envelope_success("reg", text), false);
  }
}

// The order of the checks decides what the peer sees: an unknown type closes it, an empty body is
// only logged, a registration still waiting gets error 600, and a missing right closes it without
// a reply.
void rac_handle(int peer, header_t *hp) {
  rnode_t &p = rac.peers[peer];
  if (rac.debug)
    std::printf("fenrod: peer %d node %d msgtype %d len %d\n", peer, hp->type, hp->msgtype, hp->svci.len);
  const handler_row *row = nullptr;
  for (const handler_row &h : handlers)
    if (h.msgtype == hp->msgtype) row = &h;
  if (row == nullptr) {
    RAC_MSG("[RAC-00003] Internal error. Unknown message type %d. rac_msg.cpp:%d", hp->msgtype, __LINE__);
    rnode_close(peer);
    return;
  }
  // The handlers count on at least one byte of body. The peer stays connected and gets no answer.
  if (hp->svci.len <= 0) {
    RAC_MSG("[RAC-00003] Internal error. Remote admin command has null data. rac_msg.cpp:%d", __LINE__);
    return;
  }
  if (p.status == RNODE_WAIT_WEBMANAGER || p.status == RNODE_WAIT_WEBADMIN) {
    reply_json(peer, ovmsg_reply_err(hp->msgtype), envelope_error(text_of(hp).c_str(), 600, "Webadmin is not ready"), true);
    return;
  }
  if (!allowed(p, row->who)) {
    // No service without authentication, and nothing that tells the peer what would pass.
    RAC_MSG("[RAC-00049] Invalid User. Confirm the user exists or the password is correct. %s user %s.", "Remote",
            "-");
    rnode_close(peer);
    return;
  }
  // The handler may have closed the peer, so p must not be used after this call.
  row->fn(peer, hp);
}
