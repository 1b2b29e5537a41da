// The Expr class.
#include "expr.hpp"

#include <fmt/format.h>

#include <quillet/expr/eval.hpp>

#include <cmath>
#include <utility>
#include <vector>

#include "convert.hpp"

namespace tarnwick::expr {

namespace qe = quillet::expr;

// An immutable parsed expression.
using PyExpr = Boxed<qe::Expr>;

namespace {

// Shorthand for reading the parsed expression inside an Expr object, used by every method below on
// `self`.
const qe::Expr& E(PyObject* o) { return value_of<qe::Expr>(o); }

// Static factory and the only place in this file that builds an Expr object: it takes one `source`
// argument, turns a parse failure into ValueError with the library's error text, and moves the
// parsed result into a new object of expr_type().
PyObject* e_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Expr.parse()", {"source"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string source = arg_str(a[0], "source");
    auto e = qe::Expr::parse(source);
    if (!e) raise(PyExc_ValueError, e.error().to_string());
    return make_boxed(expr_type(), std::move(*e));
  });
}

// The bindings of a `variables` argument: a dict (or subclass) with str keys,
// copied first, then every value converted.
qe::ExprContext context_of(PyObject* obj) {
  if (!PyDict_Check(obj)) throw_not_instance(obj, "dict", "variables");
  std::vector<std::pair<std::string, py::object>> entries;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // All keys are checked and all values are taken as owned references before any value is
  // converted, so no conversion runs while PyDict_Next is still walking the dict. A non-str key
  // fails the call before any value is converted.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) throw_not_instance(key, "str", "variables");
    entries.emplace_back(std::string(str_view(key)), py::reinterpret_borrow<py::object>(value));
  }
  qe::ExprContext ctx = qe::ExprContext::new_();
  // Names are moved out of `entries`, which is not read again, and each value's conversion may
  // raise and abort the whole call.
  for (auto& [name, v] : entries) ctx.set(std::move(name), convert::py_to_kind(v.ptr()));
  return ctx;
}

// The shared path of eval, eval_number and eval_bool: it parses exactly one `variables` argument,
// builds the context from it, then hands self's expression and that context to `body`, all inside
// guard.
template <class F>
PyObject* eval_with(const char* display, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, F&& body) {
  return guard([&] {
    // Built on each call rather than static, because the display name comes in as a runtime
    // argument.
    const Signature sig{display, {"variables"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    const qe::ExprContext ctx = context_of(a[0]);
    return body(E(self), ctx);
  });
}

PyObject* e_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return eval_with("Expr.eval()", self, args, nargs, kwnames,
                   [](const qe::Expr& e, const qe::ExprContext& ctx) {
                     return convert::kind_to_py(e.eval(ctx));
                   });
}

PyObject* e_eval_number(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return eval_with("Expr.eval_number()", self, args, nargs, kwnames,
                   [](const qe::Expr& e, const qe::ExprContext& ctx) {
                     return check(PyFloat_FromDouble(e.eval_number(ctx)));
                   });
}

PyObject* e_eval_bool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return eval_with("Expr.eval_bool()", self, args, nargs, kwnames,
                   [](const qe::Expr& e, const qe::ExprContext& ctx) {
                     return py_bool(e.eval_bool(ctx));
                   });
}

PyObject* e_variables(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"Expr.variables()", {}, 0};
    parse_args(sig, args, nargs, kwnames, nullptr);
    return str_list(E(self).variables);
  });
}

// Lists the expression's variables comma-separated, for example ["a", "b"] gives "Expr(vars=[a,
// b])", and an expression with none gives "Expr()".
PyObject* e_repr(PyObject* self) {
  return guard([&] {
    const auto& vars = E(self).variables;
    if (vars.empty()) return str_obj("Expr()");
    return str_obj(fmt::format("Expr(vars=[{}])", fmt::join(vars, ", ")));
  });
}

// The "--" line after each docstring's first line lets Python take that first line as the method's
// text signature. `parse` is METH_STATIC, so it is called on the class, and the rest take `self`.
PyMethodDef expr_methods[] = {
    {"parse", TW_FN(e_parse), kFast | METH_STATIC,
     "parse(source)\n--\n\nParse an expression string into a ready-to-evaluate Expr."},
    {"eval", TW_FN(e_eval), kFast,
     "eval($self, variables)\n--\n\n"
     "Evaluate the expression with the given variable bindings.\n\n"
     "Args:\n"
     "    variables: A dict mapping variable names to values. Values can be Python\n"
     "        int/float, str, bool, None, or Haystack Kind types (Number, Ref, etc.).\n\n"
     "Returns:\n"
     "    The evaluated result as a Python object."},
    {"eval_number", TW_FN(e_eval_number), kFast,
     "eval_number($self, variables)\n--\n\n"
     "Evaluate the expression and return the result as a 64-bit float.\n"
     "Returns NaN if the result is not a number."},
    {"eval_bool", TW_FN(e_eval_bool), kFast,
     "eval_bool($self, variables)\n--\n\n"
     "Evaluate the expression and return the result as a bool.\n"
     "Returns False if the result is not a boolean."},
    {"variables", TW_FN(e_variables), kFast,
     "variables($self)\n--\n\n"
     "Return the sorted, deduplicated list of variable names referenced in this expression."},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

// The type is built once from the static slots and spec and cached. Its dealloc frees the boxed
// expression held by each instance.
PyTypeObject* expr_type() {
  static PyTypeObject* t = nullptr;
  if (t == nullptr) {
    static PyType_Slot slots[] = {
        TW_SLOT(Py_tp_dealloc, boxed_dealloc<qe::Expr>),
        TW_SLOT(Py_tp_repr, e_repr),
        TW_SLOT(Py_tp_methods, expr_methods),
        {Py_tp_doc,
         const_cast<char*>(
             "Parsed Haystack expression that can be evaluated with variable bindings.\n\n"
             "Supports arithmetic (+, -, *, /, %), comparisons (==, !=, <, <=, >, >=),\n"
             "logic (and, or, not) and the built-in functions abs, min, max, sqrt, clamp,\n"
             "avg and between.\n\n"
             "Examples:\n"
             "    e = Expr.parse(\"($temp - 32) * 5 / 9\")\n"
             "    e.eval({\"temp\": 212.0})         # Number(100)\n"
             "    Expr.parse(\"if $t > 75 then 1 else 0\").eval_number({\"t\": 80})")},
        {0, nullptr}};
    static PyType_Spec spec{"builtins.Expr", sizeof(PyExpr), 0, kNoNew, slots};
    t = make_type(&spec);
  }
  return t;
}

}  // namespace tarnwick::expr
