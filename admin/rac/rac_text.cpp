// Pure text work of the daemon: splitting peer words, judging the names and options a peer may
// pass to a tool, and the JSON status texts.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rac.h"

// Splits text into words, judges whether such words may serve as tool arguments, and builds the
// JSON status text. The two argument checks take a word list like the one made here, pass over its
// first word and test file names with rac_plain_name. The JSON functions append to the caller's
// string: the envelope start, then node entries, then the envelope end. No comma is written
// between entries, so a caller listing several nodes must add it.
std::vector<std::string> rac_words(const char *text, size_t len) {
  std::vector<std::string> words;
  std::string w;
  for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      // A run of blanks ends one word and adds no empty ones.
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // The last word has no blank after it to push it.
  if (!w.empty()) words.push_back(w);
  return words;
}

bool rac_plain_name(const std::string &name) {
  // A peer names files the daemon writes or the compiler reads and writes: anything but a plain
  // name would reach outside config/.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool rac_cfl_args_ok(const std::vector<std::string> &words, bool need_input, std::string *input) {
  bool have_input = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string &w = words[i];
    if (w == "-i" || w == "-o") {
      if (i + 1 >= words.size() || !rac_plain_name(words[i + 1])) return false;
      if (w == "-i") {
        have_input = true;
        // Set as soon as this pair passes, so it may hold a name although a later word makes the
        // result false; with several -i the last name wins.
        if (input != nullptr) *input = words[i + 1];
      }
      ++i;
    } else if (w.size() > 2 && (w.compare(0, 2, "-i") == 0 || w.compare(0, 2, "-o") == 0)) {
      // The joined form would slip a path past the check above.
      return false;
    }
  }
  return have_input || !need_input;
}

bool rac_console_args_ok(const std::vector<std::string> &words) {
  if (words.size() < 2 || words.back() != "-r") return false;
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    const std::string &w = words[i];
    if (w == "-f") {
      // The name may not be the closing -r: for "x -f -r", i + 1 is 2 and size - 1 is 2, so it is
      // refused, while "x -f a -r" passes.
      if (i + 1 >= words.size() - 1 || !rac_plain_name(words[i + 1])) return false;
      ++i;
    } else if (w != "-m" && w != "-s") {
      return false;
    }
  }
  return true;
}

void rac_json_escape(std::string *out, const char *text, size_t len, size_t max) {
  const size_t start = out->size();
  for (size_t i = 0; i < len && text[i] != '\0'; ++i) {
    // Unsigned, so bytes above 127 are not taken for control characters and are copied as they
    // are.
    const unsigned char c = (unsigned char)text[i];
    char piece[8];
    switch (c) {
      case '\b': std::strcpy(piece, "\\b"); break;
      case '\n': std::strcpy(piece, "\\n"); break;
      case '\r': std::strcpy(piece, "\\r"); break;
      case '\t': std::strcpy(piece, "\\t"); break;
      case '"': std::strcpy(piece, "\\\""); break;
      case '/': std::strcpy(piece, "\\/"); break;
      case '\\': std::strcpy(piece, "\\\\"); break;
      default:
        if (c < 32) {
          std::snprintf(piece, sizeof piece, "\\u00%02x", c);
        } else {
          piece[0] = (char)c;
          piece[1] = '\0';
        }
    }
    const size_t n = std::strlen(piece);
    // Only whole pieces are added, so no escape is cut in half: "ab" and a line feed with max 3
    // gives "ab", since 2 + 2 exceeds 3. Text already in out does not count.
    if (out->size() - start + n > max) return;
    out->append(piece, n);
  }
}

namespace {
void escaped(std::string *out, const char *text) { rac_json_escape(out, text, std::strlen(text)); }
}  // namespace

void rac_json_envelope_start(std::string *out, const char *command) {
  *out += "[{";
  // A null or empty command leaves the member out.
  if (command != nullptr && command[0] != '\0') {
    *out += "\"command\":\"";
    escaped(out, command);
    *out += "\",";
  }
  *out += "\"node\":[";
}

void rac_json_error(std::string *out, const std::string &host, int code, const char *message) {
  *out += "{\"name\":\"";
  escaped(out, host.c_str());
  *out += "\",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"";
  escaped(out, message);
  *out += "\"}}";
}

void rac_json_success(std::string *out, const std::string &host, const char *message) {
  *out += "{\"name\":\"";
  escaped(out, host.c_str());
  *out += "\",\"successful\":true,\"message\":\"";
  escaped(out, message);
  *out += "\"}";
}

void rac_json_envelope_end(std::string *out) { *out += "]}]"; }
