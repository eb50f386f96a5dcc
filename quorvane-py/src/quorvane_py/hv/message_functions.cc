// Message, text and seed functions: hypervectors to and from their messages, the process
// environment as a message, hashes of texts and bytes, and the seed constants.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/utf8.h"
#include "quorvane_py/frame/entry.h"
#include "quorvane_py/frame/errors.h"
#include "quorvane_py/hv/errors.h"
#include "quorvane_py/hv/functions.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane/hv/rng.h"
#include "quorvane/hv/svg/svg.h"
#include "quorvane/hv/yaml/text.h"
#include "quorvane/proto/hv_messages.h"

namespace quorvane_py {

namespace {

// Imported by name at call time in parsed_message, so this module has to be importable only when
// to_message or global_env runs. After the first import Python answers from its module cache.
constexpr const char* kMessageModule = "quorvane_rs.api.v1.hv_pb2";
// Callers that seed from this constant get the same vectors in each process, so changing it
// changes what they build.
constexpr uint64_t kStudioSeed = 0x234F21DCEE345348;

// A new message of the generated class `name`, filled by parsing `serialized`.
PyObject* parsed_message(const char* name, PyObject* serialized) {
  // The message object is built by Python's own protobuf class, and C++ hands it nothing but
  // serialized bytes. The two sides therefore share the wire format and need not agree on any
  // memory layout.
  Ref module = Ref::steal(PyImport_ImportModule(kMessageModule));
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), name));
  Ref message = Ref::steal(PyObject_CallNoArgs(cls.get()));
  // ParseFromString fills `message` itself. Its return value is a new reference that is held in
  // `parsed` just so that it gets released.
  Ref parsed = Ref::steal(PyObject_CallMethod(message.get(), "ParseFromString", "O", serialized));
  // release() passes the one reference to the message on to the caller, while the other Refs drop
  // theirs on return.
  return message.release();
}

PyObject* from_proto_bytes(PyObject*, const Args<"from_proto_bytes(data)">& a) {
  // from_message ends in the same helper, so raw bytes and message objects are decoded by one set
  // of rules.
  return hyper_binary_from_proto_bytes(a.get<base::ByteView>("data"));
}

PyObject* to_message(PyObject*, const Args<"to_message(obj)">& a) {
  // The method is looked up on the Python object and the class is not tested here, so what counts
  // is that `obj` has a proto_bytes() method that takes no arguments.
  Ref serialized = Ref::steal(PyObject_CallMethod(a["obj"], "proto_bytes", nullptr));
  return parsed_message("HyperBinaryProto", serialized.get());
}

PyObject* from_message(PyObject*, const Args<"from_message(msg)">& a) {
  Ref serialized = Ref::steal(PyObject_CallMethod(a["msg"], "SerializeToString", nullptr));
  // `serialized` keeps the Python bytes object alive until the function returns, so its buffer
  // still exists while the vector is decoded.
  return hyper_binary_from_proto_bytes(to_bytes(serialized.get()));
}

PyObject* global_env(PyObject*, const Args<"global_env()">&) {
  quorvane::proto::GlobalEnv env;
  // The hint is copied into a new message by value through its message code. The result is a
  // snapshot: a message that was already returned does not follow later changes of the
  // environment.
  env.rng_hint = quorvane::hv::rng_hint_code(quorvane::hv::global_env().default_rng_hint);
  Ref serialized = Ref::steal(new_bytes(env.encode_to_vec()));
  return parsed_message("GlobalEnv", serialized.get());
}

PyObject* format_to_yaml(PyObject*, const Args<"format_to_yaml(proto_bytes)">& a) {
  // The decoder reports failure in its result instead of raising, so ok() has to be tested before
  // value() is read.
  auto message = quorvane::proto::HyperBinaryProto::decode(a.get<base::ByteView>("proto_bytes"));
  if (!message.ok()) raise_value_error("invalid proto bytes: " + message.error().message);
  std::string text = quorvane::hv::yaml::to_yaml_text(message.value());
  // Text that isn't UTF-8 cannot become a Python str. Testing it here gives that case a ValueError
  // with a fixed text before new_text is reached.
  if (!base::is_valid_utf8(text)) raise_value_error("YAML output is not valid UTF-8: invalid utf-8 sequence");
  return new_text(text);
}

// The palette is converted before any vector, so its errors come first.
PyObject* render_svg_overlap(PyObject*, const Args<"render_svg_overlap(*vectors, palette=None)">& a) {
  // Two cases stay apart here: without a palette this remains empty and `colours` is not set,
  // while an empty list gives a palette that is present with zero entries.
  std::optional<std::vector<std::string>> palette;
  if (PyObject* p = a.opt("palette"))
    palette = param("palette", [&] {
      // Each colour is copied into its own std::string, so the palette no longer depends on the
      // Python items once the conversion is done.
      return to_sequence<std::string>(p, [](PyObject* item) { return std::string(to_text(item)); });
    });
  // This vector owns the hypervectors, while `pointers` only refers to its elements. It must not
  // grow or go out of scope before the rendering is finished. No minimum number of vectors is
  // checked here.
  std::vector<quorvane::hv::HyperBinaryKind> vectors = extract_hyper_binaries(a.rest());
  std::vector<const quorvane::hv::HyperBinary*> pointers;
  pointers.reserve(vectors.size());
  for (const quorvane::hv::HyperBinaryKind& v : vectors) pointers.push_back(&v);
  std::optional<std::span<const std::string>> colours;
  // The span refers to the strings in `palette` without copying them, so `palette` must stay
  // unchanged until render_svg_overlap returns.
  if (palette) colours = std::span<const std::string>(*palette);
  auto svg = quorvane::hv::svg::render_svg_overlap(pointers, colours);
  // The renderer also reports failure through its result, and its error goes to Python unchanged
  // as the text of a ValueError.
  if (!svg.ok()) raise_value_error(svg.error());
  return new_text(svg.value());
}

PyObject* hash64_from_string(PyObject*, const Args<"hash64_from_string(s)">& a) {
  // No seed is passed to the hash, so a given text gives the same number in each process, unlike
  // Python's built-in hash() of a str. An empty text is hashed like any other.
  return new_uint(base::xxh64(a.get<std::string_view>("s")));
}

PyObject* hash64_from_bytes(PyObject*, const Args<"hash64_from_bytes(raw)">& a) {
  // The hash goes back as an unsigned number, so one with its top bit set comes out as 2^63 or
  // more and not as a negative int.
  return new_uint(base::xxh64(a.get<base::ByteView>("raw")));
}

PyObject* curr_time_as_seed(PyObject*, const Args<"curr_time_as_seed()">&) {
  return new_uint(quorvane::hv::curr_time_as_seed());
}

PyObject* quorvane_studio_seed(PyObject*, const Args<"quorvane_studio_seed()">&) { return new_uint(kStudioSeed); }

}  // namespace

// The definitions from here on stand outside the unnamed namespace so that other files can refer
// to them, while the functions they wrap stay private to this one. Each function's signature text
// is part of its Args type, so the names used in a["..."], get and opt must match that text.
PyMethodDef kFromProtoBytesDef = def<from_proto_bytes,
                                     "Decode serialized HyperBinaryProto bytes into the appropriate Python HV type.\n\n"
                                     "Args:\n    data (bytes): Serialized HyperBinaryProto bytes.\n\n"
                                     "Returns:\n    HyperBinary: the decoded vector; its class matches the message's hint.\n\n"
                                     "Raises:\n    ValueError: when ``data`` isn't a valid HyperBinaryProto.\n">();
PyMethodDef kToMessageDef =
    def<to_message,
        "Convert a hypervector to a ``HyperBinaryProto`` protobuf message object.\n\n"
        "The stable hash field of the result serves to verify the round trip; pass the\n"
        "result to ``hv.from_message`` to reconstruct the hypervector.\n\n"
        "Args:\n    obj (HyperBinary): Any HyperBinary instance.\n\n"
        "Returns:\n    quorvane_rs.api.v1.hv_pb2.HyperBinaryProto: the proto message.\n">();
PyMethodDef kFromMessageDef =
    def<from_message,
        "Reconstruct a hypervector from a ``HyperBinaryProto`` message.\n\n"
        "Args:\n    msg: Any object with a ``SerializeToString()`` method (the standard protobuf\n"
        "        interface) that wraps a HyperBinaryProto.\n\n"
        "Returns:\n    HyperBinary: the reconstructed vector; its class matches the hint field\n"
        "    (Sparkle, Knot, Parcel and so on).\n\n"
        "Raises:\n    ValueError: when the bytes don't decode as a HyperBinaryProto.\n">();
PyMethodDef kGlobalEnvDef =
    def<global_env,
        "Return the current global environment as a ``GlobalEnv`` protobuf message.\n\n"
        "New fields added to the proto automatically appear without code changes.\n\n"
        "Returns:\n    quorvane_rs.api.v1.hv_pb2.GlobalEnv: a fresh instance reflecting the current\n"
        "    process environment flags.\n">();
PyMethodDef kFormatToYamlDef =
    def<format_to_yaml,
        "Format raw HyperBinaryProto bytes as human-readable YAML.\n\n"
        "Args:\n    proto_bytes (bytes): Serialized HyperBinaryProto bytes, for example from the\n"
        "        ``proto_bytes()`` method of a hypervector.\n\n"
        "Returns:\n    str: YAML representation.\n\n"
        "Raises:\n    ValueError: when ``proto_bytes`` isn't a valid HyperBinaryProto.\n">();
PyMethodDef kRenderSvgOverlapDef =
    def<render_svg_overlap,
        "Render multiple hypervectors as an overlaid SVG visualization.\n\n"
        "Each vector gets a distinct colour; overlap dots are coloured by the palette,\n"
        "lighter for 2-way overlap and darker for higher overlap counts.\n\n"
        "Args:\n"
        "    *vectors (HyperBinary): Vectors to overlay (one or more).\n"
        "    palette (list[str], optional): Hex or CSS colours for the overlap dots; a built-in\n"
        "        palette by default.\n\n"
        "Returns:\n    str: SVG markup overlaying every vector.\n\n"
        "Examples:\n"
        "    hv.render_svg_overlap(a, b)\n"
        "    hv.render_svg_overlap(a, b, c, palette=[\"red\", \"darkred\"])\n">();
PyMethodDef kHash64FromStringDef = def<hash64_from_string,
                                       "Hash a string to a 64-bit value (xxhash, same as used internally for words).\n\n"
                                       "Args:\n    s (str): Input string.\n\n"
                                       "Returns:\n    int: 64-bit hash.\n">();
PyMethodDef kHash64FromBytesDef = def<hash64_from_bytes,
                                      "Hash raw bytes to a 64-bit value.\n\n"
                                      "Args:\n    raw (bytes): Input bytes.\n\n"
                                      "Returns:\n    int: 64-bit hash.\n">();
PyMethodDef kCurrTimeAsSeedDef = def<curr_time_as_seed,
                                     "Return the current time as a uint64 seed.\n\n"
                                     "Useful for one-off random seeding when reproducibility isn't required.\n\n"
                                     "Returns:\n    int: a time-derived 64-bit seed.\n">();
PyMethodDef kQuorvaneStudioSeedDef = def<quorvane_studio_seed,
                                         "Return the well-known Quorvane Studio seed constant.\n\n"
                                         "Returns:\n    int: a fixed 64-bit constant used as a canonical seed.\n">();

}  // namespace quorvane_py
