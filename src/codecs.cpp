// The codec functions: text codecs chosen by MIME name, and the HBF binary
// format for grids and dicts.
#include "codecs.hpp"

#include <fmt/format.h>
#include <quillet/codecs/codec.hpp>
#include <quillet/codecs/hbf.hpp>

#include <expected>

#include "convert.hpp"
#include "data.hpp"
#include "exceptions.hpp"

namespace tarnwick::codecs {

namespace qc = quillet::codecs;
using data::PyHDict;
using data::PyHGrid;
using data::Reading;

namespace {

// The value of a codec result; a failure raises CodecError with its text.
template <class T, class E>
T codec_value(std::expected<T, E>&& r) {
  // Only the failure branch reads error(); on success the held value is moved out of the expected
  // rather than copied.
  if (!r) exceptions::raise_codec(r.error().to_string());
  return std::move(*r);
}

// This is the same codec_for lookup as scalar_codec, but the error for an unknown name also
// suggests codec names to try.
const qc::Codec& grid_codec(std::string_view name) {
  const qc::Codec* c = qc::codec_for(name);
  if (c == nullptr) {
    exceptions::raise_codec(fmt::format(
        "unknown codec: '{}' (try 'text/zinc', 'application/json', 'text/trio')", name));
  }
  return *c;
}

// This is the scalar lookup. It uses the same registry as grid_codec, but its error carries only
// the requested name.
const qc::Codec& scalar_codec(std::string_view name) {
  const qc::Codec* c = qc::codec_for(name);
  if (c == nullptr) exceptions::raise_codec(fmt::format("unknown codec: '{}'", name));
  return *c;
}

// The byte pointer is reinterpreted as char and the size cast to Py_ssize_t because
// PyBytes_FromStringAndSize takes those types; the new bytes object passes through check before it
// is returned.
PyObject* bytes_obj(const qc::hbf::Bytes& b) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                         static_cast<Py_ssize_t>(b.size())));
}

// The binary format of one container class `W`: `encode` takes the container
// (the signature's one parameter, read in place), `decode` the bytes of the
// parameter `data`.
template <class W, class Encode>
PyObject* encode_binary(const Signature& sig, PyTypeObject* tp, const char* cls,
                        PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        Encode&& encode) {
  return guard([&] {
    // There is one slot because each binary signature declares exactly one parameter; parse_args
    // fills it from the positional and keyword arguments according to sig.
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // Reading<W> is built from the argument, the expected type tp, the class name cls and the
    // parameter name; dereferencing it gives the core container that encode receives.
    Reading<W> value(a[0], tp, cls, sig.names[0]);
    // The steps run in this order: encode returns an expected, codec_value unwraps it or raises
    // CodecError with its text, and only then does bytes_obj copy the bytes into Python.
    return bytes_obj(codec_value(encode(*value)));
  });
}

// Unlike encode_binary, this needs no type object or class name: the input is plain bytes, and
// W::from_core builds a new wrapper from the decoded core value.
template <class W, class Decode>
PyObject* decode_binary(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, Decode&& decode) {
  return guard([&] {
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    // arg_bytes is given the literal name "data", which matches the single parameter name that
    // both binary decoders declare.
    return W::from_core(codec_value(decode(arg_bytes(a[0], "data"))));
  });
}

PyObject* encode_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    // The signature is static, so it is built on the first call and reused on every later call.
    static const Signature sig{"encode_grid()", {"codec_name", "grid"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string_view name = arg_view(a[0], "codec_name");
    // Here the grid is read before the codec is looked up, whereas encode_scalar looks up the
    // codec before it converts its value.
    Reading<PyHGrid> grid(a[1], data::hgrid_type(), "HGrid", "grid");
    const qc::Codec& codec = grid_codec(name);
    return text_obj(codec_value(codec.encode_grid(*grid)));
  });
}

// The text decoders: (codec_name, data) in; `lookup` finds the codec and
// `decode(codec, text)` gives the result object.  The text is read in place
// where the str holds it as UTF-8 (the caller holds the str for the whole
// call and a str never changes), else from one conversion (`arg_utf8`).
template <class Decode>
PyObject* decode_text(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames, const qc::Codec& (*lookup)(std::string_view),
                      Decode&& decode) {
  return guard([&] {
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    // The name is read first, then the data, and the codec is looked up only after both arguments
    // are in hand.
    const std::string_view name = arg_view(a[0], "codec_name");
    // Utf8Text owns any converted buffer, so view() stays valid until decode returns at the end of
    // this lambda.
    const Utf8Text text = arg_utf8(a[1], "data");
    return decode(lookup(name), text.view());
  });
}

PyObject* decode_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"decode_grid()", {"codec_name", "data"}, 2};
  // decode_text handles argument parsing and text access; this lambda only unwraps the decoded
  // grid and wraps it as a new HGrid.
  return decode_text(sig, args, nargs, kwnames, grid_codec,
                     [](const qc::Codec& codec, std::string_view text) {
                       return PyHGrid::from_core(codec_value(codec.decode_grid(text)));
                     });
}

PyObject* encode_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"encode_scalar()", {"codec_name", "val"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    const std::string_view name = arg_view(a[0], "codec_name");
    const qc::Codec& codec = scalar_codec(name);
    // py_to_kind converts the Python value into the core scalar form that the codec encodes.
    const auto val = convert::py_to_kind(a[1]);
    return text_obj(codec_value(codec.encode_scalar(val)));
  });
}

PyObject* decode_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"decode_scalar()", {"codec_name", "data"}, 2};
  return decode_text(sig, args, nargs, kwnames, scalar_codec,
                     [](const qc::Codec& codec, std::string_view text) {
                       // The decoded scalar goes back through kind_to_py, the reverse of
                       // encode_scalar's py_to_kind.
                       return convert::kind_to_py(codec_value(codec.decode_scalar(text)));
                     });
}

PyObject* encode_grid_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"encode_grid_binary()", {"grid"}, 1};
  // The generic lambda receives the core grid from Reading<PyHGrid>. HBF is the only binary
  // format, so no codec name is taken.
  return encode_binary<PyHGrid>(sig, data::hgrid_type(), "HGrid", args, nargs, kwnames,
                                [](const auto& grid) { return qc::hbf::encode_grid(grid); });
}

PyObject* decode_grid_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"decode_grid_binary()", {"data"}, 1};
  // The byte view from arg_bytes is passed straight to the HBF decoder.
  return decode_binary<PyHGrid>(sig, args, nargs, kwnames,
                                [](std::string_view b) { return qc::hbf::decode_grid(b); });
}

PyObject* encode_dict_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"encode_dict_binary()", {"dict"}, 1};
  // This follows the same pattern as the grid pair, with HDict's type object and class name passed
  // in its place.
  return encode_binary<PyHDict>(sig, data::hdict_type(), "HDict", args, nargs, kwnames,
                                [](const auto& dict) { return qc::hbf::encode_dict(dict); });
}

PyObject* decode_dict_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const Signature sig{"decode_dict_binary()", {"data"}, 1};
  return decode_binary<PyHDict>(sig, args, nargs, kwnames,
                                [](std::string_view b) { return qc::hbf::decode_dict(b); });
}

// The accessor functions below return fixed indexes into this array, so inserting or reordering
// entries changes what they return. The array has no terminating sentinel and is reached only
// through the eight accessors.
PyMethodDef defs[] = {
    {"encode_grid", TW_FN(encode_grid), kFast,
     "encode_grid(codec_name, grid)\n--\n\n"
     "Encode an HGrid to a string using the specified codec.\n"
     "Supported codecs: 'text/zinc', 'application/json', 'text/trio', 'text/csv'."},
    {"decode_grid", TW_FN(decode_grid), kFast,
     "decode_grid(codec_name, data)\n--\n\nDecode a string to an HGrid using the specified codec."},
    {"encode_scalar", TW_FN(encode_scalar), kFast,
     "encode_scalar(codec_name, val)\n--\n\n"
     "Encode a scalar value to a string using the specified codec."},
    {"decode_scalar", TW_FN(decode_scalar), kFast,
     "decode_scalar(codec_name, data)\n--\n\n"
     "Decode a string to a scalar value using the specified codec."},
    {"encode_grid_binary", TW_FN(encode_grid_binary), kFast,
     "encode_grid_binary(grid)\n--\n\nEncode an HGrid to HBF binary bytes."},
    {"decode_grid_binary", TW_FN(decode_grid_binary), kFast,
     "decode_grid_binary(data)\n--\n\nDecode an HGrid from HBF binary bytes."},
    {"encode_dict_binary", TW_FN(encode_dict_binary), kFast,
     "encode_dict_binary(dict)\n--\n\nEncode an HDict to HBF binary bytes."},
    {"decode_dict_binary", TW_FN(decode_dict_binary), kFast,
     "decode_dict_binary(data)\n--\n\nDecode an HDict from HBF binary bytes."},
};

}  // namespace

// Each accessor returns a pointer into the static defs array, which lives for the whole program.
// Indexes 0 through 7 must follow the entry order above.
PyMethodDef* encode_grid_def() { return &defs[0]; }
PyMethodDef* decode_grid_def() { return &defs[1]; }
PyMethodDef* encode_scalar_def() { return &defs[2]; }
PyMethodDef* decode_scalar_def() { return &defs[3]; }
PyMethodDef* encode_grid_binary_def() { return &defs[4]; }
PyMethodDef* decode_grid_binary_def() { return &defs[5]; }
PyMethodDef* encode_dict_binary_def() { return &defs[6]; }
PyMethodDef* decode_dict_binary_def() { return &defs[7]; }

}  // namespace tarnwick::codecs
