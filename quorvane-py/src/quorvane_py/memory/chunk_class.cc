/*
 * Implements the Python chunk, which pairs a hypervector object with a note and a packed protobuf
 * message. The constructor checks the code and packs the extra into a type URL and bytes; the
 * properties and text forms read those fields back, and extra_message reverses the packing. The
 * code stays a Python object until chunk_to_core converts it for a store. Because the garbage
 * collector may clear that reference, the readers of the code test it for null first.
 */
#include "quorvane_py/memory/chunk_class.h"

#include <string_view>

#include <fmt/format.h>

#include "quorvane_py/frame/entry.h"
#include "quorvane_py/hv/hyper_binary_classes.h"
#include "quorvane/hv/display.h"

namespace quorvane_py::memory {

using quorvane::proto::Any;

namespace {

constexpr std::string_view kTypeUrlPrefix = "type.googleapis.com/";

PyObject* text(std::string_view s) { return Ref::steal(new_text(s)).release(); }

// The characters Python's str.isprintable() refuses; ASCII is decided here, the rest by Python.
bool not_printable(char32_t cp) {
  // Space to tilde is printable: 'A' (0x41) returns false here. A newline (0x0A) and DEL (0x7F)
  // fall through to the next line and return true.
  if (cp >= 0x20 && cp < 0x7F) return false;
  if (cp < 0x80) return true;
  Ref ch = Ref::steal(PyUnicode_FromOrdinal(int(cp)));
  Ref printable = Ref::steal(PyObject_CallMethod(ch.get(), "isprintable", nullptr));
  // isprintable returns one of the two bool singletons, so comparing the pointer is enough.
  return printable.get() != Py_True;
}

// str() or repr() of an object as UTF-8 text.
std::string text_of(PyObject* o, bool as_repr) {
  Ref s = Ref::steal(as_repr ? PyObject_Repr(o) : PyObject_Str(o));
  // The text is copied while s still holds the Python string, so the result does not depend on
  // that object's lifetime.
  return std::string(to_text(s.get()));
}

// The code, note and extra parts of the text forms.
struct TextParts {
  std::string code, note, extra;
};

// as_repr changes only how the code is rendered; the note is quoted in both forms. The extra is
// shown by the size of its value alone, without the type URL, so a 12-byte payload reads "12
// bytes".
TextParts text_parts(PyObject* self, bool as_repr) {
  auto chunk = PyChunk::borrow(self);
  TextParts parts;
  parts.code = chunk->code ? text_of(chunk->code.get(), as_repr) : "None";
  quorvane::hv::append_quoted(parts.note, chunk->note, &not_printable);
  parts.extra = chunk->extra ? fmt::format("{} bytes", chunk->extra->value.size()) : "None";
  return parts;
}

PyObject* chunk_str(PyObject* self) {
  TextParts p = text_parts(self, false);
  return text(fmt::format("Chunk(code={}, note={}, extra={})", p.code, p.note, p.extra));
}

// Only the outer layout is indented: a code whose own repr spans several lines is inserted as it
// is.
PyObject* chunk_repr(PyObject* self) {
  TextParts p = text_parts(self, true);
  return text(fmt::format("Chunk(\n  code={},\n  note={},\n  extra={}\n)", p.code, p.note, p.extra));
}

// The code is checked before the extra is packed, so a wrong code raises before any method of the
// message runs. A note of None is stored as an empty string, and the two cannot be told apart
// afterwards.
PyObject* chunk_new(PyTypeObject* t, const Args<"Chunk(code, note=None, extra=None)">& a) {
  std::optional<std::string_view> note = a.get_opt<std::string_view>("note");
  PyObject* code = a["code"];
  with_hyper_binary(code, [](const auto&) {});  // only checks: the chunk keeps the object
  std::optional<Any> extra = pack_extra_any(a.opt("extra"));
  return PyChunk::create_of_type(t, ChunkContent{Ref::borrow(code), std::string(note.value_or("")), std::move(extra)});
}

// Computed from the code at each access and not stored, so two reads give two separate Python
// objects.
PyObject* chunk_id(PyObject* self) {
  auto chunk = PyChunk::borrow(self);
  if (!chunk->code) return none();
  quorvane::hv::Sparkle id = with_hyper_binary(
      chunk->code.get(), [](const auto& code) { return quorvane::memory::Chunk::identity_of(code); });
  return into_py(quorvane::hv::HyperBinaryKind(std::move(id)));
}

PyObject* chunk_code(PyObject* self) {
  auto chunk = PyChunk::borrow(self);
  // The caller receives a reference of its own; returning the bare pointer would give away the one
  // the chunk holds.
  return chunk->code ? Ref::borrow(chunk->code.get()).release() : none();
}

PyObject* chunk_note(PyObject* self) { return text(PyChunk::borrow(self)->note); }

PyObject* chunk_extra(PyObject* self) {
  auto chunk = PyChunk::borrow(self);
  // A message that serialises to nothing still counts as an extra and gives empty bytes, not None.
  return chunk->extra ? new_bytes(chunk->extra->value) : none();
}

PyObject* chunk_extra_message(PyObject* self, const Args<"extra_message($self)">&) {
  auto chunk = PyChunk::borrow(self);
  if (!chunk->extra) return none();
  // For "type.googleapis.com/google.protobuf.Duration" the last slash is at index 19, so the name
  // starts at 20 and is "google.protobuf.Duration".
  std::string_view url = chunk->extra->type_url;
  std::string_view full_name = url.substr(url.rfind('/') + 1);  // npos + 1 == 0: the whole URL
  Ref module = Ref::steal(PyImport_ImportModule("google.protobuf.symbol_database"));
  Ref database = Ref::steal(PyObject_CallMethod(module.get(), "Default", nullptr));
  // The length must be passed as Py_ssize_t, because "s#" reads it from a variadic call, where
  // nothing converts it.
  Ref cls = Ref::steal(
      PyObject_CallMethod(database.get(), "GetSymbol", "s#", full_name.data(), Py_ssize_t(full_name.size())));
  Ref message = Ref::steal(PyObject_CallNoArgs(cls.get()));
  // A bytes object, not "y#": an empty value's null data pointer would pass None.
  Ref value = Ref::steal(new_bytes(chunk->extra->value));
  // ParseFromString fills the message in place; its return value is held only so that its
  // reference is released.
  Ref parsed = Ref::steal(PyObject_CallMethod(message.get(), "ParseFromString", "O", value.get()));
  return message.release();
}

PyMethodDef kChunkMethods[] = {
    PyChunk::def<chunk_extra_message,
                 "Unpack the extra payload into a protobuf message.\n\n"
                 "The message class is looked up in the default protobuf symbol database by the\n"
                 "full name at the end of the type URL, instantiated and parsed from the value.\n\n"
                 "Returns:\n    Message | None: the message, or None when no extra is set.\n\n"
                 "Raises:\n    KeyError: If the symbol database does not know the message type.\n">(),
    kMethodsEnd,
};

PyGetSetDef kChunkProperties[] = {
    property<chunk_id>("id", "The identity: a new Sparkle of the code's model, Domain and Pod."),
    property<chunk_code>("code", "The semantic code: the hypervector object itself."),
    property<chunk_note>("note", "The note; an empty string when none was set."),
    property<chunk_extra>("extra", "The extra payload's serialised bytes, or None."),
    kPropertiesEnd,
};

}  // namespace

// The code is the only field that refers to a Python object. Py_VISIT skips a null pointer, so a
// cleared chunk can be traversed too.
int ChunkSpec::traverse(const Value& v, visitproc visit, void* arg) {
  Py_VISIT(v.code.get());
  return 0;
}

// Dropping the code breaks a reference cycle through it; from then on the code is null.
void ChunkSpec::clear(Value& v) { v.code = Ref(); }

// Designated initialisers have to follow the order in which ClassItems declares its members.
ClassItems ChunkSpec::items() {
  return {.doc = "A discrete unit in memory: an immutable identity (Sparkle) paired with\n"
                 "a semantic code (any ``HyperBinary``), an optional note and an optional extra\n"
                 "protobuf payload. The identity is the ``Sparkle`` of the code's Domain and Pod.\n\n"
                 "Returned by the stores, ``memory.first_picked()`` and ``mem_get()``; not normally\n"
                 "constructed directly.\n\n"
                 "Args:\n"
                 "    code (HyperBinary): The semantic code.\n"
                 "    note (str, optional): A human-readable annotation.\n"
                 "    extra (Message, optional): A protobuf message, stored packed as an Any.\n",
          .constructor = PyChunk::constructor<chunk_new>(),
          .methods = kChunkMethods,
          .properties = kChunkProperties,
          .slots = {slot<Py_tp_str, chunk_str>(), slot<Py_tp_repr, chunk_repr>()}};
}

// Works by method and attribute names, not by type: an object without SerializeToString raises
// Python's AttributeError. As the bytes are taken now, later changes to the message do not reach
// the chunk.
std::optional<Any> pack_extra_any(PyObject* extra) {
  if (!extra || extra == Py_None) return std::nullopt;
  Ref serialised = Ref::steal(PyObject_CallMethod(extra, "SerializeToString", nullptr));
  base::Bytes value = to_byte_sequence(serialised.get());
  Ref descriptor = Ref::steal(PyObject_GetAttrString(extra, "DESCRIPTOR"));
  Ref full_name = Ref::steal(PyObject_GetAttrString(descriptor.get(), "full_name"));
  std::string url(kTypeUrlPrefix);
  url += to_text(full_name.get());
  return Any{std::move(url), std::move(value)};
}

quorvane::memory::Chunk chunk_to_core(const ChunkContent& chunk) {
  if (!chunk.code) raise_value_error("expected a HyperBinary type");
  quorvane::memory::Chunk core(extract_hyper_binary(chunk.code.get()));
  core = std::move(core).set_note(chunk.note);
  // Copied, not moved, so the Python chunk keeps its extra and can be written again.
  core.extra = chunk.extra;
  return core;
}

}  // namespace quorvane_py::memory
