// The native methods of zolt.webserver.WebServerProxyImpl (boot and stop) and zolt.webserver.Shmc
// (reader registration and getters), under their standard JNI names.
#include <jni.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ovadmin.h"
#include "ovconfig.h"
#include "ovmsg.h"
#include "ovnet.h"
#include "ovshm.h"
#include "ovshm_attach.h"

// Lets Java start and stop the node and read its state. Boot and stop methods build an argument
// list for run_tool, which runs a program from the installation's bin directory and reduces its
// wait status to true or false; jnidown instead sends the request over a manager connection of its
// own. The getters read the attached segments, which exist only between register and exit, so each
// checks the registration flag first. Whole-node stops drop that registration before they begin,
// after which the getters report failure until register is called again.
extern char **environ;

namespace {

// Also the answer for an index out of range, so Java cannot tell the two cases apart by this
// value.
constexpr jint NOT_REGISTERED = -2;

// The messages of one tool-running method.
struct tool_call {
  const char *tool;
  const char *no_dir;     // printed without an installation directory
  const char *exec_fail;  // printed with the status when the tool fails
  // When set, the system error is added behind the formatted text, before the newline.
  bool errno_text;        // the failure line carries the system error
};

// Each exec_fail text must take exactly one int, since run_tool hands it to fprintf as the format
// with the status as sole argument.
const tool_call STENK = {"stenk", "ADM5101: no ORVANEDIR is set for stenk", "ADM5103: exec stenk error: status = %d", true};
const tool_call SVRBOOT = {"stenk", "ADM5106: no ORVANEDIR is set for stenk", "ADM0562: exec stenk error: status = %d", false};
const tool_call HALST = {"halst", "ADM5111: no ORVANEDIR is set for halst", "ADM0572: exec halst error: status = %d", false};
const tool_call SVRDOWN = {"halst", "ADM5116: no ORVANEDIR is set for halst", "ADM5117: exec halst error: status = %d", false};

// Runs the tool with the words given (no shell: a name with blanks stays one argument).
jboolean run_tool(const tool_call &t, std::vector<std::string> words) {
  if (ovadmin_bin_path() < 0) {
    std::fprintf(stderr, "%s\n", t.no_dir);
    return JNI_FALSE;
  }
  const std::string path = std::string(orvanebin_path) + t.tool;
  std::vector<char *> argv;
  // The pointers lead into the strings of words, which must stay unchanged until the tool has
  // ended. The closing null is what execve needs to find the end of the list.
  for (std::string &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // The child writes straight to the same standard output, so text still buffered here has to go
  // first to keep the lines in order.
  std::fflush(stdout);
  // This is the raw wait status, not the exit code: a tool that exits with 1 is reported as 256,
  // and one that could not be executed (exit 127) as 32512.
  const int status = _exec_wait_tproc(path.c_str(), argv.data(), environ);
  if (status == 0) return JNI_TRUE;
  // Kept before the first fprintf, which may change errno.
  const int saved = errno;
#pragma GCC diagnostic push
  // The formats are the fixed texts of the table above.
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::fprintf(stderr, t.exec_fail, status);
#pragma GCC diagnostic pop
  if (t.errno_text) std::fprintf(stderr, ":(%d) %s", saved, std::strerror(saved));
  std::fprintf(stderr, "\n");
  return JNI_FALSE;
}

// The Java string's bytes, or false for a null reference.
bool java_text(JNIEnv *env, jstring s, std::string *out) {
  if (s == nullptr) return false;
  // A null here means the JVM could not supply the characters; out is then left as it was. On
  // success the characters are copied before they are released, as the pointer is dead afterwards.
  const char *p = env->GetStringUTFChars(s, nullptr);
  if (p == nullptr) return false;
  *out = p;
  env->ReleaseStringUTFChars(s, p);
  return true;
}

// Slots of all handlers together: 2 handlers with 10 + 5 slots each make 30, numbered 0 to 29.
int spr_slots() { return _shmc.node->kiv * (_shmc.node->maxsprs + _shmc.node->totalcpc); }
// The flag has to be tested first: without a registration the node data must not be read, and &&
// stops before it. The same order holds in the two checks below.
bool kiv_ok(jint i) { return _orvane_reg_flag && i >= 0 && i < _shmc.node->kiv; }
bool svr_ok(jint i) { return _orvane_reg_flag && i >= 0 && i < _shmc.node->svr_count; }
bool slot_ok(jint i) { return _orvane_reg_flag && i >= 0 && i < spr_slots(); }

jbyteArray bytes_of(JNIEnv *env, const char *text, size_t field, jsize size) {
  // The array has a fixed length, padded with zeros: a 5-letter name in 32 bytes is followed by 27
  // zeros. The copy ends at the text's zero, the end of its field or the array's size, whichever
  // comes first, so a text that fills the array has no closing zero.
  std::vector<jbyte> buf((size_t)size, 0);
  std::memcpy(buf.data(), text, strnlen(text, field < (size_t)size ? field : (size_t)size));
  jbyteArray a = env->NewByteArray(size);
  if (a != nullptr) env->SetByteArrayRegion(a, 0, size, buf.data());
  return a;
}

// Four bytes without a closing zero; the length sets it apart from the 32 and 128 bytes of a real
// answer.
jbyteArray fail_bytes(JNIEnv *env) { return bytes_of(env, "FAIL", 4, 4); }

}  // namespace

extern "C" {

// --- WebServerProxyImpl ---

JNIEXPORT jboolean JNICALL Java_zolt_webserver_WebServerProxyImpl_jnistenk(JNIEnv *, jobject) {
  return run_tool(STENK, {"stenk"});
}

JNIEXPORT jboolean JNICALL Java_zolt_webserver_WebServerProxyImpl_jnisvrboot(JNIEnv *env, jobject, jstring name) {
  std::string svr;
  // A null name fails without running the tool or printing a message.
  if (!java_text(env, name, &svr)) return JNI_FALSE;
  return run_tool(SVRBOOT, {"stenk", "-s", svr});
}

JNIEXPORT jboolean JNICALL Java_zolt_webserver_WebServerProxyImpl_jnihalst(JNIEnv *, jobject) {
  // Ends the registration and detaches the segments before the node they belong to is stopped.
  ovadmin_drop_reader();
  return run_tool(HALST, {"halst", "-i"});
}

JNIEXPORT jboolean JNICALL Java_zolt_webserver_WebServerProxyImpl_jnisvrdown(JNIEnv *env, jobject, jstring name) {
  std::string svr;
  if (!java_text(env, name, &svr)) return JNI_FALSE;
  // The reader registration is kept here, unlike in jnihalst.
  return run_tool(SVRDOWN, {"halst", "-s", svr});
}

JNIEXPORT jboolean JNICALL Java_zolt_webserver_WebServerProxyImpl_jnidown(JNIEnv *, jobject) {
  ovadmin_drop_reader();
  int fd = -1;
  // Attach is 0 because the request needs only the connection, so the close below must not detach
  // segments either.
  if (_mox_register(&fd, TPROC_DOWN, 0) < 0) return JNI_FALSE;
  const int r = _down_request(fd);
  // Closed before the result is looked at, so that a failed request does not leave the connection
  // open.
  _mox_close(fd, TPROC_DOWN, 0);
  if (r < 0) {
    std::fprintf(stderr, "ADM5121: down request failed\n");
    return JNI_FALSE;
  }
  std::printf("\tHALST: Orvane is down \n");
  std::fflush(stdout);
  return JNI_TRUE;
}

// --- Shmc ---

JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_register(JNIEnv *, jclass) {
  if (_orvane_reg_flag) return 1;
  _orvane_prefer_ipv6_init();
  // The shared descriptor and flag are set only after success, so a failed attempt leaves the
  // state unregistered and can be repeated.
  int fd = -1;
  if (_mox_register(&fd, TPROC_ADM, 1) < 0) return -1;
  _orvane_fd = fd;
  _orvane_reg_flag = 1;
  return 1;
}

JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_exit(JNIEnv *, jclass) {
  if (!_orvane_reg_flag) return 1;
  const int sent = _mox_close(_orvane_fd, TPROC_ADM, 1);
  if (sent < 0) std::fprintf(stderr, "ADM5201: unregister to MOX error\n");
  // Cleared even when the send failed, because _mox_close has detached the segments and closed the
  // descriptor by then. A second call therefore returns 1.
  _orvane_fd = -1;
  _orvane_reg_flag = 0;
  return sent < 0 ? -1 : 1;
}

JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getNodePort(JNIEnv *, jclass) {
  return _orvane_reg_flag ? _shmc.node->nodeport : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getPort(JNIEnv *, jclass) {
  return _orvane_reg_flag ? _shmc.node->listen[0].port : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getZsvPort(JNIEnv *, jclass) {
  return _orvane_reg_flag ? _shmc.node->zsv_listen[0].port : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getSSL(JNIEnv *, jclass) {
  return _orvane_reg_flag ? _shmc.node->sslflag : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getNodeCount(JNIEnv *, jclass) {
  // This is the number of servers, the bound svr_ok applies to the index of the server getters.
  return _orvane_reg_flag ? _shmc.node->svr_count : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getNodeKIV(JNIEnv *, jclass) {
  return _orvane_reg_flag ? _shmc.node->kiv : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getKIVStatus(JNIEnv *, jclass, jint i) {
  if (!kiv_ok(i)) return NOT_REGISTERED;
  // Three answers: 0 for status 1, -1 for other states, -2 for no registration or a bad index.
  return ovshm_kiv_row(_shms, i).status == 1 ? 0 : -1;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getStartspri(JNIEnv *, jclass, jint i) {
  // First slot of handler i in the numbering getStatus, getCount and getAvg use: with 10 + 5 slots
  // per handler, handler 2 starts at 30.
  return kiv_ok(i) ? i * (_shmc.node->maxsprs + _shmc.node->totalcpc) : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getStarti(JNIEnv *, jclass, jint i) {
  return svr_ok(i) ? _shmc.svr[i].starti : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getEndi(JNIEnv *, jclass, jint i) {
  return svr_ok(i) ? _shmc.svr[i].endi : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getMaxPro(JNIEnv *, jclass, jint i) {
  return svr_ok(i) ? _shmc.svr[i].maxproc : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getMinPro(JNIEnv *, jclass, jint i) {
  return svr_ok(i) ? _shmc.svr[i].minproc : NOT_REGISTERED;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getStatus(JNIEnv *, jclass, jint i) {
  if (!slot_ok(i)) return NOT_REGISTERED;
  // Here 0 is the unused state, so any other status answers 0 and an unused slot -1.
  return _shms.spr[i].status == 0 ? -1 : 0;
}
JNIEXPORT jint JNICALL Java_zolt_webserver_Shmc_getCount(JNIEnv *, jclass, jint i) {
  return slot_ok(i) ? (jint)_shms.spr[i].count : NOT_REGISTERED;
}
JNIEXPORT jfloat JNICALL Java_zolt_webserver_Shmc_getAvg(JNIEnv *, jclass, jint i) {
  // NOT_REGISTERED as a float.
  if (!slot_ok(i)) return -2.0f;
  const spr_stat_t &s = _shms.spr[i];
  // A slot that has served nothing has no average; 0 rather than a division by zero.
  if (s.count == 0) return 0.0f;
  return (jfloat)s.ttime.tv_sec / (jfloat)s.count;
}
JNIEXPORT jbyteArray JNICALL Java_zolt_webserver_Shmc_getSvrName(JNIEnv *env, jclass, jint i) {
  if (!svr_ok(i)) return fail_bytes(env);
  return bytes_of(env, _shmc.svr[i].name, sizeof _shmc.svr[i].name, 32);
}
JNIEXPORT jbyteArray JNICALL Java_zolt_webserver_Shmc_getJNINodeName(JNIEnv *env, jclass) {
  if (!_orvane_reg_flag) return fail_bytes(env);
  return bytes_of(env, _shmc.node->name, sizeof _shmc.node->name, 128);
}

}  // extern "C"
