"""The generated message classes sit beside the extension module and import by their dotted names."""
import quorvane_rs


def test_hv_messages_import_beside_the_extension():
    from quorvane_rs.api.v1 import hv_pb2

    msg = hv_pb2.HyperBinaryProto()
    msg.model = 1
    assert hv_pb2.HyperBinaryProto.FromString(msg.SerializeToString()).model == 1
    # The extension module stays the package's root: no __init__.py shadows it.
    assert quorvane_rs.__file__.endswith(".so")
    assert quorvane_rs.__all__[0] == "__version__"


def test_label_option_is_declared():
    from quorvane_rs.api.v1 import hv_pb2, label_pb2

    value = hv_pb2.Prewired.E.DESCRIPTOR.values_by_number[1]
    assert value.GetOptions().Extensions[label_pb2.label] == "\u2205"


def test_memory_messages_import():
    from quorvane_rs.api.v1 import memory_pb2

    chunk = memory_pb2.Chunk(note="n")
    assert memory_pb2.Chunk.FromString(chunk.SerializeToString()).note == "n"


def _labelled_enums(file_descriptor):
    """Every enum of a schema file (nested ones included) that carries a label, with its labels."""
    from quorvane_rs.api.v1 import label_pb2

    found = {}

    def visit(enum):
        labels = [(v.number, v.GetOptions().Extensions[label_pb2.label]) for v in enum.values
                  if v.GetOptions().HasExtension(label_pb2.label)]
        if labels:
            found[enum.full_name] = labels

    def walk(message):
        for enum in message.enum_types:
            visit(enum)
        for nested in message.nested_types:
            walk(nested)

    for enum in file_descriptor.enum_types_by_name.values():
        visit(enum)
    for message in file_descriptor.message_types_by_name.values():
        walk(message)
    return found


def test_schema_labels_are_the_label_table():
    from quorvane_rs import proto_label
    from quorvane_rs.api.v1 import hv_pb2, nlp_pb2

    hv = _labelled_enums(hv_pb2.DESCRIPTOR)
    nlp = _labelled_enums(nlp_pb2.DESCRIPTOR)
    assert sorted(hv) == ["quorvane.api.v1.DomainPrefix.E", "quorvane.api.v1.HyperBinaryProto.Hint",
                          "quorvane.api.v1.Prewired.E"]
    assert len(nlp) == 36
    for name, labels in {**hv, **nlp}.items():
        assert proto_label.enum_labels(name) == labels, name


def test_nlp_messages_import():
    from quorvane_rs.api.v1 import nlp_pb2

    feats = nlp_pb2.FeatsProto(upos=nlp_pb2.UniversalPartOfSpeech.E.NOUN, is_head=True)
    assert feats.SerializeToString() == bytes.fromhex("08012801")
    edge = nlp_pb2.EdgeProto()
    edge.head_feats.SetInParent()
    edge.feats.SetInParent()
    assert edge.SerializeToString() == bytes.fromhex("0a001a00")
    response = nlp_pb2.ParseResponse.FromString(bytes.fromhex("0a020801"))
    assert response.sentences[0].lang == nlp_pb2.Language.E.EN
