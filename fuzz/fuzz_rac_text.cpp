// What the remote administration daemon makes of a peer's words: the word split, the file names
// and options it lets a peer pass to the compiler and the console, and the JSON status texts that
// carry a peer's command and the daemon's messages back. Whatever the bytes, an accepted name
// stays inside the configuration directory, a joined "-i<path>" never passes, and every status
// text is one JSON value whose strings read back as the texts that went in (or their prefixes,
// when the length cap cut them).
//
// Input: fields cut at NUL bytes: the peer's command text, then a host name and a message.
#include <cJSON.h>

#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "rac.h"

namespace {

// The string member at path (array index 0, then names) of a parsed status text.
const cJSON *member(const cJSON *root, const char *outer, const char *inner) {
  const cJSON *top = cJSON_GetArrayItem(root, 0);
  const cJSON *o = cJSON_GetObjectItemCaseSensitive(top, outer);
  if (inner == nullptr) return o;
  return cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(o, 0), inner);
}

// A text as it went in (up to a NUL) is what the parser must return, or a prefix of it.
void check_text(const cJSON *item, const std::string &sent, const char *what) {
  FUZZ_CHECK(cJSON_IsString(item), "%s is not a string", what);
  const std::string got = item->valuestring;
  FUZZ_CHECK(sent.compare(0, got.size(), got) == 0, "%s reads back as \"%s\", not a prefix of what went in", what,
             got.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  ovfuzz::quiet_once();
  if (size > 8192) return 0;
  std::vector<std::string> f = ovfuzz::split(data, size, '\0');
  f.resize(3);
  const std::string &text = f[0], &host = f[1], &message = f[2];

  const std::vector<std::string> words = rac_words(text.data(), text.size());
  for (const std::string &w : words) {
    FUZZ_CHECK(!w.empty(), "an empty word");
    FUZZ_CHECK(w.find_first_of(" \t\n\r\v\f") == std::string::npos, "a word holds a blank: \"%s\"", w.c_str());
  }
  for (const std::string &w : words) {
    if (rac_plain_name(w)) {
      FUZZ_CHECK(w.find('/') == std::string::npos && w != "." && w != "..", "\"%s\" leaves the directory", w.c_str());
    }
  }
  std::string input;
  if (rac_cfl_args_ok(words, true, &input)) {
    FUZZ_CHECK(rac_plain_name(input), "the compiler's input \"%s\" is no plain name", input.c_str());
    for (size_t i = 1; i < words.size(); ++i) {
      const std::string &w = words[i];
      FUZZ_CHECK(!(w.size() > 2 && (w.compare(0, 2, "-i") == 0 || w.compare(0, 2, "-o") == 0)),
                 "a joined option \"%s\" passed", w.c_str());
      if ((w == "-i" || w == "-o") && i + 1 < words.size()) {
        FUZZ_CHECK(rac_plain_name(words[i + 1]), "\"%s %s\" passed", w.c_str(), words[i + 1].c_str());
        ++i;
      }
    }
  }
  if (rac_console_args_ok(words)) {
    FUZZ_CHECK(words.back() == "-r", "a console start without -r");
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "-f") FUZZ_CHECK(rac_plain_name(words[i + 1]), "console -f \"%s\"", words[i + 1].c_str());
    }
  }

  // The status texts: one JSON document each, whatever the command, host and message hold.
  for (int kind = 0; kind < 2; ++kind) {
    std::string out;
    rac_json_envelope_start(&out, text.c_str());
    if (kind == 0)
      rac_json_error(&out, host, 500, message.c_str());
    else
      rac_json_success(&out, host, message.c_str());
    rac_json_envelope_end(&out);
    cJSON *root = cJSON_ParseWithLength(out.data(), out.size());
    FUZZ_CHECK(root != nullptr && cJSON_IsArray(root), "not one JSON array: %s", out.c_str());
    if (!text.empty()) check_text(member(root, "command", nullptr), text, "the command");
    check_text(member(root, "node", "name"), host, "the host name");
    const cJSON *node = cJSON_GetArrayItem(member(root, "node", nullptr), 0);
    const cJSON *msg = kind == 0 ? cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(node, "error"), "message")
                                 : cJSON_GetObjectItemCaseSensitive(node, "message");
    check_text(msg, message, "the message");
    cJSON_Delete(root);
  }
  return 0;
}
