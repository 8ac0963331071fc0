// Diagnostics of the TLS layer: one log line with the library's queued errors, the handshake
// state trace, and the trace of every TLS record that crosses a connection's socket with its
// bytes in hexadecimal. Only the wire bytes are dumped: they are the encrypted records, so no
// key or plain text reaches the log.
#include <openssl/bio.h>
#include <openssl/err.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv.h"
#include "kiv_tls.h"
#include "ovlog.h"

namespace {

// Size of the whole composed text, terminating NUL included, so at most 4095 characters reach the
// log line.
constexpr int SSL_LOG_BUF = 4096;

// Both switches must be on: the trace level and the dump flag in this logger's row. A null row
// table counts as no.
bool io_dump_wanted() {
  const loglevel_info *rows = ovlog_rows;
  return ovlog_level_enabled(OVLOG_TRACE) && rows != nullptr && rows[OVLOGGER_KIV].include_ssl_dump != 0;
}

}  // namespace

// Empties this thread's error queue into one line. With warnings off it returns before touching
// the queue, so the errors stay there for the next reader.
void SSLLogError(const char *fmt, ...) {
  if (!ovlog_level_enabled(OVLOG_WARN)) return;
  char text[SSL_LOG_BUF];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length it wanted, not the length it wrote. Measuring the text stays
  // right when the caller's message was cut.
  size_t len = std::strlen(text);
  unsigned long e;
  while ((e = ERR_get_error()) != 0) {
    char one[512];
    ERR_error_string_n(e, one, sizeof one);
    // ": " + text + ":" must keep the line within the buffer; a text that does not fit is left out.
    const size_t need = 2 + std::strlen(one) + 1;
    // Skipping instead of stopping keeps the queue draining and lets a shorter later error still
    // fit. With len 4000 and a 100-character error, need is 103, and 4103 exceeds 4095.
    if (len + need > SSL_LOG_BUF - 1) continue;
    std::snprintf(text + len, sizeof text - len, ": %s:", one);
    len += need;
  }
  // A message starting with '@' goes to the trace instead of the warnings.
  if (text[0] == '@')
    ovlog_trace("[KIV-00260] SSL.Error: %s", text);
  else
    ovlog(OVLOGGER_KIV, OVLOG_WARN, "[KIV-00260] SSL. Error: %s ", text);
}

// Takes the oldest queued error that has a reason text, yet reads the queue to its end, so nothing
// is left to colour a later SSL_get_error on this thread.
void tls_handshake_reason(const SSL *ssl, char *out, size_t size) {
  const char *reason = nullptr;
  unsigned long e;
  while ((e = ERR_get_error()) != 0)
    if (reason == nullptr) reason = ERR_reason_error_string(e);
  // The name is the client's: bounded and stripped of bytes that could forge a log line.
  char name[65] = "(none)";
  if (const char *asked = ssl != nullptr ? ssl_hello_name(ssl) : nullptr; asked != nullptr && asked[0] != '\0') {
    size_t i = 0;
    // Stops at 64 characters to leave room for the NUL. Spaces, control bytes and everything from
    // 127 up become '?', so "a b" is logged as "a?b".
    for (; asked[i] != '\0' && i + 1 < sizeof name; i++) name[i] = asked[i] > 32 && asked[i] < 127 ? asked[i] : '?';
    name[i] = '\0';
  }
  std::snprintf(out, size, "reason=%s, server name=%s", reason != nullptr ? reason : "(none given)", name);
}

// where is a bit mask, so the branches test single bits and their order decides which line an
// event gets. rc matters only for alerts and exits.
void ssl_callback_LogTracingState(const SSL *ssl, int where, int rc) {
  if (!ovlog_level_enabled(OVLOG_TRACE)) return;
  const unsigned me = static_cast<unsigned>(my_nkivno);
  const char *side = (where & SSL_ST_CONNECT) != 0 ? "SSL_connect" : (where & SSL_ST_ACCEPT) != 0 ? "SSL_accept" : "undefined";
  auto connection_line = [&] {
    const SSL_CIPHER *cipher = SSL_get_current_cipher(ssl);
    ovlog_trace("%x: %s: Connection: Protocol: %s, Cipher: %s \n", me, "OVSSL", SSL_get_version(ssl),
                cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "(NONE)");
  };
  if ((where & SSL_CB_HANDSHAKE_START) != 0) {
    std::string list;
    for (int i = 0;; i++) {
      const char *name = SSL_get_cipher_list(ssl, i);
      // Whole names only: the list ends before a name that would take it past 2047 characters.
      if (name == nullptr || list.size() + std::strlen(name) + 1 > 2047) break;
      list += name;
      list += ':';
    }
    ovlog_trace("%x: %s: %s: Handshake: start: CiphersList = %s", me, "OVSSL", side, list.c_str());
    if ((where & SSL_CB_HANDSHAKE_DONE) != 0) connection_line();
    return;
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) {
    ovlog_trace("%x: %s: %s: Handshake: done", me, "OVSSL", side);
    connection_line();
    return;
  }
  if ((where & SSL_CB_LOOP) != 0) {
    ovlog_trace("%x: %s: %s: Loop: %s", me, "OVSSL", side, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_READ) != 0) {
    ovlog_trace("%x: %s: %s: Read: %s", me, "OVSSL", side, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_WRITE) != 0) {
    ovlog_trace("%x: %s: %s: Write: %s", me, "OVSSL", side, SSL_state_string_long(ssl));
  } else if ((where & SSL_CB_ALERT) != 0) {
    ovlog_trace("%x: %s: Alert: %s:%s:%s", me, "OVSSL", "write", SSL_alert_type_string_long(rc),
                SSL_alert_desc_string_long(rc));
  } else if ((where & SSL_CB_EXIT) != 0) {
    // A positive rc is an ordinary exit and leaves no line.
    if (rc == 0)
      ovlog_trace("%x: %s: %s: Exit: failed in %s", me, "OVSSL", side, SSL_state_string_long(ssl));
    else if (rc < 0)
      ovlog_trace("%x: %s: %s: Exit: error in %s", me, "OVSSL", side, SSL_state_string_long(ssl));
  }
}

std::string ssl_io_data_dump_text(const unsigned char *data, int len) {
  // Trailing NULs and spaces are not printed as rows. Data made only of them gives no row at all,
  // just the closing line with the length.
  int shown = len;
  while (shown > 0 && (data[shown - 1] == '\0' || data[shown - 1] == ' ')) shown--;
  // 75 characters, as wide as a row: 8 for the offset, 48 for the hex, 1 space, 16 for the text
  // and 2 for the edge.
  const std::string frame = "+" + std::string(73, '-') + "+";
  std::string out = frame + "\n";
  char cell[16];
  for (int row = 0; row < shown; row += 16) {
    std::snprintf(cell, sizeof cell, "| %04x: ", row);
    std::string line = cell;
    for (int i = 0; i < 16; i++) {
      if (row + i < shown) {
        std::snprintf(cell, sizeof cell, "%02x%c", data[row + i], i == 7 ? '-' : ' ');
        line += cell;
      } else {
        // Three blanks stand for a missing byte, which keeps the text column aligned in a short
        // last row.
        line += "   ";
      }
    }
    line += ' ';
    for (int i = 0; i < 16; i++) {
      const int at = row + i;
      const unsigned char b = at < shown ? data[at] : ' ';
      line += (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
    }
    line += " |";
    out += line + "\n";
  }
  if (shown < len) {
    // The full length in hexadecimal: 20 bytes ending in 6 NULs give one row of 14 and then
    // "0014".
    std::snprintf(cell, sizeof cell, "| %04x", len);
    out += std::string(cell) + " - <SPACES/NULS>\n";
  }
  out += frame + "\n";
  return out;
}

void ssl_io_data_dump(const unsigned char *data, int len) {
  const std::string text = ssl_io_data_dump_text(data, len);
  size_t from = 0;
  while (from < text.size()) {
    // A newline is always found, because the dump text ends each line, the last frame included,
    // with one.
    const size_t nl = text.find('\n', from);
    ovlog_trace_raw("%.*s", static_cast<int>(nl - from), text.c_str() + from);
    from = nl + 1;
  }
}

// The library takes this function's result as the operation's own, so every path hands ret back
// unchanged.
long ssl_io_data_cb(BIO *bio, int oper, const char *argp, size_t len, int, long, int ret, size_t *processed) {
  const int op = oper & ~BIO_CB_RETURN;
  // The library calls once before the operation and once after it, and only the second call knows
  // the outcome. Returning ret from the first lets the operation proceed.
  if ((oper & BIO_CB_RETURN) == 0 || (op != BIO_CB_READ && op != BIO_CB_WRITE)) return ret;
  // The level is looked at on every call, so a connection set up while tracing falls silent once
  // the level drops.
  if (BIO_get_callback_arg(bio) == nullptr || !ovlog_level_enabled(OVLOG_TRACE)) return ret;
  const unsigned me = static_cast<unsigned>(my_nkivno);
  const bool reading = op == BIO_CB_READ;
  if (ret < 0) {
    ovlog_trace("%x: %s: I/O error, %d bytes expected to %s on BIO#%08lX [mem: %08lX]", me, "OVSSL",
                static_cast<int>(len), reading ? "read" : "write", reinterpret_cast<unsigned long>(bio),
                reinterpret_cast<unsigned long>(argp));
    return ret;
  }
  // With this form of callback ret tells only success and the count comes through processed: a
  // read of 1400 bytes arrives as ret 1 and *processed 1400.
  const long done = ret > 0 && processed != nullptr ? static_cast<long>(*processed) : 0;
  ovlog_trace("%x: %s: %s %ld/%d bytes %s BIO#%08lX [mem: %08lX] %s", me, "OVSSL", reading ? "read" : "write", done,
              static_cast<int>(len), reading ? "from" : "to", reinterpret_cast<unsigned long>(bio),
              reinterpret_cast<unsigned long>(argp), argp != nullptr ? "(BIO dump follows)" : "(Ops, no memory buffer?)");
  if (argp != nullptr && done > 0) ssl_io_data_dump(reinterpret_cast<const unsigned char *>(argp), static_cast<int>(done));
  return ret;
}

// The callback sits on the read BIO and sees writes too when the same BIO is the write side. There
// its presence also makes tls_gather_attach and tls_tickets_defer decline, so records keep going
// out one by one.
void ssl_install_io_dump(SSL *ssl) {
  if (!io_dump_wanted()) return;
  BIO *rbio = SSL_get_rbio(ssl);
  if (rbio == nullptr) return;
  BIO_set_callback_ex(rbio, ssl_io_data_cb);
  // ssl_io_data_cb stays silent while this argument is null.
  BIO_set_callback_arg(rbio, reinterpret_cast<char *>(ssl));
}
