// Expressions of if and elif: a tokenizer, a tree built one token at a time, variable
// substitution in the strings and a bottom-up evaluation. AND and OR have one precedence and
// group from the left; comparisons bind tighter and are never negated without parentheses.
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ovhttp_map.h"
#include "ovlog.h"
#include "vold.h"

namespace {

// The tokenizer yields these values except TOK_GROUP, which close_group gives to a TOK_LBRACE node
// when its ")" arrives. TOK_RBRACE never gets a node of its own.
enum token_type {
  TOK_STRING = 0, TOK_AND, TOK_OR, TOK_NOT, TOK_EQ, TOK_NE, TOK_RBRACE, TOK_LBRACE, TOK_GROUP,
  TOK_GE, TOK_LE, TOK_GT, TOK_LT,
};

// The links are plain pointers to nodes that expr_tree owns, so they are valid only while the tree
// lives. A NOT, an open parenthesis and a group keep their operand in right and leave left null.
struct parse_node {
  parse_node *left = nullptr, *right = nullptr, *parent = nullptr;
  token_type type = TOK_STRING;
  std::string value;
  // Meaningful only once done is 1; an invalid node makes eval return -1 and stores nothing here.
  int result = 0;
  int done = 0;
};

bool is_compare(token_type t) {
  return t == TOK_EQ || t == TOK_NE || t == TOK_GE || t == TOK_LE || t == TOK_GT || t == TOK_LT;
}
// Nodes that take a string as their right operand.
bool is_operator(token_type t) {
  // TOK_GROUP is left out because a closed group is a complete operand, so add_prefix refuses "(a)
  // (b)".
  return t == TOK_AND || t == TOK_OR || t == TOK_NOT || t == TOK_LBRACE || is_compare(t);
}

// One token from p (white space skipped first); false at the end of the input. *end_input is
// set when an unmatched quote swallowed the rest.
bool next_token(const char *&p, token_type *type, std::string *value, bool *end_input) {
  while (*p != '\0' && std::isspace((unsigned char)*p)) ++p;
  if (*p == '\0') return false;
  value->clear();
  auto two = [&](const char *t) { return p[0] == t[0] && p[1] == t[1]; };
  // The two-character operators must be tried before the switch: "<=" would otherwise split into
  // TOK_LT and TOK_EQ, and the tree refuses a second comparison.
  if (two("!=")) { *type = TOK_NE; p += 2; return true; }
  if (two("&&")) { *type = TOK_AND; p += 2; return true; }
  if (two("||")) { *type = TOK_OR; p += 2; return true; }
  if (two("<=")) { *type = TOK_LE; p += 2; return true; }
  if (two(">=")) { *type = TOK_GE; p += 2; return true; }
  switch (*p) {
    case '!': *type = TOK_NOT; ++p; return true;
    case '(': *type = TOK_LBRACE; ++p; return true;
    case ')': *type = TOK_RBRACE; ++p; return true;
    case '<': *type = TOK_LT; ++p; return true;
    case '>': *type = TOK_GT; ++p; return true;
    case '=': *type = TOK_EQ; ++p; return true;
    default: break;
  }
  *type = TOK_STRING;
  if (*p == '\'') {
    ++p;
    while (*p != '\0' && *p != '\'') {
      if (*p == '\\' && p[1] != '\0') ++p;
      // Characters past SSI_STR_MAX are dropped but the scan goes on, so the closing quote is
      // still found and the tail is not read as new tokens.
      if (value->size() < (size_t)SSI_STR_MAX) value->push_back(*p);
      ++p;
    }
    if (*p == '\0') {
      ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00018] shtml error. Detected unmatched ' while parsing. ");
      value->clear();
      *end_input = true;
      // The caller still gets a token, an empty string, so "a = 'b" compares a with empty text.
      return true;
    }
    ++p;
    return true;
  }
  // The tests above guarantee that at least one character is consumed here. A lone "&" or "|"
  // belongs to the word, but "(" ends it, so a pattern such as /(a|b)/ has to be quoted.
  while (*p != '\0' && !std::isspace((unsigned char)*p) && std::strchr("!()<=>", *p) == nullptr && !two("&&") &&
         !two("||")) {
    // The backslash stays: substitution gives "\$" its meaning; it only keeps the next
    // character from ending the string.
    if (*p == '\\' && p[1] != '\0') {
      if (value->size() < (size_t)SSI_STR_MAX) value->push_back(*p);
      ++p;
    }
    if (value->size() < (size_t)SSI_STR_MAX) value->push_back(*p);
    ++p;
  }
  return true;
}

// cur_ is the node placed last, and each new token finds its place by climbing from there. For "a
// && b = c", AND takes a as its left and b as its right; then "=" takes over b as its left,
// becomes AND's right, and receives c.
class expr_tree {
 public:
  // Places one token; false when the expression is invalid.
  bool add(token_type type, std::string value) {
    switch (type) {
      case TOK_STRING: return add_string(std::move(value));
      case TOK_AND:
      case TOK_OR: return add_logic(type);
      case TOK_NOT:
      case TOK_LBRACE: return add_prefix(type);
      case TOK_RBRACE: return close_group();
      default: return add_compare(type);
    }
  }
  parse_node *root() const { return root_; }

 private:
  parse_node *make(token_type type, std::string value = {}) {
    // Each node has its own allocation, so the raw links stay valid when the vector grows.
    nodes_.push_back(std::make_unique<parse_node>());
    parse_node *n = nodes_.back().get();
    n->type = type;
    n->value = std::move(value);
    return n;
  }
  // n takes at's right child as its left child and becomes at's right child.
  static void insert_right(parse_node *at, parse_node *n) {
    n->left = at->right;
    if (n->left != nullptr) n->left->parent = n;
    at->right = n;
    n->parent = at;
  }
  // The whole expression so far becomes n's left operand. The null parent is what ends the climbs
  // in the add methods.
  void become_root(parse_node *n) {
    n->left = root_;
    if (root_ != nullptr) root_->parent = n;
    root_ = n;
    n->parent = nullptr;
  }
  bool add_string(std::string value) {
    if (cur_ == nullptr) {
      cur_ = root_ = make(TOK_STRING, std::move(value));
      return true;
    }
    if (cur_->type == TOK_STRING) {
      // Unquoted words in a row form one string: "foo bar = foo bar" compares two joined texts.
      if (!cur_->value.empty()) cur_->value += ' ';
      // Quoted strings join the same way: 'a' 'b' gives "a b".
      cur_->value += value;
      // Each piece was capped by the tokenizer, but their sum can exceed the limit.
      if (cur_->value.size() > (size_t)SSI_STR_MAX) cur_->value.resize(SSI_STR_MAX);
      return true;
    }
    if (cur_->type == TOK_GROUP) return false;
    parse_node *n = make(TOK_STRING, std::move(value));
    cur_->right = n;
    n->parent = cur_;
    cur_ = n;
    return true;
  }
  bool add_logic(token_type type) {
    if (cur_ == nullptr) return false;
    parse_node *n = make(type);
    // The climb stops at the innermost open parenthesis, so in "x && (a || b" the OR takes only a
    // as its left operand.
    parse_node *at = cur_;
    while (at != nullptr && at->type != TOK_LBRACE) at = at->parent;
    if (at != nullptr)
      insert_right(at, n);
    else
      become_root(n);
    cur_ = n;
    return true;
  }
  bool add_prefix(token_type type) {
    parse_node *n = make(type);
    if (cur_ == nullptr) {
      cur_ = root_ = n;
      return true;
    }
    if (!is_operator(cur_->type)) return false;
    insert_right(cur_, n);
    cur_ = n;
    return true;
  }
  bool add_compare(token_type type) {
    if (cur_ == nullptr) return false;
    // Only the operand just before the comparison is skipped; the node above it decides whether a
    // comparison may stand here.
    parse_node *at = cur_;
    while (at != nullptr && (at->type == TOK_STRING || at->type == TOK_GROUP)) at = at->parent;
    parse_node *n = make(type);
    if (at == nullptr) {
      become_root(n);
    } else if (at->type == TOK_AND || at->type == TOK_OR || at->type == TOK_LBRACE) {
      insert_right(at, n);
    } else {
      return false;  // a NOT or another comparison: "! a = b" and "a = b = c" are invalid
    }
    cur_ = n;
    return true;
  }
  bool close_group() {
    parse_node *at = cur_;
    while (at != nullptr && at->type != TOK_LBRACE) at = at->parent;
    if (at == nullptr) return false;
    // Changing the type in place keeps the links, and later climbs no longer stop at this
    // parenthesis.
    at->type = TOK_GROUP;
    cur_ = at;
    return true;
  }

  std::vector<std::unique_ptr<parse_node>> nodes_;  // every node, freed together
  parse_node *root_ = nullptr;
  parse_node *cur_ = nullptr;
};

// Holds a reference to the lookup, which must outlive the evaluator.
class evaluator {
 public:
  explicit evaluator(const ssi_lookup &vars) : vars_(vars) {}
  // The node's value, or -1 for an invalid expression.
  int eval(parse_node *n) {
    if (n->done) return n->result;
    int v = -1;
    switch (n->type) {
      // Non-empty text is true, so "0" gives 1, while "$x" gives 0 when x expands to nothing.
      case TOK_STRING: v = subst(n).empty() ? 0 : 1; break;
      case TOK_AND:
      case TOK_OR: {
        if (n->left == nullptr || n->right == nullptr) return -1;
        const int l = eval(n->left), r = eval(n->right);  // both sides, always
        // This must precede the logic below, where -1 would count as true. It also makes "a || (b"
        // invalid although a alone could decide it.
        if (l < 0 || r < 0) return -1;
        v = n->type == TOK_AND ? (l && r) : (l || r);
        break;
      }
      case TOK_NOT: {
        // A "!" with no operand is false, while an empty "()" below is true.
        if (n->right == nullptr) { v = 0; break; }
        const int r = eval(n->right);
        if (r < 0) return -1;
        v = !r;
        break;
      }
      case TOK_GROUP: {
        if (n->right == nullptr) { v = 1; break; }
        v = eval(n->right);
        if (v < 0) return -1;
        break;
      }
      case TOK_EQ:
      case TOK_NE: v = equal(n); break;
      case TOK_GE:
      case TOK_LE:
      case TOK_GT:
      case TOK_LT: v = order(n); break;
      default: return -1;  // an LBRACE whose ")" never came
    }
    if (v < 0) return -1;
    n->result = v;
    n->done = 1;
    return v;
  }

 private:
  std::string subst(parse_node *n) {
    std::string out;
    parse_string(vars_, n->value.c_str(), &out);
    return out;
  }
  static bool strings(const parse_node *n) {
    // Groups and NOT nodes are no operands for a comparison: "(a) = b" and "a = !b" are invalid.
    return n->left != nullptr && n->right != nullptr && n->left->type == TOK_STRING && n->right->type == TOK_STRING;
  }
  int equal(parse_node *n) {
    if (!strings(n)) return -1;
    const std::string l = subst(n->left), r = subst(n->right);
    int v;
    // After substitution, a right side starting with "/" is a regular expression and must also end
    // with one: "/^ab/" gives the pattern "^ab", while "/ab" is invalid.
    if (!r.empty() && r[0] == '/') {
      if (r.size() < 2 || r.back() != '/') return -1;
      const std::string pat = r.substr(1, r.size() - 2);
      int off = 0;
      char err[256] = "";
      pcre2_code *re = _ovregex_compile(pat.c_str(), &off, err, sizeof err);
      if (re == nullptr) {
        // A pattern that does not compile decides nothing: counting it as a match would take
        // whichever branch the author meant to guard.
        ovlog(_orvane_my_logger, OVLOG_WARN,
              "[VOLD-00020] shtml error. Failed to compile regular expression. Bad regular expression (%s) at character "
              "%d. \"%s\" ",
              pat.c_str(), off, err);
        return -1;
      }
      v = _ovregex_match(re, l.data(), l.size()) == 1 ? 1 : 0;
      pcre2_code_free(re);
    } else {
      v = l == r ? 1 : 0;
    }
    // Errors have already returned -1, so "!=" never turns one into a match.
    return n->type == TOK_NE ? !v : v;
  }
  int order(parse_node *n) {
    if (!strings(n)) return -1;
    // The order is that of bytes, not numbers: "10" sorts before "9".
    const int cmp = std::strcmp(subst(n->left).c_str(), subst(n->right).c_str());
    switch (n->type) {
      case TOK_GE: return cmp >= 0;
      case TOK_LE: return cmp <= 0;
      case TOK_GT: return cmp > 0;
      default: return cmp < 0;
    }
  }
  const ssi_lookup &vars_;
};

bool name_char(char ch) { return std::isalnum((unsigned char)ch) || ch == '_'; }

}  // namespace

// Writes in to out with variables replaced, and returns 1, or -1 for a missing "}" or text over
// SSI_STR_MAX; out then keeps what was written so far. Since out is cleared first, in must not
// point into it.
int parse_string(const ssi_lookup &vars, const char *in, std::string *out) {
  out->clear();
  auto put = [&](const char *data, size_t len) {
    // The subtraction cannot wrap, because put never lets out grow past SSI_STR_MAX.
    const size_t room = (size_t)SSI_STR_MAX - out->size();
    out->append(data, len < room ? len : room);
    return len <= room;
  };
  for (const char *p = in; *p != '\0';) {
    if (*p == '\\' && p[1] == '$') {
      if (!put("$", 1)) return -1;
      p += 2;
      continue;
    }
    if (*p != '$') {
      if (!put(p, 1)) return -1;
      ++p;
      continue;
    }
    std::string name;
    if (p[1] == '{') {
      // Braces separate a name from the text after it: "${a}b" looks up a, "$ab" looks up ab.
      const char *close = std::strchr(p + 2, '}');
      if (close == nullptr) {
        ovlog(_orvane_my_logger, OVLOG_WARN, "[VOLD-00019] shtml error. Detected missing '}' in variable (%s). ", p);
        return -1;
      }
      name.assign(p + 2, close);
      p = close + 1;
    } else {
      const char *e = p + 1;
      while (name_char(*e)) ++e;
      name.assign(p + 1, e);
      p = e;
    }
    if (name.empty()) {
      // A "$" without a name stays a literal "$"; "${}" also shrinks to "$".
      if (!put("$", 1)) return -1;
      continue;
    }
    if (name.size() > (size_t)SSI_STR_MAX) name.resize(SSI_STR_MAX);
    std::string value;
    // A variable that is not found expands to nothing. A found value is copied without another
    // scan, so a "$" inside it stays as it is.
    if (vars.fn != nullptr && vars.fn(vars.ctx, name.c_str(), &value) == 1 && !put(value.data(), value.size()))
      return -1;
  }
  return 1;
}

// Returns 1 for true, 0 for false or an empty expression, and -1 for an invalid one. Evaluation
// starts only after the last token is placed, so a syntax error causes no variable lookup.
int parse_expr(const ssi_lookup &vars, const char *expr) {
  if (expr == nullptr || *expr == '\0') return 0;
  expr_tree tree;
  const char *p = expr;
  token_type type;
  std::string value;
  bool end_input = false;
  while (!end_input && next_token(p, &type, &value, &end_input))
    if (!tree.add(type, value)) return -1;
  // Reached without a root when the text holds only white space.
  if (tree.root() == nullptr) return 0;
  evaluator ev(vars);
  const int v = ev.eval(tree.root());
  return v < 0 ? -1 : (v != 0 ? 1 : 0);
}
