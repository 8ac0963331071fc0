// Node objects, the output path (session log, the daemon's reply, standard output) and the
// session-log commands logstart and logend.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korad.h"
#include "ovipc.h"
#include "ovshm.h"
#include "peltra.h"

// Only rflag is read in this file: it decides where pel_write puts answer text and whether
// pel_log_open confines the name to the log directory.
pel_state_s pel;

namespace {

// Longest message text in bytes, without the NUL; vformat cuts a 9000-byte text to its first 8191.
constexpr size_t MESSAGE_MAX = 8191;
std::vector<json_object *> objects;
std::string reply;
int answer_fd = STDOUT_FILENO;
int session_fd = -1;
std::string session_name;

std::string vformat(const char *fmt, va_list ap) {
  char buf[MESSAGE_MAX + 1];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  return buf;
}

// A write may take less than asked, so the loop goes on from where it stopped: of 10000 bytes with
// 4096 taken, 5904 are left. An error ends it without telling the caller.
void write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= (size_t)w;
  }
}

// A session log name the network may give: a plain name, placed in the node's log directory.
bool plain_name(const char *name) {
  // Without a slash the name cannot leave the directory it is joined to; "." and ".." contain none
  // but name directories, so they are refused separately.
  return name[0] != '\0' && std::strchr(name, '/') == nullptr && std::strcmp(name, ".") != 0 &&
         std::strcmp(name, "..") != 0;
}

std::string log_dir() {
  const char *dir = std::getenv("ORVANEDIR");
  return dir != nullptr ? std::string(dir) + "/log/" : std::string("log/");
}

}  // namespace

std::vector<json_object *> &pel_objects() { return objects; }

// Takes over the caller's reference: no new one is counted, so the caller must not release obj
// afterwards.
void pel_add(json_object *obj) { objects.push_back(obj); }

json_object *pel_node_object() {
  json_object *o = json_object_new_object();
  json_object_object_add(o, "name", json_object_new_string(adm.my_node.c_str()));
  return o;
}

void success_msg(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  json_object *o = pel_node_object();
  json_object_object_add(o, "successful", json_object_new_boolean(1));
  json_object_object_add(o, "message", json_object_new_string(text.c_str()));
  pel_add(o);
}

json_object *pel_error_object(int code, const char *text) {
  std::string message = text;
  if (code == 400) message = "Bad request: " + message;
  if (code == 500) message = "Internal server error: " + message;
  // The class text can push a full message over the bound again: 8191 bytes plus the 23 of
  // "Internal server error: " make 8214, so the last 23 are cut.
  if (message.size() > MESSAGE_MAX) message.resize(MESSAGE_MAX);
  json_object *o = pel_node_object();
  json_object *e = json_object_new_object();
  json_object_object_add(e, "code", json_object_new_int(code));
  json_object_object_add(e, "message", json_object_new_string(message.c_str()));
  json_object_object_add(o, "error", e);
  return o;
}

void error_msg(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const std::string text = vformat(fmt, ap);
  va_end(ap);
  pel_add(pel_error_object(code, text.c_str()));
}

void pel_log(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

std::string pel_json_text(json_object *obj) {
  // json-c owns the returned characters and frees them with obj; the std::string is a copy that
  // outlives it.
  return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void pel_set_answer_fd(int fd) { answer_fd = fd; }

void pel_write(const std::string &text) {
  if (session_fd >= 0) write_all(session_fd, text.data(), text.size());
  // The daemon's reply needs its length in front, so under -r the text is held until
  // pel_send_reply.
  if (pel.rflag)
    reply += text;
  else
    write_all(answer_fd, text.data(), text.size());
}

void pel_print(const std::string &text) { write_all(answer_fd, text.data(), text.size()); }

int pel_send_reply(int fd) {
  const std::string text = reply.empty() ? std::string("[]") : reply;
  // Cleared before the send, so a failed one leaves nothing to be mixed into the next reply.
  reply.clear();
  // Counts the NUL: an empty reply goes out as length 3, then "[]" and its NUL.
  const int32_t len = (int32_t)text.size() + 1;
  if (_ovwriten(fd, &len, (int)sizeof len) != (int)sizeof len || _ovwriten(fd, text.c_str(), len) != len) {
    pel_log("[WEBADM-00061] Failed to send message to local RAC. ");
    return -1;
  }
  return 1;
}

// Call it only while no log is open, as pel_logstart makes sure: session_fd is replaced without
// closing an earlier one.
int pel_log_open(const char *name) {
  // Commands come from the network under -r: the name stays inside the log directory, and a
  // link planted there is not followed.
  std::string path = name;
  if (pel.rflag) {
    if (!plain_name(name)) return -1;
    path = log_dir() + name;
  }
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return -1;
  session_fd = fd;
  // Kept as given, without the log directory, because pel_logend repeats it in its message.
  session_name = name;
  return 1;
}

// On -1 *name is left unchanged. Resetting session_fd is what stops pel_write from copying to the
// log.
int pel_log_close(std::string *name) {
  if (session_fd < 0) return -1;
  close(session_fd);
  session_fd = -1;
  *name = session_name;
  return 1;
}

bool pel_log_is_open() { return session_fd >= 0; }

int pel_logstart(int argc, char **argv, const char *) {
  if (pel_log_is_open()) {
    error_msg(400, "logging is already started");
    return -1;
  }
  if (argc != 2) {
    error_msg(400, "invalid logstart command");
    return -1;
  }
  if (pel_log_open(argv[1]) < 0) {
    error_msg(500, "failed to open file (%s)", argv[1]);
    return -1;
  }
  success_msg("logging(%s) is started", argv[1]);
  return 1;
}

int pel_logend(int, char **, const char *) {
  std::string name;
  if (pel_log_close(&name) < 0) {
    error_msg(400, "logging is not started");
    return -1;
  }
  success_msg("logging(%s) is stopped", name.c_str());
  return 1;
}
