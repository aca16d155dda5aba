// VectorDatabase graph methods: typed, weighted, directed edges between record IDs, and the
// neighbourhood, traversal, path and subgraph queries over them.
//
// Arguments are converted (and the direction word parsed) before the lock is taken, so a bad one
// changes nothing. Writes take the lock exclusively (releasing the interpreter lock while a
// persistent store forces its log to disk); the walks run with the interpreter lock released;
// lookups hold it. Results are copied out of the store before Python objects are built. Store
// errors reach Python through the module's translator (convert_error's classes).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arguments.h"
#include "database.h"
#include "json.h"

namespace lorqpy {
namespace {

using lorq::Edge;
using lorq::EdgeDirection;
using lorq::EdgeStore;
using lorq::VectorStore;

// The word must match exactly, so "Outgoing" or "out" raises ValueError. It throws before a caller
// reaches its lock helper, and the message repeats the rejected word.
lorq::EdgeDirection direction_of(py::handle obj) {
  const std::string word = arg_str(obj, "direction");
  if (word == "outgoing") return EdgeDirection::Outgoing;
  if (word == "incoming") return EdgeDirection::Incoming;
  if (word == "both") return EdgeDirection::Both;
  throw py::value_error("Invalid direction '" + word +
                        "'. Expected 'outgoing', 'incoming', or 'both'.");
}

// Turns a required weight into a float32. arg_opt_f32 returns an optional and the dereference
// needs a value in it, so None is turned away first with an error that names the argument.
float weight_of(py::handle obj) {
  if (obj.is_none()) raise_wrong_type("weight", "a real number", obj);
  return *arg_opt_f32(obj, "weight");
}

// Interned dictionary keys, made once.
struct Keys {
  // The same key objects serve reading (edge_from_dict) and writing (edge_to_dict), so a dict
  // returned by get_edge has the layout that add_edges accepts.
  py::str from_id{"from_id"}, to_id{"to_id"}, edge_type{"edge_type"}, weight{"weight"},
      metadata{"metadata"}, id{"id"}, depth{"depth"}, edge{"edge"}, node_ids{"node_ids"},
      edges{"edges"};
};
// The first call creates Python strings, so the interpreter lock must be held. Call it before or
// after a store access, not inside a function passed to a lock helper.
const Keys& keys() {
  static const Keys* k = new Keys();  // never freed: outlives the interpreter's teardown order
  return *k;
}

// Decodes by explicit length, so an embedded NUL byte does not cut the string short. With
// "replace", bytes that are not valid UTF-8 become U+FFFD instead of raising. The decoder returns
// a new reference, which reinterpret_steal takes over without adding another.
py::str to_str(const std::string& s) {
  return py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// Needs the interpreter lock, so callers pass it a vector already copied out of the store. The
// list is created at its final size with empty slots, and an empty vector gives an empty list.
py::list str_list(const std::vector<std::string>& items) {
  py::list out(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM takes over the reference it is given, hence release(): without it the
    // temporary would drop a reference that the list now owns. The macro does not free an old
    // value, so it suits only a new list's empty slots.
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), to_str(items[i]).release().ptr());
  }
  return out;
}

// Builds a fresh dict with all five keys present, so Python callers need not test for a missing
// "metadata" or "weight".
py::dict edge_to_dict(const Edge& edge) {
  const Keys& k = keys();
  py::dict d;
  d[k.from_id] = to_str(edge.from_id);
  d[k.to_id] = to_str(edge.to_id);
  d[k.edge_type] = to_str(edge.edge_type);
  // Widening to double keeps the float32 value exactly, rounding included: a weight given as 0.1
  // reads back as 0.10000000149011612, while 0.5 reads back as 0.5.
  d[k.weight] = py::float_(static_cast<double>(edge.weight));
  // An edge without metadata and one whose metadata is JSON null both come out as None, so a
  // reader cannot tell them apart here.
  d[k.metadata] = edge.metadata ? json_to_pyobject(*edge.metadata) : py::none();
  return d;
}

// Fills preallocated slots as str_list does. If converting an edge throws midway, the list is
// destroyed with some slots still empty, which list deallocation allows.
py::list edge_list(const std::vector<Edge>& edges) {
  py::list out(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), edge_to_dict(edges[i]).release().ptr());
  }
  return out;
}

// The value under `key`, or null when the dict has none.
PyObject* dict_get(py::handle dict, const py::str& key) {
  // The result is a borrowed reference that the dict owns, so callers must not release it. Null
  // means either a missing key or a failed lookup, for example when hashing or comparing raised,
  // and only PyErr_Occurred tells the two apart.
  PyObject* value = PyDict_GetItemWithError(dict.ptr(), key.ptr());
  if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
  return value;
}

// Converts one item of an add_edges batch. The three required keys are looked up before any value
// is converted, so a missing "edge_type" is reported even when "from_id" has the wrong type. Keys
// other than the five are ignored.
Edge edge_from_dict(py::handle dict) {
  const Keys& k = keys();
  PyObject* from = dict_get(dict, k.from_id);
  if (!from) throw py::value_error("Edge dict missing 'from_id'");
  PyObject* to = dict_get(dict, k.to_id);
  if (!to) throw py::value_error("Edge dict missing 'to_id'");
  PyObject* type = dict_get(dict, k.edge_type);
  if (!type) throw py::value_error("Edge dict missing 'edge_type'");
  Edge edge;
  edge.from_id = arg_str(from, "from_id");
  edge.to_id = arg_str(to, "to_id");
  edge.edge_type = arg_str(type, "edge_type");
  // Without the key, the weight that Edge starts with stays. An explicit None is not the same as a
  // missing key: it reaches weight_of and is refused.
  if (PyObject* weight = dict_get(dict, k.weight)) edge.weight = weight_of(weight);
  // Present, even as None (JSON null, which reads back as None).
  if (PyObject* metadata = dict_get(dict, k.metadata)) edge.metadata = pyobject_to_json(metadata);
  return edge;
}

// Fills a local Edge completely before handing it to the store, so a failed conversion leaves
// through an exception with the store untouched.
void add_edge(VectorDatabase& self, py::object from_obj, py::object to_obj, py::object type_obj,
              py::object weight_obj, py::object metadata_obj) {
  Edge edge;
  edge.from_id = arg_str(from_obj, "from_id");
  edge.to_id = arg_str(to_obj, "to_id");
  edge.edge_type = arg_str(type_obj, "edge_type");
  edge.weight = weight_of(weight_obj);
  // None is the parameter's default, so here it means no metadata at all. In an add_edges dict, a
  // "metadata" key holding None stores JSON null instead.
  if (!metadata_obj.is_none()) edge.metadata = pyobject_to_json(metadata_obj);
  // The lambda captures by reference, which works because the helper runs it before returning. It
  // may run without the interpreter lock, so it touches only the C++ edge.
  with_write_lock_durable(self, [&](VectorStore& store) {
    // Moving is possible because the helper takes exactly one of its branches and calls the lambda
    // once. After this call the local edge must not be read again.
    store.add_edge(std::move(edge));
    // A dummy result: the helper passes it back and add_edge drops it.
    return 0;
  });
}

// Works in three passes: check the container, check that each item is a dict, then convert them
// all. The store is entered once with the finished batch, and its return value becomes the Python
// result.
size_t add_edges(VectorDatabase& self, py::object edges_obj) {
  PyObject* obj = edges_obj.ptr();
  // str and bytes count as sequences in the C API, so they are excluded by name; otherwise an
  // empty str would pass as an empty batch. A generator, a set or a single dict fails
  // PySequence_Check.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    raise_wrong_type("edges", "a sequence of dict", edges_obj);
  }
  // For a list or tuple this is the same object with one more reference; another sequence is
  // copied into a new list. Either way items owns a reference that must last through both loops.
  const py::object items =
      py::reinterpret_steal<py::object>(PySequence_Fast(obj, "argument 'edges': not a sequence"));
  // A null result means Python code behind the sequence raised, for instance in its iteration.
  // That Python error is passed on unchanged.
  if (!items) throw py::error_already_set();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  // A borrowed view of the item array inside items: nothing here is to be released.
  PyObject** elements = PySequence_Fast_ITEMS(items.ptr());
  // Types are checked for the whole batch before any dict is read. With [{}, 5] the error is
  // therefore about the 5, not about the first dict's missing "from_id".
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!PyDict_Check(elements[i])) {
      raise_wrong_type("edges", "a sequence of dict", elements[i]);
    }
  }
  std::vector<Edge> edges;
  edges.reserve(static_cast<size_t>(n));
  // A refused item throws from here, before the write below, so the valid items ahead of it are
  // not stored either.
  for (Py_ssize_t i = 0; i < n; ++i) edges.push_back(edge_from_dict(elements[i]));
  // An empty batch has nothing to write, so it returns without waiting for the exclusive lock.
  if (edges.empty()) return 0;
  return with_write_lock_durable(
      self, [&](VectorStore& store) { return store.add_edges(std::move(edges)); });
}

// All three values together identify the edge, so another edge between the same ends with a
// different type is not the one asked for. The strings are owned copies and stay usable if the
// helper releases the interpreter lock.
bool remove_edge(VectorDatabase& self, py::object from_obj, py::object to_obj,
                 py::object type_obj) {
  const std::string from = arg_str(from_obj, "from_id");
  const std::string to = arg_str(to_obj, "to_id");
  const std::string type = arg_str(type_obj, "edge_type");
  return with_write_lock_durable(
      self, [&](VectorStore& store) { return store.remove_edge(from, to, type); });
}

// The lookup yields an optional copy of the edge, and the dict is made from that copy, so a later
// write cannot change what is being converted.
py::object get_edge(const VectorDatabase& self, py::object from_obj, py::object to_obj,
                    py::object type_obj) {
  const std::string from = arg_str(from_obj, "from_id");
  const std::string to = arg_str(to_obj, "to_id");
  const std::string type = arg_str(type_obj, "edge_type");
  const auto edge = with_read_lock(*self.inner, [&](const VectorStore& store) {
    // The edge store pointer can be null, which the queries in this group treat as a graph without
    // edges. The pointer belongs to the store and must not be kept beyond the lambda, where the
    // lock no longer protects it.
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->get_edge(from, to, type) : std::nullopt;
  });
  // A missing edge and a missing edge store both arrive as an empty optional and both give None.
  if (!edge) return py::none();
  return edge_to_dict(*edge);
}

// The arguments every neighbourhood query takes.
struct Query {
  // The fields own their data and hold no Python objects, so a Query can be read while the
  // interpreter lock is released.
  std::string id;
  EdgeDirection direction;
  // Empty means edges of every type.
  std::optional<std::string> type;
};

// id_name is the name shown in error messages, since callers expose the first argument as "id",
// "start_id" or "from_id".
Query query_of(py::handle id, const char* id_name, py::handle direction, py::handle type) {
  // Braced initialisation evaluates from left to right, so when several arguments are bad, the ID
  // is reported first, then the direction, then the type.
  return Query{arg_str(id, id_name), direction_of(direction), arg_opt_str(type, "edge_type")};
}

// The helper returns its vector by value and has dropped the lock by the time edge_list starts
// building dicts from it.
py::list get_edges(const VectorDatabase& self, py::object id, py::object direction,
                   py::object type) {
  const Query q = query_of(id, "id", direction, type);
  return edge_list(with_read_lock(*self.inner, [&](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->get_edges(q.id, q.direction, q.type) : std::vector<Edge>{};
  }));
}

// A lookup around one node, so it uses with_read_lock, which gives up the interpreter lock only
// when the store lock is contended. Repeated IDs from the edge store are kept.
py::list neighbors(const VectorDatabase& self, py::object id, py::object direction,
                   py::object type) {
  const Query q = query_of(id, "id", direction, type);
  return str_list(with_read_lock(*self.inner, [&](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->neighbors(q.id, q.direction, q.type) : std::vector<std::string>{};
  }));
}

size_t node_degree(const VectorDatabase& self, py::object id, py::object direction,
                   py::object type) {
  const Query q = query_of(id, "id", direction, type);
  // The stated return type gives both arms of the conditional one result type, whatever integer
  // type the edge store's count has.
  return with_read_lock(*self.inner, [&](const VectorStore& store) -> size_t {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->node_degree(q.id, q.direction, q.type) : 0;
  });
}

// Takes a list of IDs instead of one, so it converts its arguments itself rather than through
// query_of.
py::list expand(const VectorDatabase& self, py::object ids_obj, py::object direction,
                py::object type) {
  const std::vector<std::string> ids = arg_str_list(ids_obj, "ids");
  const EdgeDirection dir = direction_of(direction);
  const std::optional<std::string> edge_type = arg_opt_str(type, "edge_type");
  // This goes to the store's own expand, not to the edge store, so there is no null test here: the
  // store handles a database without edges.
  return str_list(with_read_lock_nogil(
      self.inner, [&](const VectorStore& store) { return store.expand(ids, dir, edge_type); }));
}

// With edges a -> b -> c, starting at a, max_depth 1 gives ["b"] and max_depth 2 gives ["b", "c"].
py::list traverse(const VectorDatabase& self, py::object start, py::object direction,
                  py::object depth_obj, py::object type) {
  const Query q = query_of(start, "start_id", direction, type);
  const size_t max_depth = arg_usize(depth_obj, "max_depth");
  // How long a walk takes depends on the graph, so other Python threads may run meanwhile. The
  // helper also holds its own reference to the store, in case the database object is collected
  // during the walk.
  return str_list(with_read_lock_nogil(self.inner, [&](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->traverse(q.id, q.direction, max_depth, q.type)
                 : std::vector<std::string>{};
  }));
}

py::list traverse_edges(const VectorDatabase& self, py::object start, py::object direction,
                        py::object depth_obj, py::object type) {
  const Query q = query_of(start, "start_id", direction, type);
  const size_t max_depth = arg_usize(depth_obj, "max_depth");
  // The hits are copied out in full, edges included, so the loop below reads no store memory.
  const auto hits = with_read_lock_nogil(self.inner, [&](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->traverse_edges(q.id, q.direction, max_depth, q.type)
                 : std::vector<lorq::TraversalHit>{};
  });
  const Keys& k = keys();
  py::list out(hits.size());
  for (size_t i = 0; i < hits.size(); ++i) {
    // With a -> b -> c and max_depth 2 from a, the first dict has id "b", depth 1 and edge a -> b;
    // the second has id "c", depth 2 and edge b -> c.
    py::dict d;
    d[k.id] = to_str(hits[i].id);
    d[k.depth] = py::int_(hits[i].depth);
    d[k.edge] = edge_to_dict(hits[i].edge);
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), d.release().ptr());
  }
  return out;
}

// Answers yes or no without copying a path out of the store; shortest_path takes the same
// arguments and returns the nodes.
bool has_path(const VectorDatabase& self, py::object from_obj, py::object to_obj,
              py::object direction, py::object depth_obj, py::object type) {
  const Query q = query_of(from_obj, "from_id", direction, type);
  const std::string to = arg_str(to_obj, "to_id");
  const size_t max_depth = arg_usize(depth_obj, "max_depth");
  return with_read_lock_nogil(self.inner, [&](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    // Without an edge store a node reaches only itself. shortest_path makes the same choice, so
    // the two agree on a database without edges.
    if (!edges) return q.id == to;
    return edges->has_path(q.id, to, q.direction, max_depth, q.type);
  });
}

py::object shortest_path(const VectorDatabase& self, py::object from_obj, py::object to_obj,
                         py::object direction, py::object depth_obj, py::object type) {
  const Query q = query_of(from_obj, "from_id", direction, type);
  const std::string to = arg_str(to_obj, "to_id");
  const size_t max_depth = arg_usize(depth_obj, "max_depth");
  // The return type must be spelled out: the lambda returns a vector in one place and nullopt in
  // another, and deduction would reject the mix.
  const auto path = with_read_lock_nogil(
      self.inner, [&](const VectorStore& store) -> std::optional<std::vector<std::string>> {
        const EdgeStore* edges = store.edge_store();
        // max_depth counts edges, not nodes. With a -> b -> c -> d, going from a to d needs
        // max_depth 3 and gives four IDs; with 2 the result is None.
        if (edges) return edges->shortest_path(q.id, to, q.direction, max_depth, q.type);
        // The path from a node to itself has no edges and one ID, so it is a one-item list rather
        // than None.
        if (q.id == to) return std::vector<std::string>{q.id};
        return std::nullopt;
      });
  if (!path) return py::none();
  return str_list(*path);
}

// The depth comes before the direction here, unlike in traverse. The registration lists its
// arguments in this same order, and positional Python calls depend on it.
py::dict subgraph(const VectorDatabase& self, py::object id, py::object depth_obj,
                  py::object direction, py::object type) {
  const Query q = query_of(id, "id", direction, type);
  const size_t max_depth = arg_usize(depth_obj, "max_depth");
  const lorq::Subgraph sub = with_read_lock_nogil(self.inner, [&](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    if (edges) return edges->subgraph(q.id, max_depth, q.direction, q.type);
    // Without an edge store the result is the start node alone with no edges. The ID is not
    // checked against the stored records.
    return lorq::Subgraph{{q.id}, {}};
  });
  py::dict out;
  out[keys().node_ids] = str_list(sub.node_ids);
  out[keys().edges] = edge_list(sub.edges);
  return out;
}

// Copies every ID under the shared lock, so the result is a snapshot that later writes do not
// alter.
py::list node_ids(const VectorDatabase& self) {
  return str_list(with_read_lock(*self.inner, [](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->node_ids() : std::vector<std::string>{};
  }));
}

py::list edge_types(const VectorDatabase& self) {
  return str_list(with_read_lock(*self.inner, [](const VectorStore& store) {
    const EdgeStore* edges = store.edge_store();
    return edges ? edges->edge_types() : std::vector<std::string>{};
  }));
}

// Asks the store rather than the edge store, so this needs no null test of its own.
size_t edge_count(const VectorDatabase& self) {
  return with_read_lock(*self.inner, [](const VectorStore& store) { return store.edge_count(); });
}

}  // namespace

// The bound functions take py::object, so pybind11 lets any value through and the conversion
// helpers decide what to accept and how to word the error. Each py::arg list must follow the C++
// parameter order after self. The docstring text before "--" is the form CPython reads as a
// signature, so change it together with the names and defaults.
void register_edges(py::class_<VectorDatabase>& cls) {
  cls.def("add_edge", &add_edge, py::arg("from_id"), py::arg("to_id"), py::arg("edge_type"),
          py::arg("weight") = 1.0, py::arg("metadata") = py::none(),
          "add_edge(self, from_id, to_id, edge_type, weight=1.0, metadata=None)\n--\n\n"
          "Add the directed edge from_id -> to_id of type edge_type, or update the weight and "
          "metadata of the edge with those three. Neither end has to be a stored record. Durable "
          "when it returns.\n\n"
          "from_id, to_id: the ends, any IDs.\n"
          "edge_type: the edge's type (a str).\n"
          "weight: a float, stored as float32.\n"
          "metadata: any JSON-like value, or None for none.");
  cls.def("add_edges", &add_edges, py::arg("edges"),
          "add_edges(self, edges)\n--\n\n"
          "Add or update many edges with one log write; returns how many were new. Each item of "
          "edges is a dict with \"from_id\", \"to_id\", \"edge_type\" and optionally \"weight\" "
          "(default 1.0) and \"metadata\". Nothing is added when any item is refused.\n\n"
          "edges: a sequence (not a str) of dicts.");
  cls.def("remove_edge", &remove_edge, py::arg("from_id"), py::arg("to_id"), py::arg("edge_type"),
          "remove_edge(self, from_id, to_id, edge_type)\n--\n\n"
          "Remove the edge; returns whether there was one. Durable when it returns.\n\n"
          "from_id, to_id, edge_type: the edge.");
  cls.def("get_edge", &get_edge, py::arg("from_id"), py::arg("to_id"), py::arg("edge_type"),
          "get_edge(self, from_id, to_id, edge_type)\n--\n\n"
          "The edge as a dict (\"from_id\", \"to_id\", \"edge_type\", \"weight\", \"metadata\"), "
          "or None.\n\n"
          "from_id, to_id, edge_type: the edge.");
  // The default direction is "both" here and in node_degree, so by default the degree counts the
  // edges this lists. The other methods with a direction default to "outgoing".
  cls.def("get_edges", &get_edges, py::arg("id"), py::arg("direction") = "both",
          py::arg("edge_type") = py::none(),
          "get_edges(self, id, direction='both', edge_type=None)\n--\n\n"
          "The edges of a node as dicts; with \"both\", outgoing then incoming (a self-loop "
          "once).\n\n"
          "id: the node.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "edge_type: only edges of this type; None for all.");
  cls.def("neighbors", &neighbors, py::arg("id"), py::arg("direction") = "outgoing",
          py::arg("edge_type") = py::none(),
          "neighbors(self, id, direction='outgoing', edge_type=None)\n--\n\n"
          "The IDs at the other end of a node's edges, in edge order; a node linked twice is "
          "listed twice.\n\n"
          "id: the node.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "edge_type: only edges of this type; None for all.");
  cls.def("expand", &expand, py::arg("ids"), py::arg("direction") = "outgoing",
          py::arg("edge_type") = py::none(),
          "expand(self, ids, direction='outgoing', edge_type=None)\n--\n\n"
          "The given IDs and their direct neighbours, each once, in no particular order. A "
          "database without edges returns ids as given.\n\n"
          "ids: a sequence of str.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "edge_type: only edges of this type; None for all.");
  cls.def("traverse", &traverse, py::arg("start_id"), py::arg("direction") = "outgoing",
          py::arg("max_depth") = 1, py::arg("edge_type") = py::none(),
          "traverse(self, start_id, direction='outgoing', max_depth=1, edge_type=None)\n--\n\n"
          "Every node within max_depth steps of start_id (itself excluded), breadth-first, in "
          "discovery order.\n\n"
          "start_id: the node to start from.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "max_depth: how many steps at most (0 finds nothing).\n"
          "edge_type: follow only edges of this type; None for all.");
  cls.def("traverse_edges", &traverse_edges, py::arg("start_id"), py::arg("direction") = "outgoing",
          py::arg("max_depth") = 1, py::arg("edge_type") = py::none(),
          "traverse_edges(self, start_id, direction='outgoing', max_depth=1, edge_type=None)"
          "\n--\n\n"
          "traverse() with how each node was reached: dicts with \"id\", \"depth\" (1 for direct "
          "neighbours) and \"edge\" (the edge it was first reached by).\n\n"
          "start_id: the node to start from.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "max_depth: how many steps at most.\n"
          "edge_type: follow only edges of this type; None for all.");
  // The default limit is 10 steps, so a target whose nearest path has 11 edges gives False unless
  // the caller raises max_depth. shortest_path has the same default, which keeps their answers
  // consistent.
  cls.def("has_path", &has_path, py::arg("from_id"), py::arg("to_id"),
          py::arg("direction") = "outgoing", py::arg("max_depth") = 10,
          py::arg("edge_type") = py::none(),
          "has_path(self, from_id, to_id, direction='outgoing', max_depth=10, edge_type=None)"
          "\n--\n\n"
          "Whether to_id can be reached from from_id within max_depth steps (always True when "
          "they are equal).\n\n"
          "from_id, to_id: the ends.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "max_depth: how many steps at most.\n"
          "edge_type: follow only edges of this type; None for all.");
  cls.def("shortest_path", &shortest_path, py::arg("from_id"), py::arg("to_id"),
          py::arg("direction") = "outgoing", py::arg("max_depth") = 10,
          py::arg("edge_type") = py::none(),
          "shortest_path(self, from_id, to_id, direction='outgoing', max_depth=10, "
          "edge_type=None)\n--\n\n"
          "The IDs of a path with the fewest edges from from_id to to_id, both included, or None "
          "when there is none within max_depth steps.\n\n"
          "from_id, to_id: the ends.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "max_depth: how many steps at most.\n"
          "edge_type: follow only edges of this type; None for all.");
  // The two defaulted arguments max_depth and direction are in the opposite order to traverse, so
  // code that switches between the methods should pass them by keyword.
  cls.def("subgraph", &subgraph, py::arg("id"), py::arg("max_depth") = 1,
          py::arg("direction") = "outgoing", py::arg("edge_type") = py::none(),
          "subgraph(self, id, max_depth=1, direction='outgoing', edge_type=None)\n--\n\n"
          "The nodes within max_depth steps of id (id included) and the edges between them, as "
          "{\"node_ids\": [...], \"edges\": [edge dicts]}, each edge once.\n\n"
          "id: the node to start from.\n"
          "max_depth: how many steps at most.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "edge_type: only edges of this type; None for all.");
  cls.def("node_ids", &node_ids,
          "node_ids(self)\n--\n\nEvery ID that is an end of an edge, or was, in no particular "
          "order (an ID whose record was deleted is gone).");
  cls.def("edge_types", &edge_types,
          "edge_types(self)\n--\n\nThe distinct types of the stored edges, in no particular "
          "order.");
  cls.def("edge_count", &edge_count, "edge_count(self)\n--\n\nThe number of stored edges.");
  cls.def("node_degree", &node_degree, py::arg("id"), py::arg("direction") = "both",
          py::arg("edge_type") = py::none(),
          "node_degree(self, id, direction='both', edge_type=None)\n--\n\n"
          "The number of a node's edges (a self-loop counts once with \"both\").\n\n"
          "id: the node.\n"
          "direction: \"outgoing\", \"incoming\" or \"both\".\n"
          "edge_type: only edges of this type; None for all.");
}

}  // namespace lorqpy
