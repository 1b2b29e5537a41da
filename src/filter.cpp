// Filter, Path and CmpOp, and the functions parse_filter and matches_filter.
#include "filter.hpp"

#include <fmt/format.h>

#include <quillet/filter/ast.hpp>
#include <quillet/filter/eval.hpp>
#include <quillet/filter/parser.hpp>

#include "convert.hpp"
#include "data.hpp"
#include "exceptions.hpp"

namespace tarnwick::filter {

namespace qf = quillet::filter;
using qf::ast::CmpOp;
using qf::ast::FilterNode;
using qf::ast::Path;

// Immutable wrappers: a filter tree, a path, an operator number (0 to 5).
using PyFilter = Boxed<FilterNode>;
using PyPath = Boxed<Path>;
using PyCmpOp = Boxed<uint8_t>;

namespace {

// ---- CmpOp --------------------------------------------------------------------------

constexpr const char* kOpNames[] = {"Eq", "Ne", "Lt", "Le", "Gt", "Ge"};
// kOpCount is taken from the name table, so it is 6 here. Every read of kOpNames or g_op_members
// checks its index against it and falls back to 0 (the "Eq" entry) when the index is out of range.
constexpr size_t kOpCount = std::size(kOpNames);

// The shared member objects, made with the class, kept for the process.
PyObject* g_op_members[kOpCount] = {};

// Reads the stored byte and looks up its name, clamping first: a stored 3 prints "CmpOp.Le", and
// any stored value of 6 or more prints "CmpOp.Eq".
PyObject* op_repr(PyObject* self) {
  return guard([&] {
    const uint8_t k = value_of<uint8_t>(self);
    return str_obj(fmt::format("CmpOp.{}", kOpNames[k < kOpCount ? k : 0]));
  });
}

// int() of a member gives its stored number, so int(CmpOp.Gt) is 4. This matches the member's
// position in kOpNames, because cmp_op_type builds member i with the value i.
PyObject* op_int(PyObject* self) { return PyLong_FromLong(value_of<uint8_t>(self)); }

// Members are equal exactly when their stored numbers match. Ordering comparisons return
// NotImplemented, and since no other type handles them either, Python raises TypeError. A
// non-CmpOp right operand also gets NotImplemented, so `CmpOp.Eq == 0` is False.
PyObject* op_richcmp(PyObject* self, PyObject* other, int op) {
  if (!is_instance(other, cmp_op_type())) return not_implemented();
  const bool eq = value_of<uint8_t>(self) == value_of<uint8_t>(other);
  switch (op) {
    case Py_EQ: return py_bool(eq);
    case Py_NE: return py_bool(!eq);
    default: return not_implemented();
  }
}

// A new reference to the shared member of `op`.
PyObject* op_member(CmpOp op) {
  // g_op_members is filled only when the CmpOp type is built. Calling the getter first makes sure
  // the entries exist before one is read here.
  cmp_op_type();
  const auto i = static_cast<size_t>(op);
  // The returned object is the same shared member each time, so `f.op is CmpOp.Eq` holds for an Eq
  // comparison node. An out-of-range operator maps to the Eq member.
  return Py_NewRef(g_op_members[i < kOpCount ? i : 0]);
}

// ---- Path ---------------------------------------------------------------------------

const Path& P(PyObject* o) { return value_of<Path>(o); }

// Wraps a Path value in a new Python Path instance of path_type().
PyObject* new_path(Path p) { return make_boxed(path_type(), std::move(p)); }

// Joins the segments with "->" and puts no separator before the first one. For example
// {"equipRef", "siteRef"} gives "equipRef->siteRef", and a path with no segments gives "".
std::string joined(const Path& p) {
  std::string out;
  for (size_t i = 0; i < p.segments.size(); ++i) {
    if (i) out.append("->");
    out.append(p.segments[i]);
  }
  return out;
}

// Path(segments) takes one required argument. It must be a sequence whose items are all str, and
// they become the segments in order. An empty sequence is accepted and gives a zero-segment path:
// str() of it is "" and first() raises IndexError.
PyObject* path_new(PyTypeObject* tp, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    static const Signature sig{"Path.__new__()", {"segments"}, 1};
    PyObject* a[1];
    parse_args(sig, args, kwargs, a);
    // The items are held as owned references while each one is converted. A non-str item raises an
    // error that names the argument "segments".
    std::vector<py::object> items = arg_sequence(a[0], "segments");
    Path p;
    p.segments.reserve(items.size());
    for (const auto& item : items) p.segments.push_back(arg_str(item.ptr(), "segments"));
    // The Path is boxed into `tp`, the type actually being instantiated, rather than a fixed type.
    return make_boxed(tp, std::move(p));
  });
}

// A static factory, so it is called on the class as Path.single(name). The result has the single
// segment `name`.
PyObject* path_single(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Path.single()", {"name"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    return new_path(Path::single(arg_str(a[0], "name")));
  });
}

// Returns True only when there is exactly one segment. A zero-segment path built with Path([])
// gives False.
PyObject* path_is_single(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Path.is_single()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    // The argument check comes first, so is_single(1) raises for the extra argument before the
    // path is looked at.
    return py_bool(P(self).segments.size() == 1);
  });
}

PyObject* path_first(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Path.first()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    const Path& p = P(self);
    // Raises IndexError for an empty path instead of calling front() on an empty vector.
    if (p.segments.empty()) raise(PyExc_IndexError, "path has no segments");
    return str_obj(p.segments.front());
  });
}

// Builds a new list on every access, so changing the returned list never changes the Path.
PyObject* path_segments(PyObject* self, void*) {
  return guard([&] { return str_list(P(self).segments); });
}

Py_ssize_t path_len(PyObject* self) {
  // If the body throws, guard_or returns -1, which the length slot treats as "an error is set".
  // Otherwise the segment count goes through checked_len.
  return guard_or<Py_ssize_t>(-1, [&] { return checked_len(P(self).segments.size()); });
}

PyObject* path_str(PyObject* self) { return guard([&] { return str_obj(joined(P(self))); }); }

PyObject* path_repr(PyObject* self) {
  // The repr shows the joined form without quotes, for example Path(equipRef->siteRef).
  return guard([&] { return str_obj(fmt::format("Path({})", joined(P(self)))); });
}

// The only attribute is the read-only `segments`; its setter entry is null.
PyGetSetDef path_getset[] = {{"segments", path_segments, nullptr, "Path segments.", nullptr},
                             {nullptr, nullptr, nullptr, nullptr, nullptr}};

// single is registered with METH_STATIC so it takes no instance. is_single and first are called on
// an instance.
PyMethodDef path_methods[] = {
    {"single", TW_FN(path_single), kFast | METH_STATIC,
     "single(name)\n--\n\nCreate a single-segment path."},
    {"is_single", TW_FN(path_is_single), kFast,
     "is_single($self)\n--\n\nTrue if this path has only one segment."},
    {"first", TW_FN(path_first), kFast, "first($self)\n--\n\nFirst segment name."},
    {nullptr, nullptr, 0, nullptr}};

// ---- Filter -------------------------------------------------------------------------

const FilterNode& F(PyObject* o) { return value_of<FilterNode>(o); }

// Boxes a FilterNode into a new Filter instance. Every Filter comes from here, because the type
// has no Py_tp_new slot.
PyObject* new_filter(FilterNode n) { return make_boxed(filter_type(), std::move(n)); }

// Parses filter text or raises FilterError with the parser's text.
FilterNode parse_or_raise(std::string_view text) {
  // On a parse failure the parser's error text goes to exceptions::raise_filter, which raises
  // FilterError. On success the node is moved out of the result.
  auto r = qf::parse_filter(text);
  if (!r) exceptions::raise_filter(r.error().to_string());
  return std::move(*r);
}

PyObject* f_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.parse()", {"expr"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // The text is kept in a local std::string because parse_or_raise takes a string_view, and the
    // view must stay valid for the whole parse.
    const std::string expr = arg_str(a[0], "expr");
    return new_filter(parse_or_raise(expr));
  });
}

// Builds a Has node from the tag argument, wrapped with Path::single, without any parsing.
PyObject* f_has(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.has()", {"tag"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    return new_filter(FilterNode::has(Path::single(arg_str(a[0], "tag"))));
  });
}

// Builds a Missing node from the tag the same way as has().
PyObject* f_missing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.missing()", {"tag"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    return new_filter(FilterNode::missing(Path::single(arg_str(a[0], "tag"))));
  });
}

// Builds a Cmp node on a single-segment path with the operator fixed at Eq. `val` is converted by
// convert::py_to_kind, which raises for values it cannot map.
PyObject* f_eq(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.eq()", {"tag", "val"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    std::string tag = arg_str(a[0], "tag");
    quillet::kinds::Kind val = convert::py_to_kind(a[1]);
    return new_filter(FilterNode::cmp(Path::single(tag), CmpOp::Eq, std::move(val)));
  });
}

// Arguments are checked in order: path must be a Path and op must be a CmpOp, and val is converted
// last. The first argument that fails is the one reported.
PyObject* f_cmp(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.cmp()", {"path", "op", "val"}, 3};
    PyObject* a[3];
    parse_args(sig, args, nargs, kwnames, a);
    if (!is_instance(a[0], path_type())) throw_not_instance(a[0], "Path", "path");
    // Copies the Path out of its Python object, so the new filter owns its own path and the Path
    // object is left unchanged.
    Path path = P(a[0]);
    if (!is_instance(a[1], cmp_op_type())) throw_not_instance(a[1], "CmpOp", "op");
    const uint8_t op = value_of<uint8_t>(a[1]);
    quillet::kinds::Kind val = convert::py_to_kind(a[2]);
    // The operator byte is clamped like everywhere else: values of 6 or more become Eq before the
    // cast to CmpOp.
    return new_filter(FilterNode::cmp(std::move(path), static_cast<CmpOp>(op < kOpCount ? op : 0),
                                      std::move(val)));
  });
}

// Combines copies of two trees; `other` must be a Filter.
PyObject* combine(PyObject* self, PyObject* other, bool is_and) {
  // Both trees are copied rather than moved, so the two operand Filters keep their contents.
  // combine itself does no type check; every caller checks first.
  FilterNode l = F(self);
  FilterNode r = F(other);
  return new_filter(is_and ? FilterNode::and_(std::move(l), std::move(r))
                           : FilterNode::or_(std::move(l), std::move(r)));
}

// and_() checks that `other` is a Filter before combining and reports a mismatch against the name
// "other". `self` always becomes the left child.
PyObject* f_and(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.and_()", {"other"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    if (!is_instance(a[0], filter_type())) throw_not_instance(a[0], "Filter", "other");
    return combine(self, a[0], true);
  });
}

// Same as and_() but builds an Or node.
PyObject* f_or(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.or_()", {"other"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    if (!is_instance(a[0], filter_type())) throw_not_instance(a[0], "Filter", "other");
    return combine(self, a[0], false);
  });
}

// Only Cmp nodes carry a value. It is converted back with convert::kind_to_py, and every other
// node kind gives None.
PyObject* f_val(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Filter.val()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    if (auto* c = F(self).get_if<qf::ast::Cmp>()) return convert::kind_to_py(c->val);
    Py_RETURN_NONE;
  });
}

// For And and Or nodes, returns a 2-tuple of new Filters that each hold a copy of one side. Every
// other kind gives None.
PyObject* f_children(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&]() -> PyObject* {
    static const Signature sig{"Filter.children()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    const qf::ast::NodePtr* l = nullptr;
    const qf::ast::NodePtr* r = nullptr;
    if (auto* x = F(self).get_if<qf::ast::And>()) {
      l = &x->left;
      r = &x->right;
    } else if (auto* y = F(self).get_if<qf::ast::Or>()) {
      l = &y->left;
      r = &y->right;
    }
    // A null `l` means the node is neither And nor Or. When either child pointer is empty the
    // result is also None rather than a half-filled tuple.
    if (!l || !*l || !*r) Py_RETURN_NONE;
    // Each child is wrapped in an owning object as soon as it is made. If building the second
    // Filter throws, the first one is released.
    py::object left = steal(new_filter(**l));
    py::object right = steal(new_filter(**r));
    return check(PyTuple_Pack(2, left.ptr(), right.ptr()));
  });
}

PyObject* f_matches(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Filter.matches()", {"entity"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // The entity must be an HDict. Reading checks the type and gives access to the core dict for
    // the duration of the call.
    data::Reading<data::PyHDict> entity(a[0], data::hdict_type(), "HDict", "entity");
    return py_bool(qf::matches(F(self), *entity));
  });
}

// Maps the node's variant index() to a name, so the order of kNames must match the order of the
// alternatives. For example index 3 gives "and". Any index past the table falls back to "has".
PyObject* f_node_type(PyObject* self, void*) {
  return guard([&] {
    static constexpr const char* kNames[] = {"has", "missing", "cmp", "and", "or", "specMatch"};
    const size_t i = F(self).index();
    return str_obj(kNames[i < std::size(kNames) ? i : 0]);
  });
}

// Has, Missing and Cmp nodes each return a new Path holding a copy of the node's path. And, Or and
// any other kind give None.
PyObject* f_path(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    const FilterNode& n = F(self);
    if (auto* h = n.get_if<qf::ast::Has>()) return new_path(h->path);
    if (auto* m = n.get_if<qf::ast::Missing>()) return new_path(m->path);
    if (auto* c = n.get_if<qf::ast::Cmp>()) return new_path(c->path);
    Py_RETURN_NONE;
  });
}

// Only Cmp nodes have an operator. The shared CmpOp member is returned, so identity checks against
// CmpOp.Lt and the others work.
PyObject* f_op(PyObject* self, void*) {
  return guard([&]() -> PyObject* {
    if (auto* c = F(self).get_if<qf::ast::Cmp>()) return op_member(c->op);
    Py_RETURN_NONE;
  });
}

PyObject* f_str(PyObject* self) {
  // str() and repr() both return the core's debug text of the tree.
  return guard([&] { return str_obj(qf::ast::debug(F(self))); });
}

// `f & g` works only when both operands are Filters. Otherwise NotImplemented lets Python try the
// other operand's `&` or raise TypeError. The check sits outside guard because NotImplemented is a
// normal return value, not an exception.
PyObject* f_nb_and(PyObject* a, PyObject* b) {
  if (!is_instance(a, filter_type()) || !is_instance(b, filter_type())) return not_implemented();
  return guard([&] { return combine(a, b, true); });
}

PyObject* f_nb_or(PyObject* a, PyObject* b) {
  if (!is_instance(a, filter_type()) || !is_instance(b, filter_type())) return not_implemented();
  return guard([&] { return combine(a, b, false); });
}

// Equality compares the two trees structurally with FilterNode's ==. A non-Filter operand gets
// NotImplemented, so `f == 1` is False. Ordering comparisons between two Filters raise TypeError
// with a message inside guard, rather than returning NotImplemented.
PyObject* f_richcmp(PyObject* self, PyObject* other, int op) {
  if (!is_instance(other, filter_type())) return not_implemented();
  return guard([&] {
    switch (op) {
      case Py_EQ: return py_bool(F(self) == F(other));
      case Py_NE: return py_bool(!(F(self) == F(other)));
      default: raise(PyExc_TypeError, "Filter only supports == and != comparison");
    }
  });
}

// All three attributes are read-only. path and op give None for node kinds that do not carry them.
PyGetSetDef filter_getset[] = {
    {"node_type", f_node_type, nullptr,
     "Get the node type as a string: \"has\", \"missing\", \"cmp\", \"and\", \"or\", "
     "\"specMatch\".",
     nullptr},
    {"path", f_path, nullptr, "For Has/Missing nodes, return the path. None for others.", nullptr},
    {"op", f_op, nullptr, "For Cmp nodes, return the comparison op. None for others.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The first five entries are static builders that need no instance. and_, or_, val, children and
// matches work on self.
PyMethodDef filter_methods[] = {
    {"parse", TW_FN(f_parse), kFast | METH_STATIC,
     "parse(expr)\n--\n\nParse a filter expression string."},
    {"has", TW_FN(f_has), kFast | METH_STATIC,
     "has(tag)\n--\n\nCreate a \"has\" filter: tag is present."},
    {"missing", TW_FN(f_missing), kFast | METH_STATIC,
     "missing(tag)\n--\n\nCreate a \"missing\" filter: tag is absent."},
    {"eq", TW_FN(f_eq), kFast | METH_STATIC,
     "eq(tag, val)\n--\n\nCreate an \"equals\" comparison: path == val."},
    {"cmp", TW_FN(f_cmp), kFast | METH_STATIC,
     "cmp(path, op, val)\n--\n\nCreate a comparison filter."},
    {"and_", TW_FN(f_and), kFast, "and_($self, other)\n--\n\nCombine with AND."},
    {"or_", TW_FN(f_or), kFast, "or_($self, other)\n--\n\nCombine with OR."},
    {"val", TW_FN(f_val), kFast,
     "val($self)\n--\n\nFor Cmp nodes, return the comparison value. None for others."},
    {"children", TW_FN(f_children), kFast,
     "children($self)\n--\n\nFor And/Or nodes, return (left, right). None for others."},
    {"matches", TW_FN(f_matches), kFast,
     "matches($self, entity)\n--\n\nEvaluate this filter against an entity dict."},
    {nullptr, nullptr, 0, nullptr}};

// ---- module functions -----------------------------------------------------------------

PyObject* parse_filter_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"parse_filter()", {"expr"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // Unlike Filter.parse, this returns only the debug text of the parsed tree, not a Filter
    // object.
    const std::string expr = arg_str(a[0], "expr");
    return str_obj(qf::ast::debug(parse_or_raise(expr)));
  });
}

// Converts the arguments in order: the expression, then the entity type check, then the parse. A
// bad entity is therefore reported even if the expression is invalid. The expression is parsed
// again on every call; nothing is cached.
PyObject* matches_filter_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"matches_filter()", {"filter_expr", "entity"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string expr = arg_str(a[0], "filter_expr");
    data::Reading<data::PyHDict> entity(a[1], data::hdict_type(), "HDict", "entity");
    const FilterNode node = parse_or_raise(expr);
    return py_bool(qf::matches(node, *entity));
  });
}

// This array has no null sentinel because it is never walked as a method table. The getters at the
// end of the file hand out single entries by position.
PyMethodDef defs[] = {
    {"parse_filter", TW_FN(parse_filter_fn), kFast,
     "parse_filter(expr)\n--\n\n"
     "Parse a filter expression and return its AST as a debug string.\n\n"
     "Raises:\n"
     "    FilterError: If the expression is invalid."},
    {"matches_filter", TW_FN(matches_filter_fn), kFast,
     "matches_filter(filter_expr, entity)\n--\n\n"
     "Evaluate a filter expression against an entity dict.\n\n"
     "Returns True if the entity matches the filter, False otherwise.\n\n"
     "Raises:\n"
     "    FilterError: If the expression is invalid."},
};

}  // namespace

// ---- type objects -----------------------------------------------------------------------

PyTypeObject* filter_type() {
  // The type is built on the first call and kept in a function-local static, so every later call
  // returns the same type object.
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // Comparison without a hash: the interpreter makes instances unhashable.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<FilterNode>),
        TW_SLOT(Py_tp_repr, f_str),
        TW_SLOT(Py_tp_str, f_str),
        TW_SLOT(Py_tp_richcompare, f_richcmp),
        TW_SLOT(Py_nb_and, f_nb_and),
        TW_SLOT(Py_nb_or, f_nb_or),
        TW_SLOT(Py_tp_methods, filter_methods),
        TW_SLOT(Py_tp_getset, filter_getset),
        {Py_tp_doc,
         const_cast<char*>(
             "Haystack filter expression with builder pattern and AST inspection.\n\n"
             "Filters are built by parsing a string or with the builder methods, and\n"
             "combined with the `&` (and) and `|` (or) operators.\n\n"
             "Examples:\n"
             "    f = Filter.parse(\"site and area > 1000\")\n"
             "    g = Filter.has(\"equip\") & Filter.eq(\"dis\", \"AHU-1\")\n"
             "    f.matches(HDict({\"site\": Marker(), \"area\": 2000}))")},
        {0, nullptr}};
    // Filter has no Py_tp_new slot, so Python code cannot call Filter(). Instances come only from
    // the static builders, the `&` and `|` operators, and getters such as children().
    static PyType_Spec spec{"builtins.Filter", sizeof(PyFilter), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* path_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_new, path_new),
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<Path>),
        TW_SLOT(Py_tp_repr, path_repr),
        TW_SLOT(Py_tp_str, path_str),
        TW_SLOT(Py_sq_length, path_len),
        TW_SLOT(Py_tp_methods, path_methods),
        TW_SLOT(Py_tp_getset, path_getset),
        {Py_tp_doc, const_cast<char*>("Path(segments)\n--\n\n"
                                      "Haystack filter path \u2014 a dot-separated tag traversal "
                                      "path (e.g., \"equipRef->siteRef\").")},
        {0, nullptr}};
    // Path does have a Py_tp_new slot, so Path([...]) can be called directly, alongside
    // Path.single and filter getters.
    static PyType_Spec spec{"builtins.Path", sizeof(PyPath), 0, kFlags, slots};
    t = make_type(&spec);
  }
  return t;
}

PyTypeObject* cmp_op_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    // Comparison without a hash: the interpreter makes the members unhashable.
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<uint8_t>),
        TW_SLOT(Py_tp_repr, op_repr),
        TW_SLOT(Py_tp_richcompare, op_richcmp),
        TW_SLOT(Py_nb_int, op_int),
        {Py_tp_doc, const_cast<char*>("Comparison operator for filter expressions.")},
        {0, nullptr}};
    // CmpOp has no Py_tp_new slot. Its only instances are the six members made below.
    static PyType_Spec spec{"builtins.CmpOp", sizeof(PyCmpOp), 0, kNoNew, slots};
    PyTypeObject* tp = make_type(&spec);
    // The members become class attributes, in declaration order.
    py::object dict = steal(PyType_GetDict(tp));
    for (size_t i = 0; i < kOpCount; ++i) {
      // A member is made only when its slot is still null, so each process keeps one object per
      // operator. Member i holds the number i, and int() and op_member both rely on that.
      if (g_op_members[i] == nullptr) g_op_members[i] = make_boxed(tp, static_cast<uint8_t>(i));
      // Each member is stored in the class dict under its name from kOpNames, so CmpOp.Ge is
      // member 5.
      if (PyDict_SetItemString(dict.ptr(), kOpNames[i], g_op_members[i]) < 0) throw_pending();
    }
    // The type dict was changed directly, so PyType_Modified is needed to clear cached attribute
    // lookups. Without it, CmpOp.Eq lookups could miss the new entries.
    PyType_Modified(tp);
    // `t` is set only after every member is installed. Callers such as op_member therefore never
    // see the type with a half-filled member table.
    t = tp;
  }
  return t;
}

// Returns the parse_filter entry, index 0 of defs.
PyMethodDef* parse_filter_def() { return &defs[0]; }
// Returns the matches_filter entry, index 1 of defs.
PyMethodDef* matches_filter_def() { return &defs[1]; }

}  // namespace tarnwick::filter
