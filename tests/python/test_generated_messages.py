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
