// Evaluation of filter trees against one entity.
#include "quillet/filter/eval.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <compare>
#include <vector>

namespace quillet::filter::eval {

using ast::And;
using ast::Cmp;
using ast::CmpOp;
using ast::Has;
using ast::Missing;
using ast::Or;
using ast::SpecMatch;

// A single segment is read straight from the entity. Longer paths follow each non-final segment as
// a ref through the resolver: for "siteRef->dis" it reads siteRef on the entity, resolves that ref
// to a dict, then reads dis there. An empty path, a missing resolver, an absent tag, a non-ref
// value or an unresolved ref all give nullptr, the same answer as an absent tag.
const Kind* resolve_path(std::span<const std::string> segments, const HDict& entity,
                         FilterResolver resolver) {
  if (segments.empty()) return nullptr;
  if (segments.size() == 1) return entity.get(segments.front());
  if (!resolver) return nullptr;
  const HDict* cur = &entity;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    const Kind* v = cur->get(segments[i]);
    if (!v) return nullptr;
    const HRef* ref = v->ref();
    if (!ref) return nullptr;
    cur = resolver(*ref);
    if (!cur) return nullptr;
  }
  // The last segment is read from whichever dict the last hop reached.
  return cur->get(segments.back());
}

namespace {

// Only the four ordering operators are handled here, because compare_values answers Eq and Ne
// itself. An unordered result makes every operator false.
bool order_holds(std::partial_ordering c, CmpOp op) {
  switch (op) {
    case CmpOp::Lt: return c == std::partial_ordering::less;
    case CmpOp::Le: return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
    case CmpOp::Gt: return c == std::partial_ordering::greater;
    case CmpOp::Ge:
      return c == std::partial_ordering::greater || c == std::partial_ordering::equivalent;
    default: return false;
  }
}

// Values of different alternatives are unordered, so comparing 5 with "5" using < or >= is false.
// Strings compare byte by byte, so "B" < "a". DateTimes compare by instant. Every other kind is
// unordered.
std::partial_ordering order_of(const Kind& a, const Kind& b) {
  if (a.index() != b.index()) return std::partial_ordering::unordered;
  switch (a.tag()) {
    case kinds::Tag::Number: return a.number()->partial_cmp(*b.number());
    case kinds::Tag::Str: {
      int c = a.str()->compare(*b.str());  // char_traits<char>: byte-wise, like memcmp
      return c < 0 ? std::partial_ordering::less
                   : (c > 0 ? std::partial_ordering::greater : std::partial_ordering::equivalent);
    }
    case kinds::Tag::Date: return *a.get_if<kinds::Date>() <=> *b.get_if<kinds::Date>();
    case kinds::Tag::Time: return *a.get_if<kinds::Time>() <=> *b.get_if<kinds::Time>();
    case kinds::Tag::DateTime:
      return a.get_if<kinds::HDateTime>()->dt.instant_cmp(b.get_if<kinds::HDateTime>()->dt);
    default: return std::partial_ordering::unordered;
  }
}

// With no namespace, a spec term never matches. The spec text is first cut down to its lowercased
// type name.
bool spec_matches(const SpecMatch& s, const HDict& entity, const ontology::DefNamespace* ns) {
  if (!ns) return false;
  return ns->fits(entity, spec_match_type_name(s.name));
}

// The switch uses the variant's alternative indices: 0 Has, 1 Missing, 2 Cmp, 5 SpecMatch. Any
// other index gives false. For Cmp, an absent value fails every operator, Ne included.
bool eval_leaf(const FilterNode& n, const HDict& entity, FilterResolver resolver,
               const ontology::DefNamespace* ns) {
  switch (n.index()) {
    case 0: return resolve_path(n.get_if<Has>()->path.segments, entity, resolver) != nullptr;
    case 1: return resolve_path(n.get_if<Missing>()->path.segments, entity, resolver) == nullptr;
    case 2: {
      const Cmp& c = *n.get_if<Cmp>();
      const Kind* v = resolve_path(c.path.segments, entity, resolver);
      return v && compare_values(*v, c.op, c.val);
    }
    case 5: return spec_matches(*n.get_if<SpecMatch>(), entity, ns);
    default: return false;
  }
}

// A stack with room for the usual depths inline; deeper trees spill to the heap.
template <class T, size_t N>
class SmallStack {
 public:
  // The first N pushes fill the inline array and later ones go to the vector, so the vector always
  // holds size_ - N items once size_ passes N. top and pop rely on that split.
  void push(T v) {
    if (size_ < N) {
      inline_[size_++] = v;
    } else {
      heap_.push_back(v);
      ++size_;
    }
  }
  T& top() { return size_ <= N ? inline_[size_ - 1] : heap_.back(); }
  void pop() {
    if (size_ > N) heap_.pop_back();
    --size_;
  }
  bool empty() const { return size_ == 0; }

 private:
  std::array<T, N> inline_;  // left uninitialised: only slots below size_ are read
  std::vector<T> heap_;
  size_t size_ = 0;
};

}  // namespace

// Eq and Ne use Kind equality and so work on any pair of kinds. The ordering operators depend on
// order_of, so 5 < "5" is false while 5 != "5" is true.
bool compare_values(const Kind& left, CmpOp op, const Kind& right) {
  switch (op) {
    case CmpOp::Eq: return left == right;
    case CmpOp::Ne: return !(left == right);
    default: return order_holds(order_of(left, right), op);
  }
}

// Everything up to the last "::" is dropped, so "ph::Site" gives "site" and "a.b::X" gives "x".
// Text without "::" is used whole. Pure ASCII names only have A–Z lowered. Any byte of 0x80 or
// above sends the whole name through ICU root-locale lowercasing.
std::string spec_match_type_name(std::string_view spec) {
  auto cut = spec.rfind("::");
  std::string_view name = cut == std::string_view::npos ? spec : spec.substr(cut + 2);
  bool ascii = true;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  std::string out;
  if (ascii) {
    out.reserve(name.size());
    for (char c : name) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

// The stack grows with left-spine depth only. And(And(a,b),c) pushes the outer And, then the inner
// one, then evaluates a. If a is false, both frames pop with false and neither b nor c is
// evaluated.
bool matches_with_ns(const FilterNode& root, const HDict& entity, FilterResolver resolver,
                     const ontology::DefNamespace* ns) {
  // Iterative walk: descend the left spine of And/Or nodes, then unwind,
  // short-circuiting or moving to the right child.
  struct Frame {
    const FilterNode* node;
    bool in_right;
  };
  SmallStack<Frame, 48> stack;
  const FilterNode* cur = &root;
  for (;;) {
    for (;;) {
      const ast::NodePtr* left = nullptr;
      if (auto* a = cur->get_if<And>()) left = &a->left;
      else if (auto* o = cur->get_if<Or>()) left = &o->left;
      if (!left) break;
      if (!*left) {  // moved-from node: no child, no match
        cur = nullptr;
        break;
      }
      stack.push({cur, false});
      cur = left->get();
    }
    bool result = cur ? eval_leaf(*cur, entity, resolver, ns) : false;
    cur = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.top();
      bool is_and = f.node->is<And>();
      // A frame is finished once its right child has been evaluated, or once its left result
      // settles it: false for And, true for Or. Otherwise it switches to the right child and
      // breaks out to descend that child's left spine.
      if (f.in_right || (is_and ? !result : result)) {
        stack.pop();  // this node's value is `result`
        continue;
      }
      f.in_right = true;
      const ast::NodePtr& right = is_and ? f.node->get_if<And>()->right : f.node->get_if<Or>()->right;
      if (!right) {
        result = false;
        stack.pop();
        continue;
      }
      cur = right.get();
      break;
    }
    // A null cur here means the stack emptied, so result holds the root's value.
    if (!cur) return result;
  }
}

bool matches(const FilterNode& node, const HDict& entity, FilterResolver resolver) {
  return matches_with_ns(node, entity, resolver, nullptr);
}

}  // namespace quillet::filter::eval
