// The codec functions: text codecs chosen by MIME name, and the HBF binary
// format for grids and dicts.
#include "codecs.hpp"

#include <fmt/format.h>
#include <quillet/codecs/codec.hpp>
#include <quillet/codecs/hbf.hpp>

#include "convert.hpp"
#include "data.hpp"
#include "exceptions.hpp"

namespace tarnwick::codecs {

namespace qc = quillet::codecs;
using data::PyHDict;
using data::PyHGrid;
using data::Reading;

namespace {


const qc::Codec& grid_codec(const std::string& name) {
  const qc::Codec* c = qc::codec_for(name);
  if (c == nullptr) {
    exceptions::raise_codec(fmt::format(
        "unknown codec: '{}' (try 'text/zinc', 'application/json', 'text/trio')", name));
  }
  return *c;
}

const qc::Codec& scalar_codec(const std::string& name) {
  const qc::Codec* c = qc::codec_for(name);
  if (c == nullptr) exceptions::raise_codec(fmt::format("unknown codec: '{}'", name));
  return *c;
}

PyObject* bytes_obj(const qc::hbf::Bytes& b) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                         static_cast<Py_ssize_t>(b.size())));
}

PyObject* encode_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"encode_grid()", {"codec_name", "grid"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    std::string name = arg_str(a[0], "codec_name");
    Reading<PyHGrid> grid(a[1], data::hgrid_type(), "HGrid", "grid");
    const qc::Codec& codec = grid_codec(name);
    auto r = codec.encode_grid(*grid);
    if (!r) exceptions::raise_codec(r.error().to_string());
    return new_str(*r).release().ptr();
  });
}

PyObject* decode_grid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"decode_grid()", {"codec_name", "data"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    std::string name = arg_str(a[0], "codec_name");
    std::string text = arg_str(a[1], "data");
    const qc::Codec& codec = grid_codec(name);
    auto r = codec.decode_grid(text);
    if (!r) exceptions::raise_codec(r.error().to_string());
    return PyHGrid::from_core(std::move(*r));
  });
}

PyObject* encode_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"encode_scalar()", {"codec_name", "val"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    std::string name = arg_str(a[0], "codec_name");
    const qc::Codec& codec = scalar_codec(name);
    const auto val = convert::py_to_kind(a[1]);
    auto r = codec.encode_scalar(val);
    if (!r) exceptions::raise_codec(r.error().to_string());
    return new_str(*r).release().ptr();
  });
}

PyObject* decode_scalar(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"decode_scalar()", {"codec_name", "data"}, 2};
    PyObject* a[2];
    parse_args(sig, args, nargs, kwnames, a);
    std::string name = arg_str(a[0], "codec_name");
    std::string text = arg_str(a[1], "data");
    const qc::Codec& codec = scalar_codec(name);
    auto r = codec.decode_scalar(text);
    if (!r) exceptions::raise_codec(r.error().to_string());
    return convert::kind_to_py(*r);
  });
}

PyObject* encode_grid_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"encode_grid_binary()", {"grid"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    Reading<PyHGrid> grid(a[0], data::hgrid_type(), "HGrid", "grid");
    auto r = qc::hbf::encode_grid(*grid);
    if (!r) exceptions::raise_codec(r.error().to_string());
    return bytes_obj(*r);
  });
}

PyObject* decode_grid_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"decode_grid_binary()", {"data"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto r = qc::hbf::decode_grid(arg_bytes(a[0], "data"));
    if (!r) exceptions::raise_codec(r.error().to_string());
    return PyHGrid::from_core(std::move(*r));
  });
}

PyObject* encode_dict_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"encode_dict_binary()", {"dict"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    Reading<PyHDict> dict(a[0], data::hdict_type(), "HDict", "dict");
    auto r = qc::hbf::encode_dict(*dict);
    if (!r) exceptions::raise_codec(r.error().to_string());
    return bytes_obj(*r);
  });
}

PyObject* decode_dict_binary(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guard([&] {
    static const Signature sig{"decode_dict_binary()", {"data"}, 1};
    PyObject* a[1];
    parse_args(sig, args, nargs, kwnames, a);
    auto r = qc::hbf::decode_dict(arg_bytes(a[0], "data"));
    if (!r) exceptions::raise_codec(r.error().to_string());
    return PyHDict::from_core(std::move(*r));
  });
}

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

PyMethodDef* encode_grid_def() { return &defs[0]; }
PyMethodDef* decode_grid_def() { return &defs[1]; }
PyMethodDef* encode_scalar_def() { return &defs[2]; }
PyMethodDef* decode_scalar_def() { return &defs[3]; }
PyMethodDef* encode_grid_binary_def() { return &defs[4]; }
PyMethodDef* decode_grid_binary_def() { return &defs[5]; }
PyMethodDef* encode_dict_binary_def() { return &defs[6]; }
PyMethodDef* decode_dict_binary_def() { return &defs[7]; }

}  // namespace tarnwick::codecs
