#!/usr/bin/env python3
"""Cross-check of our Protocol Buffers codec against the Python protobuf runtime.

For random messages of every type, built with the generated message classes:
  1. canonical: the runtime's deterministic serialisation goes through proto_tool (our decode,
     then our encode) and must come back byte for byte; our bytes must parse in the runtime to
     a message equal to the original.
  2. non-canonical: the same message rewritten on the wire (fields reordered, packed runs
     unpacked or split, optional messages split into several occurrences, scalars sent twice,
     non-minimal varints, unknown fields of every wire type including groups) must decode with
     our codec to the runtime's canonical bytes of what the runtime parses from it.
  3. concatenation: two messages back to back merge; ours must equal the runtime's merge.
  4. truncation: a message cut short must be refused by both, or accepted by both with equal
     bytes.
And the generated classes themselves must have exactly the schema's names, tags, types and
enum values (SCHEMA, ENUMS).
Exit status 0 when every check passes.
"""
import argparse
import math
import os
import random
import struct
import subprocess
import sys
import types

from google.protobuf import descriptor as _d
from google.protobuf.message import DecodeError

F = _d.FieldDescriptor

INT32_EDGES = [0, 1, -1, 127, 128, 300, -2, 2**31 - 1, -(2**31), 65536]
UINT32_EDGES = [0, 1, 127, 128, 2**32 - 1, 2**31, 65536]
UINT64_EDGES = [0, 1, 127, 128, 2**63, 2**64 - 1, 2**32, 0xCAFE]
DOUBLES = [0.0, -0.0, 0.5, -1.5, 1e308, -1e-308, 5e-324, math.inf, -math.inf, math.nan, 3.141592653589793]


class Gen:
    def __init__(self, rng, pb):
        self.rng = rng
        self.hv, self.mem, self.any_pb2, self.nlp = pb
        self.has_nan = False

    def int32(self):
        r = self.rng
        return r.choice(INT32_EDGES) if r.random() < 0.5 else r.randint(-(2**31), 2**31 - 1)

    def uint32(self):
        r = self.rng
        return r.choice(UINT32_EDGES) if r.random() < 0.5 else r.randint(0, 2**32 - 1)

    def uint64(self):
        r = self.rng
        return r.choice(UINT64_EDGES) if r.random() < 0.5 else r.randint(0, 2**64 - 1)

    def enum(self, top):
        r = self.rng.random()
        if r < 0.6:
            return self.rng.randint(0, top)
        return self.int32()  # any number is kept

    def double(self):
        r = self.rng
        if r.random() < 0.4:
            d = r.choice(DOUBLES)
        else:
            d = struct.unpack("<d", r.getrandbits(64).to_bytes(8, "little"))[0]
        if math.isnan(d):
            self.has_nan = True
        return d

    def text(self):
        r = self.rng
        n = r.choice([0, 0, 1, 3, 8, 40])
        out = []
        for _ in range(n):
            k = r.random()
            if k < 0.6:
                out.append(chr(r.randint(0x20, 0x7E)))
            elif k < 0.8:
                out.append(chr(r.randint(0x80, 0x7FF)))
            elif k < 0.9:
                c = r.randint(0x800, 0xFFFF)
                out.append(chr(c if not 0xD800 <= c <= 0xDFFF else 0x2728))
            else:
                out.append(chr(r.randint(0x10000, 0x10FFFF)))
        return "".join(out)

    def blob(self):
        r = self.rng
        n = r.choice([0, 0, 1, 7, 32, 200, 2048])
        return bytes(r.getrandbits(8) for _ in range(n))

    def present(self, p=0.5):
        return self.rng.random() < p

    def domain(self, m):
        if self.present(0.7): m.prefix = self.enum(5)
        if self.present(0.7): m.name = self.text()
        if self.present(0.7): m.id = self.uint64()

    def pod(self, m):
        if self.present(0.7): m.word = self.text()
        if self.present(0.7): m.prewired = self.enum(17)
        if self.present(0.7): m.seed = self.uint64()

    def exponent(self, m):
        if self.present(0.7): m.numerator = self.int32()
        if self.present(0.3): m.denominator_ls = self.int32()
        if self.present(0.7): m.denominator = self.int32()

    def members(self, repeated, depth):
        for _ in range(self.rng.choice([0, 1, 2, 3])):
            self.hyper(repeated.add(), depth - 1)

    def learner(self, m, depth):
        if self.present(): m.rng_state = self.blob()
        if self.present(): m.rng_hint = self.enum(4)
        if self.present(): m.age = self.uint64()
        if self.present(): m.buffer = self.blob()
        if self.present(): m.hash = self.uint64()
        if depth > 0 and self.present(0.4):
            self.members(m.deferred_data, depth)
        for _ in range(self.rng.choice([0, 0, 1, 4])):
            m.deferred_weights.append(self.uint64())

    def hyper(self, m, depth):
        if self.present(0.8): m.hint = self.enum(9)
        if self.present(0.8): m.model = self.enum(5)
        if self.present(): self.domain(m.domain); m.domain.SetInParent()
        if self.present(): self.pod(m.pod); m.pod.SetInParent()
        if self.present(): self.exponent(m.exponent); m.exponent.SetInParent()
        if self.present(0.3): m.offsets = self.blob()
        if self.present(0.3): m.stable_hash = self.uint64()
        if depth <= 0:
            return m
        p = 0.25
        if self.present(p): self.learner(m.learner, depth); m.learner.SetInParent()
        if self.present(p): self.members(m.set.members, depth); m.set.SetInParent()
        if self.present(p):
            self.members(m.sequence.members, depth)
            if self.present(): m.sequence.start = self.int32()
            m.sequence.SetInParent()
        if self.present(p):
            for _ in range(self.rng.choice([0, 1, 2])):
                self.pod(m.octopus.keys.add())
            self.members(m.octopus.values, depth)
            m.octopus.SetInParent()
        if self.present(p): self.members(m.knot.parts, depth); m.knot.SetInParent()
        if self.present(p):
            self.members(m.parcel.parts, depth)
            for _ in range(self.rng.choice([0, 1, 2, 5])):
                m.parcel.weights.append(self.double())
            m.parcel.SetInParent()
        if self.present(p):
            if self.present(): m.cyclone.period = self.int32()
            m.cyclone.SetInParent()
        if self.present(p):
            if self.present(0.7): self.hyper(m.dart.tail, depth - 1); m.dart.tail.SetInParent()
            if self.present(0.7): self.hyper(m.dart.head, depth - 1); m.dart.head.SetInParent()
            m.dart.SetInParent()
        return m

    def fill(self, m, depth):
        """Random values for every field of a language-analysis message, read off its descriptor."""
        for f in m.DESCRIPTOR.fields:
            if f.message_type is not None:
                if depth <= 0:
                    continue
                if f.is_repeated:
                    for _ in range(self.rng.choice([0, 1, 2, 3])):
                        self.fill(getattr(m, f.name).add(), depth - 1)
                elif self.present(0.4):
                    sub = getattr(m, f.name)
                    self.fill(sub, depth - 1)
                    sub.SetInParent()
            elif f.is_repeated:
                values = getattr(m, f.name)
                for _ in range(self.rng.choice([0, 0, 1, 3, 6])):
                    values.append(self.text() if f.type == F.TYPE_STRING else self.int32())
            elif self.present(0.4):
                if f.type == F.TYPE_ENUM:
                    value = self.enum(max(v.number for v in f.enum_type.values))
                else:
                    value = {F.TYPE_INT32: self.int32, F.TYPE_STRING: self.text, F.TYPE_BOOL: lambda: True,
                             F.TYPE_FIXED64: self.uint64}[f.type]()
                setattr(m, f.name, value)
        return m

    def make(self, name):
        hv, mem = self.hv, self.mem
        if name in NLP_MESSAGES:
            return self.fill(getattr(self.nlp, name)(), self.rng.choice([1, 2, 3, 4, 5]))
        depth = self.rng.choice([0, 1, 2, 3])
        if name == "HyperBinaryProto":
            return self.hyper(hv.HyperBinaryProto(), depth)
        if name == "Domain":
            m = hv.Domain(); self.domain(m); return m
        if name == "Pod":
            m = hv.Pod(); self.pod(m); return m
        if name == "Exponent":
            m = hv.Exponent(); self.exponent(m); return m
        if name in ("SetPayload", "KnotPayload", "CyclonePayload", "ParcelPayload", "OctopusPayload",
                    "SequencePayload", "DartPayload", "LearnerPayload"):
            h = self.hyper(hv.HyperBinaryProto(), max(depth, 1))
            field = {"SetPayload": "set", "KnotPayload": "knot", "CyclonePayload": "cyclone",
                     "ParcelPayload": "parcel", "OctopusPayload": "octopus", "SequencePayload": "sequence",
                     "DartPayload": "dart", "LearnerPayload": "learner"}[name]
            m = getattr(hv, name)()
            if h.HasField(field):
                m.CopyFrom(getattr(h, field))
            return m
        if name == "LearnerPoolProto":
            m = hv.LearnerPoolProto()
            if self.present(): m.model = self.enum(5)
            if self.present(): m.rng_hint = self.enum(4)
            if self.present(): self.domain(m.member_domain); m.member_domain.SetInParent()
            if self.present(): m.total = self.uint32()
            return m
        if name == "GlobalEnv":
            m = hv.GlobalEnv()
            if self.present(0.8): m.rng_hint = self.enum(4)
            return m
        if name == "Any":
            m = self.any_pb2.Any()
            if self.present(0.8): m.type_url = self.rng.choice(["/quorvane.api.v1.LearnerPoolProto", "/x", self.text()])
            if self.present(0.8): m.value = self.blob()
            return m
        if name == "Chunk":
            m = mem.Chunk()
            if self.present(0.8): self.hyper(m.code, depth); m.code.SetInParent()
            if self.present(): m.note = self.text()
            if self.present(): m.extra.CopyFrom(self.make("Any"))
            if self.present(): m.enable_semantic_indexing = True
            if self.present(): m.disable_id_indexing = True
            return m
        if name == "SubstrateOpt":
            m = mem.SubstrateOpt()
            if self.present(): m.gc_interval_secs = self.int32()
            if self.present(): m.index_ttl_secs = self.int32()
            if self.present(): m.realm = self.uint32()
            return m
        if name == "MemoryOpt":
            m = mem.MemoryOpt()
            if self.present(): m.name = self.text()
            if self.present(): m.model = self.enum(5)
            if self.present(): m.seed1 = self.uint64()
            if self.present(): m.seed2 = self.uint64()
            if self.present(): m.substrate_opt.CopyFrom(self.make("SubstrateOpt"))
            return m
        raise KeyError(name)


# ---- Wire-level rewriting ----

def varint(v, pad=0, limit=10):
    """The varint of v, with `pad` redundant continuation bytes (at most `limit` bytes in all)."""
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            break
    n = min(pad, limit - len(out))
    if n > 0:
        out[-1] |= 0x80
        out += b"\x80" * (n - 1) + b"\x00"
    return bytes(out)


def read_varint(b, i):
    v, s = 0, 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << s
        s += 7
        if c < 0x80:
            return v, i


def split_fields(b):
    """Canonical bytes -> [(tag, wire type, payload bytes)] in order (no groups in our output)."""
    out, i = [], 0
    while i < len(b):
        key, i = read_varint(b, i)
        tag, wt = key >> 3, key & 7
        if wt == 0:
            v, j = read_varint(b, i)
            out.append((tag, wt, v)); i = j
        elif wt == 1:
            out.append((tag, wt, b[i:i + 8])); i += 8
        elif wt == 5:
            out.append((tag, wt, b[i:i + 4])); i += 4
        elif wt == 2:
            n, i = read_varint(b, i)
            out.append((tag, wt, b[i:i + n])); i += n
        else:
            raise ValueError("group in canonical bytes")
    return out


class Rewriter:
    def __init__(self, rng):
        self.rng = rng

    def pad(self):
        return self.rng.choice([0, 0, 0, 1, 3]) if self.rng.random() < 0.3 else 0

    def key(self, tag, wt):
        return varint((tag << 3) | wt, self.pad(), limit=5)

    def value(self, wt, v):
        if wt == 0:
            return varint(v, self.pad())
        if wt == 2:
            return varint(len(v), self.pad(), limit=5) + v
        return v

    def unknown(self, desc, depth=0):
        r = self.rng
        used = {f.number for f in desc.fields}
        tag = r.choice([t for t in (8, 9, 10, 11, 20, 25, 100, 536870911) if t not in used])
        wt = r.choice([0, 1, 2, 5, 3] if depth < 2 else [0, 1, 2, 5])
        if wt == 0:
            return self.key(tag, 0) + varint(r.getrandbits(64))
        if wt == 1:
            return self.key(tag, 1) + bytes(r.getrandbits(8) for _ in range(8))
        if wt == 5:
            return self.key(tag, 5) + bytes(r.getrandbits(8) for _ in range(4))
        if wt == 2:
            body = bytes(r.getrandbits(8) for _ in range(r.choice([0, 1, 5])))
            return self.key(tag, 2) + varint(len(body)) + body
        inner = b"".join(self.unknown(desc, depth + 1) for _ in range(r.choice([0, 1, 2])))
        return self.key(tag, 3) + inner + self.key(tag, 4)

    def message(self, desc, b):
        """Rewrites the canonical encoding `b` of a message of type `desc` into an equivalent one."""
        r = self.rng
        fields = split_fields(b)
        by_number = {f.number: f for f in desc.fields}
        pieces = []  # (tag, bytes) units; same-tag order must be kept
        for tag, wt, v in fields:
            f = by_number[tag]
            if f.message_type is not None:
                inner = self.message(f.message_type, v)
                if not f.is_repeated and r.random() < 0.3:
                    # An optional message sent in two occurrences merges back into one.
                    inner_fields = self._units(inner)
                    k = r.randint(0, len(inner_fields))
                    first, second = b"".join(inner_fields[:k]), b"".join(inner_fields[k:])
                    pieces.append((tag, self.key(tag, 2) + varint(len(first)) + first))
                    pieces.append((tag, self.key(tag, 2) + varint(len(second)) + second))
                    continue
                pieces.append((tag, self.key(tag, 2) + self.value(2, inner)))
            elif f.is_repeated and wt == 2 and f.type not in (F.TYPE_STRING, F.TYPE_BYTES):
                elems = self._packed_elements(f.type, v)
                mode = r.choice(["keep", "unpack", "split", "mixed"])
                if mode == "keep":
                    pieces.append((tag, self.key(tag, 2) + self.value(2, v)))
                elif mode == "unpack":
                    for e in elems:
                        pieces.append((tag, self.key(tag, e[0]) + e[1]))
                else:
                    k = r.randint(0, len(elems))
                    head = b"".join(e[1] for e in elems[:k])
                    pieces.append((tag, self.key(tag, 2) + varint(len(head)) + head))
                    for e in elems[k:]:
                        if mode == "mixed":
                            pieces.append((tag, self.key(tag, e[0]) + e[1]))
                        else:
                            pieces.append((tag, self.key(tag, 2) + varint(len(e[1])) + e[1]))
            else:
                if not f.is_repeated and r.random() < 0.2:
                    # An earlier occurrence with another value is replaced by the later one.
                    pieces.append((tag, self.key(tag, wt) + self.decoy(wt)))
                pieces.append((tag, self.key(tag, wt) + self.value(wt, v)))
        # A scalar sent explicitly at its default, then left out: stays default.
        for f in desc.fields:
            if (not f.is_repeated and f.message_type is None and f.number not in {t for t, _, _ in fields}
                    and r.random() < 0.1):
                wt = {F.TYPE_FIXED64: 1, F.TYPE_FIXED32: 5, F.TYPE_STRING: 2, F.TYPE_BYTES: 2}.get(f.type, 0)
                zero = {0: varint(0, self.pad()), 1: bytes(8), 5: bytes(4), 2: varint(0)}[wt]
                pieces.append((f.number, self.key(f.number, wt) + zero))
        # Reorder across tags, keeping the order within each tag.
        queues = {}
        for tag, p in pieces:
            queues.setdefault(tag, []).append(p)
        order = [t for t, _ in pieces]
        r.shuffle(order)
        out = []
        for t in order:
            out.append(queues[t].pop(0))
            if r.random() < 0.15:
                out.append(self.unknown(desc))
        return b"".join(out)

    def decoy(self, wt):
        r = self.rng
        if wt == 0:
            return varint(r.getrandbits(64))
        if wt == 1:
            return bytes(r.getrandbits(8) for _ in range(8))
        if wt == 5:
            return bytes(r.getrandbits(8) for _ in range(4))
        body = "decoy".encode()
        return varint(len(body)) + body

    @staticmethod
    def _units(b):
        """Splits an encoding into its field units (key and value bytes), in order."""
        units, i = [], 0
        while i < len(b):
            start = i
            key, i = read_varint(b, i)
            wt = key & 7
            if wt == 0:
                _, i = read_varint(b, i)
            elif wt == 1:
                i += 8
            elif wt == 5:
                i += 4
            elif wt == 2:
                n, i = read_varint(b, i)
                i += n
            elif wt == 3:
                depth = 1
                while depth:
                    k, i = read_varint(b, i)
                    w = k & 7
                    if w == 3:
                        depth += 1
                    elif w == 4:
                        depth -= 1
                    elif w == 0:
                        _, i = read_varint(b, i)
                    elif w == 1:
                        i += 8
                    elif w == 5:
                        i += 4
                    elif w == 2:
                        n, i = read_varint(b, i)
                        i += n
            units.append(b[start:i])
        return units

    @staticmethod
    def _packed_elements(ftype, v):
        """The elements of a packed run as (element wire type, element bytes)."""
        width = {F.TYPE_DOUBLE: 8, F.TYPE_FIXED64: 8, F.TYPE_SFIXED64: 8,
                 F.TYPE_FLOAT: 4, F.TYPE_FIXED32: 4, F.TYPE_SFIXED32: 4}.get(ftype)
        out = []
        if width:
            for i in range(0, len(v), width):
                out.append((1 if width == 8 else 5, v[i:i + width]))
        else:
            i = 0
            while i < len(v):
                _, j = read_varint(v, i)
                out.append((0, v[i:j]))
                i = j
        return out

# ---- The schema itself: names, tags, types and presence of every field and enum value ----

# Field kinds: a scalar type name, "enum <enum>" or "message <message>", where an enum or message
# is its full name when that is fixed and its short name otherwise; a leading "repeated " or
# "packed " marks a list. Several kinds separated by "|" are alternatives that give equal bytes.
SCHEMA = {
    "quorvane.api.v1.HyperBinaryProto": [
        ("hint", 1, "enum quorvane.api.v1.HyperBinaryProto.Hint"), ("model", 2, "enum Model"),
        ("domain", 3, "message Domain"), ("pod", 4, "message Pod"), ("exponent", 5, "message Exponent"),
        ("offsets", 6, "bytes"), ("stable_hash", 7, "fixed64"), ("learner", 12, "message LearnerPayload"),
        ("set", 13, "message SetPayload"), ("sequence", 14, "message SequencePayload"),
        ("octopus", 15, "message OctopusPayload"), ("knot", 16, "message KnotPayload"),
        ("parcel", 17, "message ParcelPayload"), ("cyclone", 18, "message CyclonePayload"),
        ("dart", 19, "message DartPayload")],
    "Domain": [("prefix", 1, "enum quorvane.api.v1.DomainPrefix.E"), ("name", 2, "string"), ("id", 3, "fixed64")],
    "Pod": [("word", 1, "string"), ("prewired", 2, "enum quorvane.api.v1.Prewired.E"), ("seed", 3, "fixed64")],
    "Exponent": [("numerator", 1, "sint32"), ("denominator_ls", 2, "int32"), ("denominator", 3, "int32")],
    "SetPayload": [("members", 1, "repeated message quorvane.api.v1.HyperBinaryProto")],
    "KnotPayload": [("parts", 1, "repeated message quorvane.api.v1.HyperBinaryProto")],
    "CyclonePayload": [("period", 1, "int32")],
    "ParcelPayload": [("parts", 1, "repeated message quorvane.api.v1.HyperBinaryProto"),
                      ("weights", 2, "packed double")],
    "OctopusPayload": [("keys", 1, "repeated message Pod"),
                       ("values", 2, "repeated message quorvane.api.v1.HyperBinaryProto")],
    "SequencePayload": [("members", 1, "repeated message quorvane.api.v1.HyperBinaryProto"), ("start", 4, "sint32")],
    "DartPayload": [("tail", 1, "message quorvane.api.v1.HyperBinaryProto"),
                    ("head", 2, "message quorvane.api.v1.HyperBinaryProto")],
    "LearnerPayload": [("rng_state", 1, "bytes"), ("rng_hint", 2, "enum RngHint"), ("age", 3, "uint64"),
                       ("buffer", 4, "bytes"), ("hash", 5, "uint64"),
                       ("deferred_data", 7, "repeated message quorvane.api.v1.HyperBinaryProto"),
                       ("deferred_weights", 8, "packed uint64")],
    "quorvane.api.v1.LearnerPoolProto": [("model", 1, "int32|enum Model"), ("rng_hint", 2, "int32|enum RngHint"),
                                         ("member_domain", 3, "message Domain"), ("total", 4, "uint32")],
    "quorvane.api.v1.GlobalEnv": [("rng_hint", 1, "int32|enum RngHint")],
    "Chunk": [("code", 2, "message quorvane.api.v1.HyperBinaryProto"), ("note", 3, "string"),
              ("extra", 4, "message google.protobuf.Any"), ("enable_semantic_indexing", 6, "bool"),
              ("disable_id_indexing", 7, "bool")],
    "MemoryOpt": [("name", 1, "string"), ("model", 2, "int32"), ("seed1", 3, "fixed64"), ("seed2", 4, "fixed64"),
                  ("substrate_opt", 5, "message SubstrateOpt")],
    "SubstrateOpt": [("gc_interval_secs", 1, "int32"), ("index_ttl_secs", 2, "int32"), ("realm", 3, "fixed32")],
}

# The language-analysis messages; their enums are the wrappers' `E` (labels: the label table).
NLP_MESSAGES = ["ParseResponse", "SentenceProto", "TokenProto", "EntityProto", "FeatsProto", "EntityFeats",
                "TokenKey", "EdgeProto"]
_FEATS_ENUMS = ["gender", "animacy", "noun_class", "noun_type", "number", "case", "definite", "degree", "verb_form",
                "mood", "tense", "aspect", "voice", "evident", "polarity", "person", "polite", "clusivity",
                "pron_type", "num_type", "num_form", "possessive", "reflexive", "foreign", "abbreviation", "typo"]


def _nlp_enum(field):
    if field == "noun_class":
        return "int32"
    return "enum quorvane.nlp." + "".join(w.capitalize() for w in field.split("_")) + ".E"


SCHEMA.update({
    "quorvane.nlp.ParseResponse": [("sentences", 1, "repeated message quorvane.nlp.SentenceProto"),
                                   ("token_count", 2, "int32"), ("word_count", 3, "int32")],
    "quorvane.nlp.SentenceProto": [("lang", 1, "enum quorvane.nlp.Language.E"), ("sentence", 2, "string"),
                                   ("start_char", 3, "int32"), ("end_char", 4, "int32"),
                                   ("tokens", 5, "repeated message quorvane.nlp.TokenProto"),
                                   ("entities", 6, "repeated message quorvane.nlp.EntityProto"),
                                   ("notes", 7, "repeated string")],
    "quorvane.nlp.TokenProto": [("this_idx", 1, "int32"), ("start_char", 2, "int32"), ("end_char", 3, "int32"),
                                ("head_idx", 4, "int32"), ("lemma", 5, "string"), ("text", 6, "string"),
                                ("feats", 7, "message quorvane.nlp.FeatsProto"),
                                ("deprel", 8, "enum quorvane.nlp.DependencyLabel.E"), ("mwt", 9, "bool"),
                                ("entity", 16, "message quorvane.nlp.EntityProto"),
                                ("children", 17, "packed int32")],
    "quorvane.nlp.EntityProto": [("ner", 1, "enum quorvane.nlp.NamedEntityLabel.E"), ("text", 2, "string"),
                                 ("members", 3, "packed int32"), ("head_idx", 4, "int32")],
    "quorvane.nlp.EntityFeats": [("text", 1, "string"), ("lemma", 2, "string"), ("entity_signature", 3, "fixed64")],
    "quorvane.nlp.FeatsProto": [("upos", 1, "enum quorvane.nlp.UniversalPartOfSpeech.E"),
                                ("entity", 2, "message quorvane.nlp.EntityFeats"),
                                ("deprel", 4, "enum quorvane.nlp.DependencyLabel.E"), ("is_head", 5, "bool")]
                               + [(f, 16 + i, _nlp_enum(f)) for i, f in enumerate(_FEATS_ENUMS)]
                               + [(f, 48 + i, _nlp_enum(f)) for i, f in enumerate(
                                   ["punct_type", "punct_side", "adp_type", "conj_type", "part_type", "num_value"])],
    "quorvane.nlp.TokenKey": [("lemma", 1, "string"), ("text", 2, "string"),
                              ("feats", 3, "message quorvane.nlp.FeatsProto")],
    "quorvane.nlp.EdgeProto": [("head_feats", 1, "message quorvane.nlp.FeatsProto"),
                               ("deprel", 2, "enum quorvane.nlp.DependencyLabel.E"),
                               ("feats", 3, "message quorvane.nlp.FeatsProto"), ("entity_head", 4, "bool"),
                               ("entity", 5, "message quorvane.nlp.EntityProto"), ("spare_flag", 6, "bool")],
})

ENUMS = {
    "quorvane.api.v1.HyperBinaryProto.Hint": ["SPARKLE", "SPARSE_SEGMENTED", "LEARNER", "SET", "SEQUENCE", "OCTOPUS",
                                              "KNOT", "PARCEL", "CYCLONE", "DART"],
    "Model": ["MODEL_UNKNOWN", "MODEL_64K_8BIT", "MODEL_1M_10BIT", "MODEL_16M_12BIT", "MODEL_256M_14BIT",
              "MODEL_4G_16BIT"],
    "quorvane.api.v1.Prewired.E": ["UNKNOWN", "NIL", "FALSE", "TRUE", "BEGIN", "END", "LEFT", "RIGHT", "UP", "DOWN",
                                   "MIDDLE", "STEP"] + [None] * 4 + ["SET_MARKER", "SEQUENCE_MARKER"],
    "quorvane.api.v1.DomainPrefix.E": ["UNKNOWN", "INTERNAL", "USER", "NLP", "LISP", "STAGE"],
    "RngHint": ["Unknown", "Xoshiro256pp", "PcgDxsm", "Philox4x64", "Xoroshiro128pp"],
}

TYPE_NAMES = {F.TYPE_INT32: "int32", F.TYPE_UINT32: "uint32", F.TYPE_UINT64: "uint64", F.TYPE_SINT32: "sint32",
              F.TYPE_FIXED32: "fixed32", F.TYPE_FIXED64: "fixed64", F.TYPE_DOUBLE: "double", F.TYPE_BOOL: "bool",
              F.TYPE_STRING: "string", F.TYPE_BYTES: "bytes"}


def names_match(want, desc):
    return want == (desc.full_name if "." in want else desc.name)


def field_kind_ok(want, f):
    for alt in want.split("|"):
        words = alt.split()
        list_kind = words[0] if words[0] in ("repeated", "packed") else None
        if list_kind:
            words = words[1:]
        if f.is_repeated != bool(list_kind) or (list_kind == "packed") != f.is_packed:
            continue
        if words[0] == "message":
            if f.type == F.TYPE_MESSAGE and names_match(words[1], f.message_type) and f.has_presence != bool(list_kind):
                return True
        elif words[0] == "enum":
            if f.type == F.TYPE_ENUM and names_match(words[1], f.enum_type) and not f.has_presence:
                return True
        elif TYPE_NAMES.get(f.type) == words[0] and (list_kind or not f.has_presence):
            return True
    return False


def schema_problems(files):
    """Every difference between the generated descriptors and SCHEMA / ENUMS."""
    problems, messages, enums = [], {}, {}

    def walk(desc):
        messages[desc.full_name] = desc
        messages.setdefault(desc.name, desc)
        for e in desc.enum_types:
            enums[e.full_name] = e
        for nested in desc.nested_types:
            walk(nested)

    for fd in files:
        for d in fd.message_types_by_name.values():
            walk(d)
        for e in fd.enum_types_by_name.values():
            enums[e.full_name] = e
            enums.setdefault(e.name, e)
    for name, fields in SCHEMA.items():
        desc = messages.get(name)
        if desc is None:
            problems.append(f"message {name} missing")
            continue
        got = {f.name: f for f in desc.fields}
        if set(got) != {n for n, _, _ in fields}:
            problems.append(f"{name}: fields {sorted(got)}")
        for fname, number, kind in fields:
            f = got.get(fname)
            if f is not None and (f.number != number or not field_kind_ok(kind, f)):
                problems.append(f"{name}.{fname}: tag {f.number}, type {f.type}, not {number} {kind}")
    for name, values in ENUMS.items():
        e = enums.get(name)
        want = {n: i for i, n in enumerate(values) if n}
        if e is None:
            problems.append(f"enum {name} missing")
        elif {v.name: v.number for v in e.values} != want:
            problems.append(f"enum {name}: {[(v.name, v.number) for v in e.values]}")
    if files[0].package != "quorvane.api.v1":
        problems.append(f"hv package {files[0].package}")
    return problems


def import_generated(pb_dir):
    """The generated message modules of the build whose proto_py folder is `pb_dir` (not those of
    an installed quorvane_rs): hv_pb2, memory_pb2, any_pb2 and nlp_pb2."""
    package = types.ModuleType("quorvane_rs")
    package.__path__ = [os.path.join(pb_dir, "quorvane_rs")]
    sys.modules["quorvane_rs"] = package
    from google.protobuf import any_pb2
    from quorvane_rs.api.v1 import hv_pb2, memory_pb2, nlp_pb2

    return hv_pb2, memory_pb2, any_pb2, nlp_pb2


def run_tool(tool, queries):
    payload = "".join(f"{name} {data.hex()}\n" for name, data in queries)
    res = subprocess.run([tool], input=payload.encode(), capture_output=True, check=True)
    lines = res.stdout.decode("utf-8").split("\n")
    assert len(lines) == len(queries) + 1, (len(lines), len(queries))
    out = []
    for line in lines[:-1]:
        status, _, rest = line.partition(" ")
        out.append((status == "OK", bytes.fromhex(rest) if status == "OK" else rest))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--pb-dir", required=True)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    hv_pb2, memory_pb2, any_pb2, nlp_pb2 = import_generated(args.pb_dir)

    rng = random.Random(args.seed)
    gen = Gen(rng, (hv_pb2, memory_pb2, any_pb2, nlp_pb2))
    rw = Rewriter(rng)
    names = ["HyperBinaryProto", "Domain", "Pod", "Exponent", "SetPayload", "KnotPayload", "CyclonePayload",
             "ParcelPayload", "OctopusPayload", "SequencePayload", "DartPayload", "LearnerPayload",
             "LearnerPoolProto", "GlobalEnv", "Chunk", "Any", "MemoryOpt", "SubstrateOpt"] + NLP_MESSAGES

    def canonical(m):
        return m.SerializeToString(deterministic=True)

    queries, checks = [], []
    for i in range(args.count):
        name = names[i % len(names)]
        gen.has_nan = False
        m = gen.make(name)
        cls = type(m)
        data = canonical(m)
        queries.append((name, data))
        checks.append(("canonical", name, m, data, gen.has_nan))
        # Non-canonical form of the same message.
        alt = rw.message(cls.DESCRIPTOR, data)
        want = cls()
        want.ParseFromString(alt)
        want.DiscardUnknownFields()
        queries.append((name, alt))
        checks.append(("rewritten", name, want, canonical(want), False))
        # Two messages back to back merge.
        m2 = gen.make(name)
        merged = cls()
        merged.ParseFromString(data + canonical(m2))
        queries.append((name, data + canonical(m2)))
        checks.append(("concatenated", name, merged, canonical(merged), False))
        # Cut short.
        if data:
            cut = data[: rng.randrange(len(data))]
            try:
                t = cls()
                t.ParseFromString(cut)
                t.DiscardUnknownFields()
                expect = canonical(t)
            except DecodeError:
                expect = None
            queries.append((name, cut))
            checks.append(("truncated", name, None, expect, False))

    results = run_tool(args.tool, queries)
    failures = 0
    counts = {}
    for (kind, name, msg, expect, has_nan), (ok, got), (_, sent) in zip(checks, results, queries):
        counts[kind] = counts.get(kind, 0) + 1
        problem = None
        if kind == "truncated":
            if expect is None and ok:
                problem = f"accepted input the runtime refuses: {got.hex()}"
            elif expect is not None and not ok:
                problem = f"refused input the runtime accepts: {got}"
            elif expect is not None and got != expect:
                problem = f"bytes differ: ours {got.hex()} runtime {expect.hex()}"
        elif not ok:
            problem = f"decode failed: {got}"
        elif got != expect:
            problem = f"bytes differ:\n  ours    {got.hex()}\n  runtime {expect.hex()}"
        elif not has_nan:
            back = type(msg)()
            back.ParseFromString(got)
            if back != msg:
                problem = "our bytes parse to a different message"
        if problem:
            failures += 1
            if failures <= 10:
                print(f"FAIL {kind} {name}: {problem[:600]}\n  input {sent.hex()[:600]}", file=sys.stderr)
    problems = schema_problems([hv_pb2.DESCRIPTOR, memory_pb2.DESCRIPTOR, nlp_pb2.DESCRIPTOR])
    for p in problems:
        print(f"FAIL schema: {p}", file=sys.stderr)
    failures += len(problems)
    print(f"{len(checks)} checks ({', '.join(f'{k} {v}' for k, v in counts.items())}), "
          f"schema {'differs' if problems else 'matches'}, {failures} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
