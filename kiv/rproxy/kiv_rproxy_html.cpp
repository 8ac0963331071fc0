// The HTML scanner of proxied bodies. It copies the body character by character and, when a
// quoted value of a listed attribute has just closed, rewrites that value in the output. Values
// without quotes, comments, declarations and text are copied as they are.
#include "rproxy/kiv_rproxy_html.h"

#include <strings.h>

#include <cctype>
#include <cstring>

namespace {

enum { TAG_PLAIN = 0, TAG_LISTED = 1, TAG_META = 2 };

struct url_rewrite {
  std::string tag_name;
  std::string attr_name;
  // Taken while the quote is still unwritten, so the output size at that moment is the quote's own
  // offset.
  size_t attr_val = 0;  // output offset of the opening quote
  size_t attr_val_len = 0;  // both quotes included
  int state = S_text;
  int tag_type = TAG_PLAIN;
  // Holds for the last attribute name read and is set again at each name in a meta tag, whereas
  // meta_refresh lasts until the tag ends.
  bool meta_http_equiv = false;
  bool meta_refresh = false;
  const char *user_attribute_name = nullptr;  // the matching HtmlUrl entry's attribute names
  const char *user_attribute_end = nullptr;   // the end of that entry
  bool attr_val_is_url = false;
  bool rewrite_attr_val = false;
  char quote_char = 0;
};

// The cast matters: a byte above 127 may be negative as a plain char, which isspace and isalnum do
// not accept.
bool blank(char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; }
bool name_char(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) != 0; }
// The length test comes first because strcasecmp stops at a NUL, so a name with a NUL inside it
// cannot match by its front part alone.
bool same(const std::string &a, const char *b) { return a.size() == std::strlen(b) && strcasecmp(a.c_str(), b) == 0; }

// Keeps its place between characters in u_, so the caller must feed each byte once and in order,
// and append it only after step() has seen it. Both the list tables and the output string are
// borrowed and must outlive the scanner.
class scanner {
 public:
  scanner(const rproxy_html_lists &l, std::string *out) : lists_(l), out_(out) {}

  void step(char ch) {
    url_rewrite &u = u_;
    switch (u.state) {
      case S_text:
      case S_after_open:
        if (ch == '<') {
          u.state = S_tag;
          u.tag_name.clear();
        }
        break;
      case S_tag:
        if (name_char(ch)) {
          u.tag_name += ch;
        } else if (ch == '/') {
          // A slash right after the name, as in "<br/>", also lands here; the tag type stays plain
          // and nothing is rewritten before the '>'.
          u.state = S_end;
        } else if (ch == '!') {
          u.state = S_md;
        } else {
          // The type has to be settled before tag_gap() handles the same character, which may
          // already start an attribute or end the tag.
          end_of_tag_name();
          tag_gap(ch);
        }
        break;
      case S_tag_gap: tag_gap(ch); break;
      case S_attr:
        if (blank(ch) || ch == '>' || ch == '=') {
          // Runs before the state changes, because the name decides whether the value that may
          // follow is a URL.
          end_of_attr_name();
          if (blank(ch)) u.state = S_attr_gap;
          else if (ch == '>') end_of_tag();
          else u.state = S_equals;
        } else {
          u.attr_name += ch;
        }
        break;
      case S_attr_gap:
        if (blank(ch)) break;
        if (ch == '>') end_of_tag();
        else if (ch == '=') u.state = S_equals;
        else start_attr(ch);
        break;
      case S_equals:
        if (blank(ch)) break;
        if (ch == '>') {
          end_of_tag();
        } else if (ch == '\'' || ch == '"') {
          u.state = ch == '"' ? S_dquoted : S_squoted;
          u.attr_val = out_->size();
          u.attr_val_len = 1;
        } else {
          u.state = S_value;
        }
        break;
      case S_value:
        if (blank(ch)) u.state = S_tag_gap;
        else if (ch == '>') end_of_tag();
        break;
      case S_squoted:
      case S_dquoted:
        // A '>' inside quotes is only counted here and does not end the tag.
        u.attr_val_len++;
        if (ch == (u.state == S_dquoted ? '"' : '\'')) {
          closing_quote(ch);
          u.state = S_tag_gap;
        }
        break;
      case S_end:
        if (ch == '>') u.state = S_text;
        else if (!name_char(ch)) u.state = S_junk_tag;
        break;
      case S_junk_tag:
        if (ch == '>') u.state = S_text;
        break;
      case S_md:
        if (ch == '-') u.state = S_com_1;
        else if (ch == '"') u.state = S_md_dqs;
        else if (ch == '\'') u.state = S_md_sqs;
        else if (ch == '>') u.state = S_text;
        break;
      case S_md_sqs:
        if (ch == '\'') u.state = S_md;
        else if (ch == '>') u.state = S_text;
        break;
      case S_md_dqs:
        if (ch == '"') u.state = S_md;
        else if (ch == '>') u.state = S_text;
        break;
      case S_com_1:
        u.state = ch == '-' ? S_com : ch == '>' ? S_text : S_md;
        break;
      case S_com:
        if (ch == '-') u.state = S_com_2;
        break;
      case S_com_2:
        u.state = ch == '-' ? S_com_2a : S_com;
        break;
      // Further dashes keep this state, so "--->" closes a comment just as "-->" does.
      case S_com_2a:
        if (ch == '>') u.state = S_text;
        else if (ch != '-') u.state = S_com;
        break;
      default: break;
    }
  }

  // True once after the step that closed a value to be rewritten.
  bool take_rewrite() {
    // Reading clears the flag; otherwise the next characters would be taken for closing quotes as
    // well.
    const bool r = u_.rewrite_attr_val;
    u_.rewrite_attr_val = false;
    return r;
  }

  // The output holds the opening quote and the value; the closing quote is not written yet.
  void rewrite_value() {
    std::string &out = *out_;
    size_t from = u_.attr_val + 1;
    // For a meta value only the part behind "URL=" is compared. With "5; URL=/a/x" the match is at
    // offset 3, so from moves on by 3 + 4 and points at "/a/x". Without a "URL=" the value stays
    // and just gets its closing quote.
    if (u_.tag_type == TAG_META) {
      const char *v = out.c_str() + from;
      const char *url = nullptr;
      for (const char *p = v; *p != '\0'; p++)
        if (strncasecmp(p, "URL=", 4) == 0) {
          url = p;
          break;
        }
      if (url == nullptr) {
        out += u_.quote_char;
        return;
      }
      from += static_cast<size_t>(url - v) + 4;
    }
    // Copied out before the resize cuts it off the output; the opening quote and any text up to
    // "URL=" remain.
    const std::string value = out.substr(from);
    out.resize(from);
    for (int i = 0; i < lists_.rewrite_html_url_entries && i < 32; i++) {
      const char *entry = lists_.rewrite_html_url[i];
      const size_t flen = strnlen(entry, 255);
      // Prefixes match without regard to case and the first hit wins, so the order of the entries
      // matters. With the entry "/a/" to "/app/", flen is 3 and "/a/x" becomes "/app/x".
      if (flen == 0 || value.size() < flen || strncasecmp(value.c_str(), entry, flen) != 0) continue;
      out += entry + flen + 1;  // the to-part behind the from-part's NUL
      out.append(value, flen);
      out += u_.quote_char;
      return;
    }
    // No prefix matched: the value goes back unchanged, with the quote the caller leaves to this
    // method.
    out += value;
    out += u_.quote_char;
  }

 private:
  void tag_gap(char ch) {
    if (blank(ch)) {
      u_.state = S_tag_gap;
    } else if (ch == '>') {
      end_of_tag();
    } else if (ch == '=') {
      u_.state = S_equals;
    } else {
      start_attr(ch);
    }
  }

  void start_attr(char ch) {
    u_.attr_name.assign(1, ch);
    u_.state = S_attr;
  }

  void end_of_tag_name() {
    if (u_.tag_type != TAG_PLAIN) {
      // The previous tag never closed: neither it nor this one is trusted.
      const int state = u_.state;
      u_ = url_rewrite{};
      u_.state = state;
      return;
    }
    if (u_.tag_name.empty()) return;
    // Tested before the table, so a meta tag is handled as a refresh candidate even if HtmlUrl
    // lists it.
    if (same(u_.tag_name, "meta")) {
      u_.tag_type = TAG_META;
      return;
    }
    for (int i = 0; i < lists_.html_url_entries && i < 64; i++) {
      const char *entry = lists_.html_url[i];
      // The loop runs on after a match, so of several entries for one tag the last supplies the
      // attribute names.
      if (!same(u_.tag_name, entry)) continue;
      u_.tag_type = TAG_LISTED;
      u_.user_attribute_name = entry + std::strlen(entry) + 1;
      u_.user_attribute_end = entry + sizeof lists_.html_url[i];
    }
  }

  void end_of_attr_name() {
    u_.attr_val_is_url = false;
    if (u_.attr_name.empty()) return;
    if (u_.tag_type == TAG_LISTED) {
      const char *end = u_.user_attribute_end;
      // Walks the NUL-separated names until an empty one or the end of the entry; strnlen keeps
      // the step from reading past a name that fills the entry.
      for (const char *a = u_.user_attribute_name; a != nullptr && a < end && *a != '\0'; a += strnlen(a, static_cast<size_t>(end - a)) + 1)
        if (same(u_.attr_name, a)) u_.attr_val_is_url = true;
    } else if (u_.tag_type == TAG_META) {
      u_.meta_http_equiv = same(u_.attr_name, "http-equiv");
      // The content attribute counts as a URL only if the refresh was seen earlier in the same
      // tag.
      if (u_.meta_refresh && same(u_.attr_name, "content")) u_.attr_val_is_url = true;
    }
  }

  void end_of_tag() {
    // Clears the whole record, so that neither the tag type nor a seen refresh carries over into
    // the next tag.
    u_ = url_rewrite{};
    u_.state = S_after_open;
  }

  void closing_quote(char quote) {
    // The length includes both quotes: an empty value has 2 and is left alone, while "refresh" has
    // 7 + 2 = 9.
    if (u_.attr_val_len < 3) return;
    u_.quote_char = quote;
    if (u_.attr_val_is_url) {
      u_.rewrite_attr_val = true;
    } else if (u_.tag_type == TAG_META && u_.meta_http_equiv && u_.attr_val_len == 9) {
      // The output holds the opening quote and "refresh"; the closing quote is this character.
      const std::string value = out_->substr(u_.attr_val) + quote;
      if (strcasecmp(value.c_str(), "\"refresh\"") == 0) u_.meta_refresh = true;
    }
  }

  const rproxy_html_lists &lists_;
  std::string *out_;
  url_rewrite u_;
};

}  // namespace

// Copies only the table pointers and counts, so the tables must stay in place while the result is
// used.
rproxy_html_lists rproxy_html_lists_of(const reverse_proxy_info_t &rp) {
  return {rp.rewrite_html_url, rp.rewrite_html_url_entries, rp.html_url, rp.html_url_entries};
}

void rproxy_rewrite_html(const rproxy_html_lists &lists, const char *body, size_t len, std::string *out) {
  // The output is emptied first, so body must not point into it.
  out->clear();
  out->reserve(len + 1024);
  scanner s(lists, out);
  for (size_t i = 0; i < len; i++) {
    s.step(body[i]);
    // Either branch writes the current character: rewrite_value() appends the closing quote
    // itself, so adding it here too would double it. A value still open when the body ends has
    // already been copied unchanged.
    if (s.take_rewrite())
      s.rewrite_value();
    else
      *out += body[i];
  }
}
