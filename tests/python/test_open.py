import inspect

import pytest

import lorqdb


def test_module_exposes_open_and_classes_in_order():
    public = [name for name in vars(lorqdb) if not name.startswith("__")]
    assert public == ["open", "VectorDatabase", "VectorDatabaseIdIterator"]


@pytest.mark.parametrize(
    "func, expected",
    [
        (lambda: lorqdb.open, "(path, dimensions=0, m=None, ef_construction=None, ef_search=None, "
         "quantization=None, metric=None, multi_vector=None, config=None, embedding_fn=None, "
         "rescore=None, oversample=None)"),
        (lambda: lorqdb.open(":memory:").search,
         "(query, k, ef=None, filter=None, max_distance=None, rerank=None, rerank_factor=None)"),
        (lambda: lorqdb.open(":memory:").get, "(id)"),
        (lambda: lorqdb.open(":memory:").delete, "(ids)"),
        (lambda: lorqdb.VectorDatabase.set,
         "(self, id_or_items=None, vector=None, metadata=None, *, ids=None, vectors=None, "
         "metadatas=None, document=None, documents=None)"),
    ],
)
def test_text_signatures(func, expected):
    assert str(inspect.signature(func())) == expected


def test_classes_have_no_constructor():
    with pytest.raises(TypeError):
        lorqdb.VectorDatabase()
    with pytest.raises(TypeError):
        lorqdb.VectorDatabaseIdIterator()


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"m": 3}, ValueError, "m must be between 4 and 64, got 3"),
        ({"m": 65}, ValueError, "m must be between 4 and 64, got 65"),
        ({"m": 16, "ef_construction": 8}, ValueError, "ef_construction (8) must be >= m (16)"),
        # Without m the default of 16 applies, so a smaller ef_construction is refused up front.
        ({"ef_construction": 8}, ValueError, "ef_construction (8) must be >= m (16)"),
        ({"m": 8, "ef_construction": 7}, ValueError, "ef_construction (7) must be >= m (8)"),
        ({"quantization": "Bogus"}, ValueError,
         "Unknown quantization mode: 'Bogus'. Valid: True, 'sq8'"),
        ({"quantization": 1.5}, ValueError, "quantization must be True, False, or 'sq8'"),
        ({"quantization": 1}, ValueError, "quantization must be True, False, or 'sq8'"),
        ({"metric": "cos"}, ValueError, "Unknown metric: 'cos'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"metric": "Manhattan"}, ValueError,
         "Unknown metric: 'Manhattan'. Valid: l2, euclidean, cosine, dot, ip"),
        ({"multi_vector": 1}, ValueError,
         "multi_vector must be True, False, or dict with {repetitions, partition_bits, d_proj, pool_factor}"),
        ({"multi_vector": True, "quantization": True}, ValueError,
         "Multi-vector stores don't support quantization yet"),
        ({"quantization": True, "metric": "cosine"}, ValueError,
         "Quantization only supports L2 distance, got metric='cosine'"),
        ({"quantization": "SQ8", "metric": "Dot"}, ValueError,
         "Quantization only supports L2 distance, got metric='Dot'"),
        ({"quantization": True, "dimensions": 65536}, ValueError,
         "SQ8 quantization supports at most 65,535 dimensions, got 65536"),
        ({"oversample": 0.0}, ValueError, "oversample must be a positive finite number, got 0.0"),
        ({"oversample": float("nan")}, ValueError, "oversample must be a positive finite number"),
        ({"oversample": -2}, ValueError, "oversample must be a positive finite number, got -2"),
        ({"oversample": 1e300}, ValueError, "oversample must be a positive finite number"),
        ({"dimensions": -1}, OverflowError, "dimensions"),
        ({"m": -4}, OverflowError, "'m'"),
        ({"dimensions": "3"}, TypeError, "dimensions"),
        ({"metric": 3}, TypeError, "metric"),
        ({"config": [1]}, TypeError, "config"),
        ({"rescore": 1}, TypeError, "rescore"),
        ({"oversample": "x"}, TypeError, "oversample"),
        ({"multi_vector": {"repetitions": None}}, TypeError, "repetitions"),
        ({"multi_vector": {"repetitions": 256}}, OverflowError, "repetitions"),
        ({"unknown_keyword": 1}, TypeError, "unknown_keyword"),
    ],
)
def test_open_rejects_bad_arguments(kwargs, exc, message):
    with pytest.raises(exc) as info:
        lorqdb.open(":memory:", **kwargs)
    assert type(info.value) is exc
    assert message in str(info.value)


def test_path_is_required_and_must_be_str():
    with pytest.raises(TypeError):
        lorqdb.open()
    with pytest.raises(TypeError, match="path"):
        lorqdb.open(42)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"m": 4},
        {"m": 64},
        {"m": 4, "ef_construction": 4},
        {"quantization": "sq8"},
        {"quantization": "SCALAR"},
        {"quantization": True},
        {"quantization": False, "metric": "cosine"},
        {"quantization": True, "metric": "L2"},
        {"quantization": True, "metric": "Euclidean"},
        {"metric": "COSINE"},
        {"metric": "Ip"},
        {"metric": "dot"},
        {"multi_vector": False},
        {"config": {"hnsw": "not consulted in memory"}},
        {"rescore": True, "oversample": 2},
        {"embedding_fn": "stored as is"},
    ],
)
def test_open_accepts_valid_arguments(kwargs):
    db = lorqdb.open(":memory:", **kwargs)
    assert isinstance(db, lorqdb.VectorDatabase)
    assert len(db) == 0 and not db


@pytest.mark.parametrize("dimensions, expected", [(0, 128), (3, 3), (1536, 1536)])
def test_dimensions_property(dimensions, expected):
    assert lorqdb.open(":memory:", dimensions=dimensions).dimensions == expected


@pytest.mark.parametrize("path, message", [
    ("", "path must not be empty"),
    ("/", "path must not name a directory root: '/'"),
    ("//", "path must not name a directory root: '//'"),
    ("db\0x", "path must not contain NUL characters"),
    ("dir/\0", "path must not contain NUL characters"),
])
def test_open_refuses_paths_that_cannot_name_a_database(tmp_path, monkeypatch, path, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as info:
        lorqdb.open(path, dimensions=3)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []
