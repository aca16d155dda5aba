"""Type information for the lorqdb extension module."""

from collections.abc import Callable, Iterator, Mapping, Sequence
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypedDict, Union

import numpy as np
import numpy.typing as npt

# A JSON-like metadata value as stored: nested dicts, lists and scalars.
_Json = Union[None, bool, int, float, str, list["_Json"], dict[str, "_Json"]]
# A vector argument: any sequence of numbers, or a NumPy array (float32 is read in place).
_VectorLike = Union[Sequence[SupportsFloat], npt.NDArray[np.floating[Any]]]
# A filter dict: {"field": value}, {"field": {"$gte": 1, ...}}, {"$and" | "$or": [...]},
# {"$not": {...}}.
_Filter = Mapping[str, Any]
_EmbeddingFn = Callable[[list[str]], Union[npt.NDArray[np.floating[Any]], Sequence[Sequence[float]]]]

class _Record(TypedDict):
    id: str
    vector: list[float]
    metadata: _Json

class _Hit(TypedDict):
    id: str
    distance: float
    score: float
    metadata: _Json

class _Item(TypedDict, total=False):
    id: str
    vector: _VectorLike | None
    document: str | None
    metadata: _Json
    text: str | None

_Direction = Literal["outgoing", "incoming", "both"]

class _Edge(TypedDict):
    from_id: str
    to_id: str
    edge_type: str
    weight: float
    metadata: _Json

class _EdgeInput(TypedDict, total=False):
    from_id: str
    to_id: str
    edge_type: str
    weight: SupportsFloat
    metadata: _Json

class _TraversalHit(TypedDict):
    id: str
    depth: int
    edge: _Edge

class _Subgraph(TypedDict):
    node_ids: list[str]
    edges: list[_Edge]

class _Stats(TypedDict):
    dimensions: int
    count: int
    path: str

def open(
    path: str,
    dimensions: SupportsIndex = 0,
    m: SupportsIndex | None = None,
    ef_construction: SupportsIndex | None = None,
    ef_search: SupportsIndex | None = None,
    quantization: bool | str | None = None,
    metric: str | None = None,
    multi_vector: bool | Mapping[str, Any] | None = None,
    config: dict[str, Any] | None = None,
    embedding_fn: _EmbeddingFn | None = None,
    rescore: bool | None = None,
    oversample: SupportsFloat | None = None,
) -> VectorDatabase: ...

class VectorDatabase:
    @property
    def dimensions(self) -> int: ...
    @property
    def ef_search(self) -> int: ...
    @ef_search.setter
    def ef_search(self, value: SupportsIndex) -> None: ...
    @property
    def embedding_fn(self) -> _EmbeddingFn | None: ...
    @property
    def is_multi_vector(self) -> bool: ...
    def set(
        self,
        id_or_items: str | list[_Item] | None = None,
        vector: _VectorLike | None = None,
        metadata: dict[str, _Json] | None = None,
        *,
        ids: Sequence[str] | None = None,
        vectors: Sequence[_VectorLike] | npt.NDArray[np.floating[Any]] | None = None,
        metadatas: Sequence[_Json] | None = None,
        document: str | None = None,
        documents: Sequence[str] | None = None,
    ) -> int: ...
    def update(
        self,
        id: str,
        vector: _VectorLike | None = None,
        metadata: dict[str, _Json] | None = None,
        text: str | None = None,
    ) -> None: ...
    def get(self, id: str) -> _Record | None: ...
    def delete(self, ids: str | Sequence[str]) -> int: ...
    def delete_by_filter(self, filter: _Filter) -> int: ...
    def __len__(self, /) -> int: ...
    def __bool__(self, /) -> bool: ...
    def __contains__(self, id: str, /) -> bool: ...
    def search(
        self,
        query: _VectorLike | str,
        k: SupportsIndex,
        ef: SupportsIndex | None = None,
        filter: _Filter | None = None,
        max_distance: SupportsFloat | None = None,
        rerank: bool | None = None,
        rerank_factor: SupportsIndex | None = None,
    ) -> list[_Hit]: ...
    def search_batch(
        self,
        queries: Sequence[_VectorLike] | npt.NDArray[np.floating[Any]],
        k: SupportsIndex,
        ef: SupportsIndex | None = None,
        filter: _Filter | None = None,
        max_distance: SupportsFloat | None = None,
    ) -> list[list[_Hit]]: ...
    def enable_text_search(self, buffer_mb: SupportsIndex | None = None) -> None: ...
    def has_text_search(self) -> bool: ...
    def search_text(self, query: str, k: SupportsIndex) -> list[dict[str, Any]]: ...
    def search_hybrid(
        self,
        query_vector: _VectorLike | str,
        query_text: str | None = None,
        k: SupportsIndex = 10,
        filter: _Filter | None = None,
        alpha: SupportsFloat | None = None,
        rrf_k: SupportsIndex | None = None,
        subscores: bool | None = None,
    ) -> list[dict[str, Any]]: ...
    def enable_sparse(self) -> None: ...
    def has_sparse(self) -> bool: ...
    def set_sparse(
        self,
        id: str,
        indices_or_dict: Mapping[int, SupportsFloat] | Sequence[int],
        values: Sequence[SupportsFloat] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> None: ...
    def set_hybrid_sparse(
        self,
        id: str,
        vector: _VectorLike,
        indices_or_dict: Mapping[int, SupportsFloat] | Sequence[int],
        values: Sequence[SupportsFloat] | None = None,
        metadata: dict[str, Any] | None = None,
    ) -> None: ...
    def sparse_search(
        self,
        indices_or_dict: Mapping[int, SupportsFloat] | Sequence[int],
        values: Sequence[SupportsFloat] | None = None,
        k: SupportsIndex = 10,
        filter: _Filter | None = None,
    ) -> list[dict[str, Any]]: ...
    def hybrid_sparse_search(
        self,
        query_vector: _VectorLike,
        sparse_indices_or_dict: Mapping[int, SupportsFloat] | Sequence[int],
        sparse_values: Sequence[SupportsFloat] | None = None,
        k: SupportsIndex = 10,
        alpha: SupportsFloat = 0.5,
        filter: _Filter | None = None,
    ) -> list[dict[str, Any]]: ...
    def add_edge(
        self,
        from_id: str,
        to_id: str,
        edge_type: str,
        weight: SupportsFloat = 1.0,
        metadata: _Json = None,
    ) -> None: ...
    def add_edges(self, edges: Sequence[_EdgeInput]) -> int: ...
    def remove_edge(self, from_id: str, to_id: str, edge_type: str) -> bool: ...
    def get_edge(self, from_id: str, to_id: str, edge_type: str) -> _Edge | None: ...
    def get_edges(
        self, id: str, direction: _Direction = "both", edge_type: str | None = None
    ) -> list[_Edge]: ...
    def neighbors(
        self, id: str, direction: _Direction = "outgoing", edge_type: str | None = None
    ) -> list[str]: ...
    def expand(
        self, ids: Sequence[str], direction: _Direction = "outgoing", edge_type: str | None = None
    ) -> list[str]: ...
    def traverse(
        self,
        start_id: str,
        direction: _Direction = "outgoing",
        max_depth: SupportsIndex = 1,
        edge_type: str | None = None,
    ) -> list[str]: ...
    def traverse_edges(
        self,
        start_id: str,
        direction: _Direction = "outgoing",
        max_depth: SupportsIndex = 1,
        edge_type: str | None = None,
    ) -> list[_TraversalHit]: ...
    def has_path(
        self,
        from_id: str,
        to_id: str,
        direction: _Direction = "outgoing",
        max_depth: SupportsIndex = 10,
        edge_type: str | None = None,
    ) -> bool: ...
    def shortest_path(
        self,
        from_id: str,
        to_id: str,
        direction: _Direction = "outgoing",
        max_depth: SupportsIndex = 10,
        edge_type: str | None = None,
    ) -> list[str] | None: ...
    def subgraph(
        self,
        id: str,
        max_depth: SupportsIndex = 1,
        direction: _Direction = "outgoing",
        edge_type: str | None = None,
    ) -> _Subgraph: ...
    def node_ids(self) -> list[str]: ...
    def edge_types(self) -> list[str]: ...
    def edge_count(self) -> int: ...
    def node_degree(
        self, id: str, direction: _Direction = "both", edge_type: str | None = None
    ) -> int: ...
    def get_batch(self, ids: Sequence[str]) -> list[_Record | None]: ...
    def exists(self, id: str) -> bool: ...
    def count(self, filter: _Filter | None = None) -> int: ...
    def ids(self) -> VectorDatabaseIdIterator: ...
    def items(self) -> list[_Record]: ...
    def __iter__(self, /) -> Iterator[_Record]: ...
    def is_empty(self) -> bool: ...
    def info(self) -> dict[str, Any]: ...
    def stats(self) -> _Stats: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    def __enter__(self) -> VectorDatabase: ...
    def __exit__(self, exc_type: object, exc_value: object, traceback: object) -> Literal[False]: ...
    def compact(self) -> int: ...
    def optimize(self) -> int: ...
    def merge_from(self, other: VectorDatabase, key_prefix: str | None = None) -> int: ...
    def collection(self, name: str, embedding_fn: _EmbeddingFn | None = None) -> VectorDatabase: ...
    def collections(self) -> list[str]: ...
    def delete_collection(self, name: str) -> None: ...

class VectorDatabaseIdIterator(Iterator[str]):
    def __iter__(self, /) -> VectorDatabaseIdIterator: ...
    def __next__(self, /) -> str: ...
